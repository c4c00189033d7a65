// The generated tables against their source: regeneration gives the
// committed bytes, the direct parts keep the measured interaural time and
// level differences (run through the same equaliser), and the crosstalk
// pairs cancel the measured plant. Needs libmysofa and the SOFA file of
// libmysofa1; without them the tests skip.
#include <gtest/gtest.h>

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/zvk/hrtf_tables.h"
#include "tests/primitives/support/fftw_ref.h"

namespace {

// Sample rate of the SOFA responses and the tables, and the transform length: one bin is 44100 /
// 4096 ≈ 10.77 Hz.
constexpr double kFs = 44100.0;
constexpr int kFft = 4096;
const char* const kMissing =
    "libmysofa, its SOFA file, FFTW or the regenerated tables are missing: run scripts/setup";

using Vec = std::vector<double>;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, which the
// regeneration test checks for before comparing.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Packed spectrum bin k of a real transform.
std::complex<double> Bin(const Vec& packed, int k) {
    // The packed layout keeps the real DC value in slot 0 and the real Nyquist value in slot 1,
    // then the real and imaginary parts of bin k at 2k and 2k+1. For n = 4096, bin 2048 comes from
    // slot 1. k must lie in 0..n/2.
    const int n = static_cast<int>(packed.size());
    if (k == 0) return packed[0];
    if (k == n / 2) return packed[1];
    return {packed[static_cast<size_t>(2 * k)], packed[static_cast<size_t>(2 * k + 1)]};
}

// Zero-pads a response to kFft samples, or truncates a longer one, so linear correlation does not
// wrap within the lags searched.
Vec Padded(const Vec& x) {
    Vec y(kFft, 0.0);
    std::copy_n(x.begin(), std::min(x.size(), static_cast<size_t>(kFft)), y.begin());
    return y;
}

// Interaural time difference (left later is positive), in samples: the
// cross-correlation peak of both ears below 1.5 kHz, refined by a parabola.
double Itd(const Vec& left, const Vec& right) {
    // The product L·conj(R) is kept only up to the cut bin, int(1500 · 4096 / 44100) = 139. Every
    // higher bin stays zero, which low-passes the correlation. The Nyquist slot prod[1] also stays
    // zero.
    Vec l = sptest::fftwRealForward(Padded(left)), r = sptest::fftwRealForward(Padded(right));
    Vec prod(kFft, 0.0);
    const int cut = static_cast<int>(1500.0 * kFft / kFs);
    for (int k = 0; k <= cut; ++k) {
        std::complex<double> p = Bin(l, k) * std::conj(Bin(r, k));
        if (k == 0) {
            prod[0] = p.real();
        } else {
            prod[static_cast<size_t>(2 * k)] = p.real();
            prod[static_cast<size_t>(2 * k + 1)] = p.imag();
        }
    }
    // The inverse gives the circular cross-correlation. The at() lambda maps negative lags to the
    // end of the buffer, for example lag -3 to index 4093.
    Vec xc = sptest::fftwRealInverse(prod);
    auto at = [&](int lag) { return xc[static_cast<size_t>((lag + kFft) % kFft)]; };
    int best = 0;
    // Only lags within ±48 samples, about ±1.09 ms, are searched. The parabola's neighbours at ±49
    // are still valid indices through the wrap.
    for (int lag = -48; lag <= 48; ++lag)
        if (at(lag) > at(best)) best = lag;
    double y0 = at(best - 1), y1 = at(best), y2 = at(best + 1);
    // Parabolic vertex offset. For y0 = 0.5, y1 = 1, y2 = 0.7 it is 0.5 · (-0.2) / (-0.8) = 0.125,
    // so the result is best + 0.125 samples.
    return best + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2);
}

