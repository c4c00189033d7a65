// The generic 'II01' filter bit for bit against the golden outputs of a
// model of its recurrence (tools/gen_primitive_golden.py): orders 1, 2, 3
// and 5 from a given delay line and a0 other than 1, in calls of 37, 24 and
// 1 samples (pairs, an odd last sample, pairing restarting with each call),
// out of place and in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "primitives/filter/sp_filter_gen.h"
#include "tests/primitives/support/golden_bits.h"

namespace sptest {
namespace {

// b0..bN, a0 in [0.75, 1.25), a1..aN in [-1/8, 1/8): a stable filter.
std::vector<float> iirTaps(int order, GoldenLcg& rnd) {
    std::vector<float> taps = rnd.floats(order + 1);
    taps.push_back(1.0f + 0.25f * rnd.next());
    for (float a : rnd.floats(order)) taps.push_back(0.125f * a);
    return taps;
}

TEST(GenericIirGolden, PairFormAndSingleStepsMatchTheModelBitForBit) {
    const int calls[] = {37, 24, 1};
    for (int order : {1, 2, 3, 5}) {
        GoldenLcg rnd(0x45600 + order);
        const std::vector<float> taps = iirTaps(order, rnd);
        const std::vector<float> dly = rnd.floats(order);
        const std::vector<float> x = rnd.floats(37 + 24 + 1);
        std::vector<uint8_t> bufA(1024), bufB(1024);
        SpIirState *a = nullptr, *b = nullptr;
        ASSERT_EQ(spIirInit_Gen(&a, taps.data(), order, dly.data(), bufA.data()), SP_STS_OK);
        ASSERT_EQ(spIirInit_Gen(&b, taps.data(), order, dly.data(), bufB.data() + 4), SP_STS_OK);
        std::vector<float> out(x.size()), inPlace = x;
        size_t done = 0;
        for (int n : calls) {
            ASSERT_EQ(spIirFilterF32_Gen(x.data() + done, out.data() + done, n, a), SP_STS_OK);
            ASSERT_EQ(spIirFilterF32InPlace_Gen(inPlace.data() + done, n, b), SP_STS_OK);
            done += n;
        }
        const std::string name = "iirOrder" + std::to_string(order);
        EXPECT_TRUE(matchesGolden(name.c_str(), out));
        EXPECT_TRUE(matchesGolden(name.c_str(), inPlace));
    }
}

}  // namespace
}  // namespace sptest
