// The headphone effect as a listener hears it, measured on what chip
// family C's effects speaker receives (the driver's effect objects on the
// engine's blocks, tests/e2e/effect_chain.h): a centred stereo signal, pink
// noise with a bass line, laid out as 7.1 with silent surrounds, through
// every room with the room tail (modes 0 and 1) and without it (mode 2).
// With the tail the bass stays centred and in phase between the ears, the
// tail adds reverberation without lifting any octave band far above the
// direct sound (mode 0 against mode 2, the same head responses without
// the tail), and a centred source reaches both ears alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/effect_chain.h"
#include "tests/primitives/support/fftw_ref.h"

namespace e2etest {
namespace {

constexpr unsigned kChannels = 8;
constexpr unsigned kRate = 48000;
constexpr unsigned kBlockFrames = 240;
// Long enough for a few notes of the bass line; the analysis skips the
// first half second (start-up and the tail's build-up) and takes a
// power-of-two span after it.
constexpr unsigned kFrames = 4 * kRate;
constexpr unsigned kSkipFrames = kRate / 2;
constexpr unsigned kSpan = 1u << 17;
constexpr double kOctaves[] = {63, 125, 250, 500, 1000, 2000, 4000, 8000};

using Vec = std::vector<double>;

// Pink noise at -33 dBFS RMS (random phases, 1/f power from 20 Hz up)
// plus a bass line of quarter-second notes from 41 to 98 Hz peaking at
// -27 dBFS, the same on the front pair; the other channels are silent.
std::vector<int16_t> CentredMusic() {
    std::mt19937 rng(2024);
    Vec spectrum(kSpan * 2, 0.0);
    const size_t n = spectrum.size();
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = (double)k * kRate / (double)n;
        const double phase = 2 * M_PI * (double)rng() / 4294967296.0;
        const double magnitude = f < 20 ? 0.0 : 1.0 / std::sqrt(f);
        spectrum[2 * k] = magnitude * std::cos(phase);
        spectrum[2 * k + 1] = magnitude * std::sin(phase);
    }
    Vec noise = sptest::fftwRealInverse(spectrum);
    double rms = 0;
    for (double v : noise) rms += v * v;
    rms = std::sqrt(rms / (double)n);
    const double notes[] = {41.2, 55.0, 61.7, 73.4, 98.0, 82.4, 65.4, 49.0};
    std::vector<int16_t> pcm((size_t)kFrames * kChannels, 0);
    double phase = 0;
    for (unsigned i = 0; i < kFrames; ++i) {
        const unsigned note = i / (kRate / 4), within = i % (kRate / 4);
        const double envelope = std::min(1.0, std::min(within, kRate / 4 - within) / 480.0);
        phase += 2 * M_PI * notes[note % 8] / kRate;
        const double s = 0.0224 * noise[i] / rms + 0.045 * envelope * std::sin(phase);
        pcm[(size_t)i * kChannels] = pcm[(size_t)i * kChannels + 1] = (int16_t)std::lround(32767.0 * s);
    }
    return pcm;
}

// Spectra of the two ears over the analysed span.
struct Ears {
    Vec spectrum[2];
};

Ears Listen(unsigned room, unsigned mode) {
    static const std::vector<int16_t> music = CentredMusic();
    const std::vector<int16_t> out = EffectChain({false, true, room, mode}, kChannels, kRate, kBlockFrames).Run(music);
    EXPECT_GE(out.size() / 2, (size_t)kSkipFrames + kSpan);
    // Quiet enough that the limiters after the engine (their threshold at
    // full scale) never reduce gain, which would hide the tail's rise.
    int peak = 0;
    for (int16_t s : out) peak = std::max(peak, std::abs((int)s));
    EXPECT_LT(peak, 29000) << "room " << room << " mode " << mode;
    Ears ears;
    for (int e = 0; e < 2; ++e) {
        Vec x(kSpan);
        for (unsigned i = 0; i < kSpan; ++i) x[i] = out[(size_t)(kSkipFrames + i) * 2 + (size_t)e] / 32768.0;
        ears.spectrum[e] = sptest::fftwRealForward(x);
    }
    return ears;
}

// Energy of one ear, and the zero-lag correlation of the two ears, in the
// bins from lo up to (not including) hi Hz.
double BandEnergy(const Vec& packed, double lo, double hi) {
    double e = 0;
    for (size_t k = 1; k < kSpan / 2; ++k) {
        const double f = (double)k * kRate / kSpan;
        if (f >= lo && f < hi) e += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return e;
}

double BandCorrelation(const Ears& ears, double lo, double hi) {
    const Vec &l = ears.spectrum[0], &r = ears.spectrum[1];
    double cross = 0;
    for (size_t k = 1; k < kSpan / 2; ++k) {
        const double f = (double)k * kRate / kSpan;
        if (f >= lo && f < hi) cross += l[2 * k] * r[2 * k] + l[2 * k + 1] * r[2 * k + 1];
    }
    return cross / std::sqrt(BandEnergy(l, lo, hi) * BandEnergy(r, lo, hi));
}

double Db(double ratio) { return 10 * std::log10(ratio); }

struct RoomCase {
    const char* name;
    unsigned room;
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

class HeadphoneListeningTest : public ::testing::TestWithParam<RoomCase> {
protected:
    void SetUp() override { SP_REQUIRE_FFTW(); }
};

TEST_P(HeadphoneListeningTest, TheTailKeepsACentredBassLineCentredAndInProportion) {
    const unsigned room = GetParam().room;
    const Ears noTail = Listen(room, 2);
    for (unsigned mode : {0u, 1u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const Ears tail = Listen(room, mode);
        const double correlation = BandCorrelation(tail, 30, 150);
        std::printf("room %u mode %u: ears' correlation 30-150 Hz %.3f (no tail %.3f)\n", room, mode, correlation,
                    BandCorrelation(noTail, 30, 150));
        EXPECT_GE(correlation, 0.9);
        for (double fc : kOctaves) {
            const double lo = fc / std::sqrt(2.0), hi = fc * std::sqrt(2.0);
            double rise[2], balance = Db(BandEnergy(tail.spectrum[0], lo, hi) / BandEnergy(tail.spectrum[1], lo, hi));
            for (int e = 0; e < 2; ++e)
                rise[e] = Db(BandEnergy(tail.spectrum[e], lo, hi) / BandEnergy(noTail.spectrum[e], lo, hi));
            std::printf("  %5.0f Hz: tail raises left %+.2f dB, right %+.2f dB; left over right %+.2f dB\n", fc,
                        rise[0], rise[1], balance);
            // Mode 2 is mode 0's head responses without the tail. A
            // centred stereo source feeds the tail from both front
            // channels at once, so the large room rises by 2 to 3.5 dB.
            if (mode == 0) {
                EXPECT_LE(rise[0], 4.0) << fc << " Hz, left";
                EXPECT_LE(rise[1], 4.0) << fc << " Hz, right";
            }
            EXPECT_LE(std::fabs(balance), 2.0) << fc << " Hz";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, HeadphoneListeningTest,
                         ::testing::Values(RoomCase{"Large", 0}, RoomCase{"Medium", 1}, RoomCase{"Small", 2}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
