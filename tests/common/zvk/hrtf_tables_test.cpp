// The generated response tables: layout, mirror symmetry, bounds and end
// taps, the tails' decay and level, the coherence of each tail pair and its
// spectrum against the direct sound, the crosstalk filters' shape, and a
// few pinned values and sums of the generated data.
//
// The crosstalk pairs are tools/hrtfgen's own design and depart from the
// documented pairs: at 5 degrees A peaks at tap 120 with +0.870 and the
// pair's taps sum to 0.944 / -0.085, where the documented A peaks at tap
// 115 with -0.332 and sums to 0.814 / -0.128 (all five angles are listed in
// the generator's header). The driver runs the crosstalk stage as its
// bypass, so the tests check the pairs' shape, not those rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/zvk/hrtf_tables.h"
#include "tests/primitives/support/fftw_ref.h"

namespace {

const HeadphoneTables& Tables() { return *DefaultHeadphoneTables(); }

struct HeadRef {
    int room, code;
};

std::vector<HeadRef> AllHeads() {
    std::vector<HeadRef> heads;
    for (const HrtfTailGroup& g : kHrtfTailGroups)
        for (int i = 0; i < kHrtfVariantCodeCount[g.variant]; ++i) heads.push_back({g.room, kHrtfVariantCodes[g.variant][i]});
    return heads;
}

double Energy(const float* x, int len) {
    double e = 0;
    for (int i = 0; i < len; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// Direct-to-reverberant ratio (dB) of each room size, as params.txt sets it.
constexpr double kRoomRatioDb[] = {0, 12, 9, 6};

double Sum(const float* x, int len) {
    double s = 0;
    for (int i = 0; i < len; ++i) s += x[i];
    return s;
}

TEST(HrtfTables, LayoutCoversTheBlockOnce) {
    EXPECT_EQ(kHeadphoneTableFloats * 4, 1482752 + 10240);
    EXPECT_EQ(AllHeads().size(), 27u);
    // Tables in storage order, each starting where the previous ended.
    const float* expected = Tables().data;
    for (int g = 0; g < kHrtfGroupCount; ++g) {
        const HrtfTailGroup& grp = kHrtfTailGroups[g];
        for (int i = 0; i < kHrtfVariantCodeCount[grp.variant]; ++i) {
            HrtfSelection sel = SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][i]);
            ASSERT_EQ(sel.head, expected) << g << " " << i;
            expected += kHrtfHeadTableFloats;
            EXPECT_EQ(sel.tailen, grp.tailen);
        }
        EXPECT_EQ(SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][0]).tail, expected);
        expected += 2 * grp.tailen;
    }
    EXPECT_EQ(expected, Tables().data + kHrtfFloats);
    for (int a = 0; a < kCtcAngleCount; ++a) {
        EXPECT_EQ(SelectCtcPair(Tables(), kCtcAngles[a]), expected);
        expected += 2 * kCtcTaps;
    }
    EXPECT_EQ(expected, Tables().data + kHeadphoneTableFloats);
    EXPECT_EQ(SelectCtcPair(Tables(), 0), nullptr);
    EXPECT_EQ(SelectHrtf(Tables(), ROOMSIZE_MEDIUM, 26).head, nullptr);
}

TEST(HrtfTables, HeadTablesAreMirrorSymmetric) {
    const int pairs[][2] = {{0, 3}, {1, 2}, {4, 5}, {6, 9}, {7, 8}};
    for (const HeadRef& h : AllHeads()) {
        const float* head = SelectHrtf(Tables(), h.room, h.code).head;
        for (const auto& p : pairs)
            for (int n = 0; n < kHrtfHeadLen; ++n)
                ASSERT_EQ(head[p[0] * kHrtfHeadLen + n], head[p[1] * kHrtfHeadLen + n])
                    << "room " << h.room << " code " << h.code << " responses " << p[0] << "/" << p[1] << " tap " << n;
    }
}

TEST(HrtfTables, TapsAreBoundedAndEndsAreZero) {
    for (int i = 0; i < kHeadphoneTableFloats; ++i)
        ASSERT_TRUE(std::isfinite(Tables().data[i]) && std::fabs(Tables().data[i]) < 1.0f) << i;
    for (const HeadRef& h : AllHeads()) {
        HrtfSelection sel = SelectHrtf(Tables(), h.room, h.code);
        for (int r = 0; r < kHrtfHeadCount; ++r) EXPECT_EQ(sel.head[r * kHrtfHeadLen + kHrtfHeadLen - 1], 0.0f);
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(sel.tail[e * sel.tailen], 0.0f);
            EXPECT_EQ(sel.tail[e * sel.tailen + sel.tailen - 1], 0.0f);
        }
    }
}