// Third-octave level differences (dB) from 250 Hz to about 12 kHz.
Vec Ilds(const Vec& left, const Vec& right) {
    Vec l = sptest::fftwRealForward(Padded(left)), r = sptest::fftwRealForward(Padded(right));
    Vec out;
    // b = -6..10 gives 17 bands, with centres from 1000 · 2^-2 = 250 Hz up to about 10.08 kHz.
    // Each band spans ±1/6 octave, so the top edge is near 11.3 kHz.
    for (int b = -6; b <= 10; ++b) {
        const double fc = 1000.0 * std::pow(2.0, b / 3.0);
        double el = 0, er = 0;
        for (int k = 1; k < kFft / 2; ++k) {
            double f = k * kFs / kFft;
            if (f < fc / std::pow(2.0, 1.0 / 6.0) || f > fc * std::pow(2.0, 1.0 / 6.0)) continue;
            el += std::norm(Bin(l, k));
            er += std::norm(Bin(r, k));
        }
        // Level of the left ear over the right in dB, from band energies summed over the whole
        // bins inside each band's edges.
        out.push_back(10 * std::log10(el / er));
    }
    return out;
}

// Full linear convolution by direct summation, giving a.size() + b.size() - 1 samples.
Vec Convolve(const Vec& a, const Vec& b) {
    Vec y(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) y[i + j] += a[i] * b[j];
    return y;
}

struct Source {
    // Slot i holds azimuth 5·i degrees, so 72 slots cover the full circle.
    std::vector<Vec> left, right;  // raw, on the horizontal plane every 5 degrees
};

class HrtfSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Stays false on any failure, so SetUp skips every test.
        available_ = false;
        int err = 0;
        MYSOFA_HRTF* h = mysofa_load(HRTF_SOFA_FILE, &err);
        if (!h || err != MYSOFA_OK || !sptest::fftwAvailable()) return;
        source_ = Source{std::vector<Vec>(72), std::vector<Vec>(72)};
        for (unsigned m = 0; m < h->M; ++m) {
            float az = h->SourcePosition.values[3 * m], el = h->SourcePosition.values[3 * m + 1];
            // Only measurements at elevation 0 whose azimuth is a whole multiple of 5 degrees are
            // kept. Other slots stay empty.
            if (el != 0.0f || std::fmod(az, 5.0f) != 0.0f) continue;
            // The modulo folds an azimuth of 360 onto slot 0.
            size_t i = static_cast<size_t>(std::lround(az / 5.0f)) % 72;
            // DataIR holds, for each measurement, receiver 0 and then receiver 1, N samples each.
            // Receiver 0 is taken as the left ear.
            const float* p = h->DataIR.values + m * 2 * h->N;
            source_.left[i].assign(p, p + h->N);
            source_.right[i].assign(p + h->N, p + 2 * h->N);
        }
        mysofa_free(h);
        // Written by the zvk.tables_regenerate fixture (tools/hrtfgen).
        regenerated_ = std::string(HRTF_REGEN_DIR) + "/hrtf_data.cpp";
        const std::string direct = std::string(HRTF_REGEN_DIR) + "/hrtf_direct.bin";
        std::string raw = ReadFile(direct);
        // The file's bytes are read as host floats. Bytes past a whole multiple of 4 are dropped.
        std::vector<float> f(raw.size() / sizeof(float));
        std::memcpy(f.data(), raw.data(), f.size() * sizeof(float));
        // The first 256 floats are the equaliser, and the rest are the direct head tables.
        eq_.assign(f.begin(), f.begin() + 256);
        direct_.assign(f.begin() + 256, f.end());
        // Tests run only when the direct part holds exactly 27 head tables.
        available_ = direct_.size() == 27u * kHrtfHeadTableFloats;
    }

    void SetUp() override {
        if (!available_) GTEST_SKIP() << kMissing;
    }

    // Equalised source ears at a grid azimuth (degrees, positive left).
    static Vec Ear(int az, int ear) {
        // Normalises any azimuth into a slot: -30 gives (-30 + 360) % 360 = 330, which is slot 66.
        size_t i = static_cast<size_t>(((az % 360) + 360) % 360 / 5);
        // Convolving with eq_ puts the source through the same equaliser as the tables, so both
        // sides are compared on equal terms.
        return Convolve(ear == 0 ? source_.left[i] : source_.right[i], eq_);
    }

    // Direct response r of the MEDIUM head table of code.
    static Vec Direct(int code, int r) {
        // index counts head tables in storage order: tail groups in turn, and each group's variant
        // codes in turn. The first MEDIUM table with the wanted code is used.
        int index = 0;
        for (const HrtfTailGroup& g : kHrtfTailGroups) {
            for (int i = 0; i < kHrtfVariantCodeCount[g.variant]; ++i, ++index) {
                if (g.room != ROOMSIZE_MEDIUM || kHrtfVariantCodes[g.variant][i] != code) continue;
                // Response r starts r · kHrtfHeadLen floats into that table.
                auto begin = direct_.begin() + index * kHrtfHeadTableFloats + r * kHrtfHeadLen;
                return Vec(begin, begin + kHrtfHeadLen);
            }
        }
        // An unknown code gives an empty response.
        return {};
    }

    static bool available_;
    static Source source_;
    static std::vector<float> direct_;
    static Vec eq_;
    static std::string regenerated_;
};

