// The generic FIR filters bit for bit against the golden outputs of a model
// of their sums (tools/gen_primitive_golden.py): every output one sum from
// 0.0 of taps[k] x[n] in ascending input index n, oldest input first. The
// direct path with the rate converter's 20 and 24 taps and the limiter's
// 101, and the multirate filter at the rate converters' factors 2 and 4 up
// and down, each from a delay line, over calls that take the short and the
// long path and end in outputs computed one at a time.
#include <gtest/gtest.h>

#include <vector>

#include "primitives/filter/sp_filter_gen.h"
#include "tests/primitives/support/golden_bits.h"

namespace sptest {
namespace {

struct GenericFirCase {
    const char* golden;
    int L, up, down;
    std::vector<int> calls;
};

void PrintTo(const GenericFirCase& c, std::ostream* os) { *os << c.golden; }

class GenericFirGolden : public ::testing::TestWithParam<GenericFirCase> {};

TEST_P(GenericFirGolden, EveryOutputSumsOldestInputFirst) {
    const GenericFirCase& c = GetParam();
    GoldenLcg rnd(0x45700 + 8 * c.L + c.up + 4 * c.down);
    const std::vector<float> taps = rnd.floats(c.L);
    const std::vector<float> dly = rnd.floats((c.L + c.up - 1) / c.up);
    int iters = 0;
    for (int n : c.calls) iters += n;
    const std::vector<float> x = rnd.floats(static_cast<size_t>(iters) * c.down);

    const bool singleRate = c.up == 1 && c.down == 1;
    int size = 0;
    ASSERT_EQ(singleRate ? spFirStateSize_Gen(c.L, &size) : spFirMultirateStateSize_Gen(c.L, c.up, c.down, &size),
              SP_STS_OK);
    std::vector<uint8_t> buf(size);
    SpFirState* st = nullptr;
    ASSERT_EQ(singleRate ? spFirInit_Gen(&st, taps.data(), c.L, dly.data(), buf.data())
                         : spFirMultirateInit_Gen(&st, taps.data(), c.L, c.up, 0, c.down, 0, dly.data(), buf.data()),
              SP_STS_OK);
    std::vector<float> out(static_cast<size_t>(iters) * c.up);
    size_t in = 0, done = 0;
    for (int n : c.calls) {
        ASSERT_EQ(spFirFilterF32_Gen(x.data() + in, out.data() + done, n, st), SP_STS_OK);
        in += static_cast<size_t>(n) * c.down;
        done += static_cast<size_t>(n) * c.up;
    }
    EXPECT_TRUE(matchesGolden(c.golden, out));
}

// Calls per case: short (groups, then one at a time), long (staged groups,
// groups read from the source, the tail), at and just past the short
// path's limit, and a few outputs alone.
INSTANTIATE_TEST_SUITE_P(
    Filters, GenericFirGolden,
    ::testing::Values(GenericFirCase{"firGenericDirect20", 20, 1, 1, {7, 50, 21, 22, 3}},
                      GenericFirCase{"firGenericDirect24", 24, 1, 1, {7, 50, 25, 26, 3}},
                      GenericFirCase{"firGenericDirect101", 101, 1, 1, {128, 7, 301}},
                      GenericFirCase{"firGenericUp2", 66, 2, 1, {50, 13, 41, 3}},
                      GenericFirCase{"firGenericDown2", 66, 1, 2, {60, 7, 44, 1}},
                      GenericFirCase{"firGenericUp4", 132, 4, 1, {50, 13, 41, 3}},
                      GenericFirCase{"firGenericDown4", 132, 1, 4, {60, 7, 44, 1}}),
    [](const ::testing::TestParamInfo<GenericFirCase>& info) { return std::string(info.param.golden); });

}  // namespace
}  // namespace sptest
