// The direct FIR kernels of every CPU build bit for bit against the golden
// outputs of a model of their sums (tools/gen_primitive_golden.py): the real
// kernel with three taps left after its passes of four (7 and 11 taps), from
// a 16-byte boundary and 4 bytes past one; the complex kernel from a 16-byte
// boundary and 8 bytes past one (a lone head output).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/primitives/filter/cpu/filter_kernels.h"
#include "tests/primitives/support/golden_bits.h"
#include "tests/primitives/support/sp_buffer.h"

namespace sptest {
namespace {

TEST(FirGolden, RealDirectKernelWithThreeTapsLeftMatchesTheModel) {
    const int count = 37;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (int taps : {7, 11})
            for (size_t offset : {0, 4}) {
                GoldenLcg rnd(0x45200 + taps);
                const std::vector<float> h = rnd.floats(taps);
                SpBuffer<float> x(rnd.floats(count + taps - 1), 0);
                SpBuffer<float> coef4(4 * taps, 0);
                for (int j = 0; j < taps; ++j)
                    for (int l = 0; l < 4; ++l) coef4.set(4 * j + l, h[j]);
                SpBuffer<float> dst(count, offset);
                k.spFirDirectKernelF32(coef4.data(), x.data(), dst.data(), count, taps);
                const std::string name = "firReal" + std::to_string(taps) + "Offset" + std::to_string(offset);
                EXPECT_TRUE(matchesGolden(name.c_str(), dst.values()));
            }
    });
}

TEST(FirGolden, ComplexDirectKernelMatchesTheModelFromBothHalvesOfABoundary) {
    const int count = 9, taps = 7;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (size_t offset : {0, 8}) {
            GoldenLcg rnd(0x45300);
            const std::vector<float> h = rnd.floats(2 * taps);
            SpBuffer<float> x(rnd.floats(2 * (count + taps - 1)), 0);
            SpBuffer<float> coef(8 * taps, 0);
            for (int j = 0; j < taps; ++j) {
                const float re = h[2 * j], im = h[2 * j + 1];
                const float pair[8] = {re, re, re, re, -im, im, -im, im};
                for (int l = 0; l < 8; ++l) coef.set(8 * j + l, pair[l]);
            }
            SpBuffer<float> dst(2 * count, offset);
            k.spFirDirectKernelComplexF32(coef.data(), x.data(), dst.data(), count, taps);
            const std::string name = "firComplex7Offset" + std::to_string(offset);
            EXPECT_TRUE(matchesGolden(name.c_str(), dst.values()));
        }
    });
}

// One complex output: the products x (re, re) + swap(x) (-im, im), oldest
// input first, as one running sum from zero (`running`) or in blocks of four
// ((q0 + q1) + (q2 + q3)) added to a zero sum, then the one to three left.
struct Cf {
    float re, im;
};
Cf complexModel(const std::vector<float>& x, const std::vector<float>& h, int taps, int i, bool running) {
    auto q = [&](int m) {
        const float xr = x[2 * (i + m)], xi = x[2 * (i + m) + 1];
        const float hr = h[2 * (taps - 1 - m)], hi = h[2 * (taps - 1 - m) + 1];
        return Cf{xr * hr + xi * -hi, xi * hr + xr * hi};
    };
    auto add = [](Cf a, Cf b) { return Cf{a.re + b.re, a.im + b.im}; };
    Cf s{0.0f, 0.0f};
    int m = 0;
    if (!running)
        for (; m + 4 <= taps; m += 4) s = add(s, add(add(q(m), q(m + 1)), add(q(m + 2), q(m + 3))));
    for (; m < taps; ++m) s = add(s, q(m));
    return s;
}

// At every destination offset 0-15 and tap count 1-9: a lone head output
// (destination 8 bytes past a 16-byte boundary) is the running sum, every
// other output takes its taps in blocks of four.
TEST(FirGolden, ComplexDirectKernelFollowsItsSumOrderAtEveryOffset) {
    const int count = 7;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (int taps = 1; taps <= 9; ++taps) {
            GoldenLcg rnd(0x45310 + taps);
            const std::vector<float> h = rnd.floats(2 * taps);
            const std::vector<float> xs = rnd.floats(2 * (count + taps - 1));
            SpBuffer<float> x(xs, 0);
            SpBuffer<float> coef(8 * taps, 0);
            for (int j = 0; j < taps; ++j) {
                const float pair[8] = {h[2 * j], h[2 * j], h[2 * j], h[2 * j], -h[2 * j + 1], h[2 * j + 1], -h[2 * j + 1], h[2 * j + 1]};
                for (int l = 0; l < 8; ++l) coef.set(8 * j + l, pair[l]);
            }
            for (size_t offset = 0; offset < 16; ++offset) {
                SpBuffer<float> dst(2 * count, offset);
                k.spFirDirectKernelComplexF32(coef.data(), x.data(), dst.data(), count, taps);
                EXPECT_TRUE(dst.checkCanaries());
                for (int i = 0; i < count; ++i) {
                    const Cf want = complexModel(xs, h, taps, i, i == 0 && offset == 8);
                    EXPECT_EQ(dst.get(2 * i), want.re) << "taps " << taps << " offset " << offset << " output " << i;
                    EXPECT_EQ(dst.get(2 * i + 1), want.im) << "taps " << taps << " offset " << offset << " output " << i;
                }
            }
        }
    });
}

}  // namespace
}  // namespace sptest