bool HrtfSourceTest::available_ = false;
Source HrtfSourceTest::source_;
std::vector<float> HrtfSourceTest::direct_;
Vec HrtfSourceTest::eq_;
std::string HrtfSourceTest::regenerated_;

TEST_F(HrtfSourceTest, RegenerationGivesTheCommittedBytes) {
    const std::string committed = ReadFile(std::string(HRTF_SOURCE_DIR) + "/common/zvk/hrtf_data.cpp");
    ASSERT_FALSE(committed.empty());
    // The two files are compared byte for byte.
    EXPECT_TRUE(ReadFile(regenerated_) == committed) << "run `make tables` and commit the result";
}

// Fronts (responses 0/1 of the front-left speaker) and surrounds (6/7).
struct Direction {
    int code;      // head table
    int response;  // left-ear response; the right ear is the next one
    double az;
};

TEST_F(HrtfSourceTest, DirectPartsKeepTheMeasuredItdAndIld) {
    // Front directions use their code as the azimuth. The last entry takes responses 6 and 7 of
    // code 29 at 110 degrees.
    const Direction dirs[] = {{24, 0, 24}, {29, 0, 29}, {34, 0, 34}, {39, 0, 39}, {31, 0, 31}, {29, 6, 110}};
    double worstItd = 0, worstIld = 0;
    for (const Direction& d : dirs) {
        SCOPED_TRACE("azimuth " + std::to_string(d.az));
        double itd = Itd(Direct(d.code, d.response), Direct(d.code, d.response + 1));
        Vec ild = Ilds(Direct(d.code, d.response), Direct(d.code, d.response + 1));
        // Grid neighbours and weight: an azimuth of 34 gives lo = 30 and w = 0.8, while 110 gives
        // lo = 110 and w = 0.
        const int lo = static_cast<int>(std::floor(d.az / 5) * 5);
        const double w = (d.az - lo) / 5.0;
        double itd0 = Itd(Ear(lo, 0), Ear(lo, 1)), itd1 = Itd(Ear(lo + 5, 0), Ear(lo + 5, 1));
        Vec ild0 = Ilds(Ear(lo, 0), Ear(lo, 1)), ild1 = Ilds(Ear(lo + 5, 0), Ear(lo + 5, 1));
        // At a measured angle the ITD must match within a quarter sample. Between angles it must
        // lie within the two neighbours' range.
        if (w == 0) {
            EXPECT_NEAR(itd, itd0, 0.25);
            worstItd = std::max(worstItd, std::fabs(itd - itd0));
        } else {
            EXPECT_GE(itd, std::min(itd0, itd1) - 1e-9);
            EXPECT_LE(itd, std::max(itd0, itd1) + 1e-9);
        }
        for (size_t b = 0; b < ild.size(); ++b) {
            // The expected ILD is interpolated linearly per band between the neighbours, and each
            // band is allowed 1 dB.
            double want = (1 - w) * ild0[b] + w * ild1[b];
            EXPECT_NEAR(ild[b], want, 1.0) << "band " << b;
            worstIld = std::max(worstIld, std::fabs(ild[b] - want));
        }
    }
    std::printf("worst ITD deviation at measured angles %.3f samples, worst ILD deviation %.2f dB\n", worstItd, worstIld);
}

