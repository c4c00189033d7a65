// The generic radix-4 transform at 16 points (the length-4 stage, then the
// length-16 stage with its exact and factored rotations) bit for bit against
// the golden outputs of a model of the stages (tools/gen_primitive_golden.py),
// forward and inverse, with arbitrary twiddle entries.
#include <gtest/gtest.h>

#include <vector>

#include "primitives/fft/sp_fft_gen.h"
#include "tests/primitives/support/golden_bits.h"

namespace sptest {
namespace {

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
