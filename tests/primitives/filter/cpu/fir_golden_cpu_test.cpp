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

}  // namespace
}  // namespace sptest