TEST_F(HrtfSourceTest, MinimumPhaseVariantKeepsTheItdWithinOneSample) {
    // These codes are also grid azimuths, so Ear(code) is the measured direction itself.
    for (int code : {25, 30, 35, 40}) {
        double itd = Itd(Direct(code, 0), Direct(code, 1));
        double want = Itd(Ear(code, 0), Ear(code, 1));
        EXPECT_NEAR(itd, want, 1.0) << code;
    }
}

TEST_F(HrtfSourceTest, CrosstalkPairsCancelTheMeasuredPlant) {
    for (int angle : kCtcAngles) {
        const float* pair = SelectCtcPair(*DefaultHeadphoneTables(), angle);
        // The pair's two filters: a drives the same side and b the opposite side.
        Vec a(pair, pair + kCtcTaps), b(pair + kCtcTaps, pair + 2 * kCtcTaps);
        Vec A = sptest::fftwRealForward(Padded(a)), B = sptest::fftwRealForward(Padded(b));
        size_t i = static_cast<size_t>(angle / 5);
        // The raw, unequalised source is used. The left ear serves as the same-side path Hi and
        // the right ear as the crossed path Hc of a symmetric plant.
        Vec Hi = sptest::fftwRealForward(Padded(source_.left[i])), Hc = sptest::fftwRealForward(Padded(source_.right[i]));
        Vec separation, sameSide;
        for (int k = 1; k < kFft / 2; ++k) {
            double f = k * kFs / kFft;
            // Bins 28 (301.5 Hz) through 464 (4996.6 Hz) count, which is 437 bins.
            if (f < 300 || f > 5000) continue;
            auto same = Bin(Hi, k) * Bin(A, k) + Bin(Hc, k) * Bin(B, k);
            auto cross = Bin(Hc, k) * Bin(A, k) + Bin(Hi, k) * Bin(B, k);
            separation.push_back(20 * std::log10(std::abs(same) / std::abs(cross)));
            sameSide.push_back(20 * std::log10(std::abs(same) / std::abs(Bin(Hi, k))));
        }
        std::sort(separation.begin(), separation.end());
        // In ascending order, index 218 of 437 is the median and index 43 is the 10th percentile
        // from the worst side.
        const double median = separation[separation.size() / 2];
        const double p10 = separation[separation.size() / 10];
        // The same-side path (ear signal over the plain same-side response).
        // Where the plant is ill-conditioned (small angles at low
        // frequencies) the regularisation caps the difference channel's
        // boost: the median stays within 1 dB, single bins may not.
        std::vector<double> deviation;
        for (double v : sameSide) deviation.push_back(std::fabs(v));
        std::sort(deviation.begin(), deviation.end());
        size_t within = 0;
        for (double v : deviation) within += v <= 1.0;
        std::printf("crosstalk %2d deg: median separation %.1f dB, 10th percentile %.1f dB; same-side path "
                    "median %.2f dB, worst %.2f dB, %.0f%% of bins within 1 dB\n",
                    angle, median, p10, deviation[deviation.size() / 2], deviation.back(),
                    100.0 * static_cast<double>(within) / static_cast<double>(deviation.size()));
        // Separation must reach 18 dB at the median and 10 dB at the 10th percentile, and the
        // same-side path's median deviation must stay within 1 dB.
        EXPECT_GE(median, 18.0) << angle;
        EXPECT_GE(p10, 10.0) << angle;
        EXPECT_LE(deviation[deviation.size() / 2], 1.0) << angle;
    }
}

}  // namespace
