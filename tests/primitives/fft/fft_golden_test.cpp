// Generic-build transforms bit for bit against the golden outputs of a model
// of their stages (tools/gen_primitive_golden.py): the order-10 real
// transform with the headphone engine's scaling, forward and inverse in
// place, and the radix-4 transform at 16 points (the length-4 stage, then
// the length-16 stage with its exact and factored rotations) with arbitrary
// twiddle entries.
#include <gtest/gtest.h>

#include <vector>

#include "primitives/fft/sp_fft_gen.h"
#include "tests/primitives/support/golden_bits.h"

namespace sptest {
namespace {

TEST(GenericRealFftGolden, OrderTenForwardAndInverseMatchTheModelBitForBit) {
    SpFftSpec* spec = nullptr;
    ASSERT_EQ(spRealFftCreate_Gen(&spec, 10, SP_FFT_DIV_INV_BY_N, 0), SP_STS_OK);
    std::vector<float> data = GoldenLcg(0x45110).floats(1024);
    EXPECT_EQ(spRealFftForward_Gen(data.data(), spec, nullptr), SP_STS_OK);
    EXPECT_TRUE(matchesGolden("realFft10Fwd", data));
    data = GoldenLcg(0x45111).floats(1024);
    EXPECT_EQ(spRealFftInverse_Gen(data.data(), spec, nullptr), SP_STS_OK);
    EXPECT_TRUE(matchesGolden("realFft10Inv", data));
    EXPECT_EQ(spRealFftDestroy_Gen(spec), SP_STS_OK);
}

TEST(GenericRadix4Golden, SixteenPointStagesMatchTheModelBitForBit) {
    struct Case {
        const char* golden;
        uint64_t seed;
        void (*transform)(float*, int, const float*);
    } const cases[] = {{"generic16Fwd", 0x45100, spFftRadix4Fwd_Gen}, {"generic16Inv", 0x45101, spFftRadix4Inv_Gen}};
    for (const Case& c : cases) {
        GoldenLcg rnd(c.seed);
        std::vector<float> data = rnd.floats(32);
        const std::vector<float> tw = rnd.floats(6 * 4);
        c.transform(data.data(), 16, tw.data());
        EXPECT_TRUE(matchesGolden(c.golden, data));
    }
}

}  // namespace
}  // namespace sptest