TEST(HrtfTables, TailsDecayAndSitAtTheirDirectToReverberantRatio) {
    for (int g = 0; g < kHrtfGroupCount; ++g) {
        const HrtfTailGroup& grp = kHrtfTailGroups[g];
        HrtfSelection first = SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][0]);
        double headEnergy = 0;
        const int count = kHrtfVariantCodeCount[grp.variant];
        for (int i = 0; i < count; ++i)
            headEnergy += Energy(SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][i]).head, kHrtfHeadLen) / count;
        for (int e = 0; e < 2; ++e) {
            const float* tail = first.tail + e * first.tailen;
            double ratio = 10 * std::log10(headEnergy / Energy(tail, first.tailen));
            EXPECT_NEAR(ratio, kRoomRatioDb[grp.room], 0.1) << "group " << g << " ear " << e;
            double previous = 1e300;
            for (int b = 0; b < first.tailen / 512; ++b) {
                double rms = std::sqrt(Energy(tail + b * 512, 512) / 512);
                EXPECT_LE(20 * std::log10(rms / previous), 1.0) << "group " << g << " ear " << e << " block " << b;
                previous = rms;
            }
        }
    }
}

// Spectra of 16384 points (zero-padded) at 44.1 kHz, packed as the FFT
// references give them; band sums over the bins from lo up to hi Hz.
constexpr int kSpectrumPoints = 16384;
constexpr double kTableRate = 44100.0;

std::vector<double> PackedSpectrum(const float* x, int len) {
    std::vector<double> padded(kSpectrumPoints, 0.0);
    for (int i = 0; i < len; ++i) padded[static_cast<size_t>(i)] = x[i];
    return sptest::fftwRealForward(padded);
}

// Band sum of Re X conj(Y); with x == y the band energy.
double BandCross(const std::vector<double>& x, const std::vector<double>& y, double lo, double hi) {
    double sum = 0;
    for (int k = 1; k < kSpectrumPoints / 2; ++k) {
        const double f = k * kTableRate / kSpectrumPoints;
        if (f < lo || f >= hi) continue;
        sum += x[static_cast<size_t>(2 * k)] * y[static_cast<size_t>(2 * k)] +
               x[static_cast<size_t>(2 * k + 1)] * y[static_cast<size_t>(2 * k + 1)];
    }
    return sum;
}

double BandCoherence(const std::vector<double>& l, const std::vector<double>& r, double lo, double hi) {
    return BandCross(l, r, lo, hi) / std::sqrt(BandCross(l, l, lo, hi) * BandCross(r, r, lo, hi));
}

struct TailSpectra {
    std::vector<double> ear[2];
    std::vector<std::vector<double>> direct;  // response 0 of each head table sharing the tail
};

TailSpectra SpectraOfGroup(int g) {
    const HrtfTailGroup& grp = kHrtfTailGroups[g];
    HrtfSelection first = SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][0]);
    TailSpectra s;
    for (int e = 0; e < 2; ++e) s.ear[e] = PackedSpectrum(first.tail + e * first.tailen, first.tailen);
    for (int i = 0; i < kHrtfVariantCodeCount[grp.variant]; ++i)
        s.direct.push_back(PackedSpectrum(SelectHrtf(Tables(), grp.room, kHrtfVariantCodes[grp.variant][i]).head,
                                          kHrtfHeadLen));
    return s;
}

// The two tails of a room are coherent where a diffuse field is coherent
// at a head: in the bass, so a centred bass line stays centred, and hardly
// at all from 1 kHz up.
TEST(HrtfTables, TailPairsAreCoherentInTheBassAndApartAboveIt) {
    SP_REQUIRE_FFTW();
    for (int g = 0; g < kHrtfGroupCount; ++g) {
        const TailSpectra s = SpectraOfGroup(g);
        const double bass = BandCoherence(s.ear[0], s.ear[1], 30, 150);
        std::printf("group %d: coherence 30-150 Hz %.3f;", g, bass);
        EXPECT_GE(bass, 0.9) << "group " << g;
        for (double fc : {250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0}) {
            const double c = BandCoherence(s.ear[0], s.ear[1], fc / std::sqrt(2.0), fc * std::sqrt(2.0));
            std::printf(" %.0f Hz %+.2f", fc, c);
            if (fc >= 1000) {
                EXPECT_LE(std::fabs(c), 0.2) << "group " << g << ", " << fc << " Hz";
            }
        }
        std::printf("\n");
    }
}

