// The integer logarithm kernels of every CPU build at lengths of 32 and more
// (the vector part, whose two groups of four share one division, between
// short-path heads and tails) bit for bit against the golden outputs of a
// model of their arithmetic (tools/gen_primitive_golden.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/primitives/support/golden_bits.h"
#include "tests/primitives/support/sp_buffer.h"
#include "tests/primitives/vector/builds/vec_kernels.h"

namespace sptest {
namespace {

// 1 + raw() >> 33 mod hi each, with a zero at 5 and -3 at 20.
std::vector<int32_t> lnInputs(size_t n, uint64_t hi, uint64_t seed) {
    GoldenLcg rnd(seed);
    std::vector<int32_t> v(n);
    for (int32_t& x : v) x = (int32_t)(1 + (rnd.raw() >> 33) % hi);
    v[5] = 0;
    v[20] = -3;
    return v;
}

template <typename T>
std::vector<T> narrow(const std::vector<int32_t>& v) {
    return std::vector<T>(v.begin(), v.end());
}

TEST(LnIntGolden, VectorPartAndShortPathsMatchTheModel) {
    const std::vector<int32_t> i32 = lnInputs(512, 65536, 0x45400);
    const std::vector<int16_t> i16 = narrow<int16_t>(lnInputs(45, 32767, 0x45401));
    SpBuffer<uint8_t> scratch(32 + 8 * 512, 0);
    forEachVecBuild([&](int, const SpVecKernels& k) {
        // The zero at element 5 is the first special element: status 2.
        for (size_t offset : {0, 4}) {
            SpBuffer<int32_t> src(i32, offset);
            SpBuffer<int32_t> dst(i32.size(), offset);
            float scale = 0.0f;
            k.spScaleFactorF32(-20, &scale);
            EXPECT_EQ(k.spLnI32ScaledKernel(src.data(), dst.data(), 512, &scale, scratch.data()), 2);
            EXPECT_TRUE(matchesGoldenInts(offset == 0 ? "lnI32Sf-20Offset0" : "lnI32Sf-20Offset4", dst.values()));
        }
        SpBuffer<int32_t> src45(std::vector<int32_t>(i32.begin(), i32.begin() + 45), 0);
        SpBuffer<int16_t> out16(45, 0);
        EXPECT_EQ(k.spLnI32ToI16ScaledKernel(src45.data(), out16.data(), 45, -8, scratch.data()), 2);
        EXPECT_TRUE(matchesGoldenInts("lnI32ToI16Sf-8", out16.values()));
        SpBuffer<int16_t> src16(i16, 0);
        EXPECT_EQ(k.spLnI16ScaledKernel(src16.data(), out16.data(), 45, -10, scratch.data()), 2);
        EXPECT_TRUE(matchesGoldenInts("lnI16Sf-10", out16.values()));
    });
}

}  // namespace
}  // namespace sptest