// In every octave band from 63 Hz to 8 kHz each ear's tail lies the room's
// ratio below the mean of response 0 of the tables that share it, within
// 3 dB, and the two ears within 1.5 dB of each other.
TEST(HrtfTables, TailsFollowTheDirectSpectrumInEveryOctave) {
    SP_REQUIRE_FFTW();
    for (int g = 0; g < kHrtfGroupCount; ++g) {
        const TailSpectra s = SpectraOfGroup(g);
        const double want = kRoomRatioDb[kHrtfTailGroups[g].room];
        std::printf("group %d (ratio %.0f dB):", g, want);
        for (double fc = 62.5; fc <= 8000; fc *= 2) {
            const double lo = fc / std::sqrt(2.0), hi = fc * std::sqrt(2.0);
            double direct = 0;
            for (const auto& d : s.direct) direct += BandCross(d, d, lo, hi) / static_cast<double>(s.direct.size());
            double ratio[2];
            for (int e = 0; e < 2; ++e) {
                ratio[e] = 10 * std::log10(direct / BandCross(s.ear[e], s.ear[e], lo, hi));
                EXPECT_NEAR(ratio[e], want, 3.0) << "group " << g << " ear " << e << ", " << fc << " Hz";
            }
            std::printf(" %.0f Hz %.1f/%.1f", fc, ratio[0], ratio[1]);
            EXPECT_LE(std::fabs(ratio[0] - ratio[1]), 1.5) << "group " << g << ", " << fc << " Hz";
        }
        std::printf("\n");
    }
}

TEST(HrtfTables, CrosstalkFiltersAreCentredWithZeroEnds) {
    for (int angle : kCtcAngles) {
        const float* pair = SelectCtcPair(Tables(), angle);
        for (int f = 0; f < 2; ++f) {
            const float* taps = pair + f * kCtcTaps;
            EXPECT_EQ(taps[0], 0.0f);
            EXPECT_EQ(taps[kCtcTaps - 1], 0.0f);
            int peak = 0;
            for (int k = 1; k < kCtcTaps; ++k)
                if (std::fabs(taps[k]) > std::fabs(taps[peak])) peak = k;
            EXPECT_GE(peak, 100) << angle << " " << f;
            EXPECT_LE(peak, 140) << angle << " " << f;
        }
    }
}

// Pins the generated data as committed (a regeneration that changes it
// fails here); the crosstalk values are the generator's, not the
// documented rows (see the top of this file).
TEST(HrtfTables, PinnedValuesAndSums) {
    HrtfSelection m39 = SelectHrtf(Tables(), ROOMSIZE_MEDIUM, 39);
    HrtfSelection l39 = SelectHrtf(Tables(), ROOMSIZE_LARGE, 39);
    const float* ctc5 = SelectCtcPair(Tables(), 5);
    // Response 0 of (MEDIUM, 39), a LARGE tail, the 5-degree crosstalk pair
    // as generated.
    EXPECT_EQ(m39.head[0], 0x1.047296p-12f);
    EXPECT_EQ(m39.head[10], -0x1.7ae792p-6f);
    EXPECT_EQ(m39.head[100], -0x1.12c12ep-8f);
    EXPECT_NEAR(Sum(m39.head, kHrtfHeadTableFloats), -0.558088173, 1e-6);
    EXPECT_EQ(l39.tail[300], 0x1.872298p-6f);
    EXPECT_EQ(l39.tail[3000], 0x1.856deap-16f);
    EXPECT_NEAR(Sum(l39.tail, 2 * l39.tailen), 0.084196978, 1e-6);
    EXPECT_EQ(ctc5[120], 0x1.bd58b6p-1f);
    EXPECT_EQ(ctc5[kCtcTaps + 120], 0x1.aef4c6p-7f);
    EXPECT_NEAR(Sum(ctc5, kCtcTaps), 0.943822951, 1e-6);
    EXPECT_NEAR(Sum(ctc5 + kCtcTaps, kCtcTaps), -0.0845391023, 1e-6);
    EXPECT_NEAR(Sum(Tables().data, kHeadphoneTableFloats), 4.07680526, 1e-5);
}

}  // namespace
