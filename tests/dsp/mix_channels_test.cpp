// MixChannels: one table of layouts, each with one frame of distinct
// per-channel values and the exact frame that must come out, untouched
// channels included.
#include "dsp/mix_channels.h"

#include <cstdint>
#include <cstring>

#include "tests/dsp/dsp_test_base.h"

namespace {

// Channels that an upmix fills must hold exactly this value, and the check at 98 compares it
// unscaled.
constexpr float F = DSP_FLOOR_VALUE;
// These are the weights the expected frames below are built from; the first test pins their bit
// patterns, so a changed weight fails there before it fails any case.
constexpr float h = 0x1.69fbe8p-1f, b = 0x1.bdf3b6p-1f, c = 0x1.f5c29p-2f;

// Comparing raw bits makes EXPECT_EQ exact, so -0.0 and 0.0 count as different results.
uint32_t Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// nIn, nOut and plain go straight to MixChannels. Every output channel is listed, so channels past
// the mixed ones are checked for being left untouched.
struct Case {
    const char* name;
    ULONG nIn, nOut;
    bool plain;
    float in[8];
    float out[8];
};

// Values 1..8 scaled so that sums stay exact enough to state by formula.
constexpr float x0 = 0.1f, x1 = 0.2f, x2 = 0.3f, x3 = 0.4f, x4 = 0.5f, x5 = 0.6f, x6 = 0.7f, x7 = 0.8f;
constexpr float kBase[8] = {x0, x1, x2, x3, x4, x5, x6, x7};
// A macro rather than kBase, because an array member of Case cannot be initialized from another
// array.
#define BASE {x0, x1, x2, x3, x4, x5, x6, x7}

// For "6->2 plain LFE only", 1 on channel 3 gives 1 on both front channels. The 7s in channels 6
// and 7 lie past nIn and must come through unchanged. Unsupported pairs (no rule, equal counts,
// more than eight) expect the whole input back.
const Case kCases[] = {
    {"6->2 plain LFE only", 6, 2, true, {0, 0, 0, 1, 0, 0, 7, 7}, {1, 1, 0, 1, 0, 0, 7, 7}},
    {"6->2 plain centre only", 6, 2, true, {0, 0, 1, 0, 0, 0, 7, 7}, {h, h, 1, 0, 0, 0, 7, 7}},
    {"8->2 weighted BL only", 8, 2, false, {0, 0, 0, 0, 1, 0, 0, 0}, {-(b * 0.5f), c * 0.5f, 0, 0, 1, 0, 0, 0}},
    {"2->1", 2, 1, true, BASE, {(x0 + x1) * 0.5f, x1, x2, x3, x4, x5, x6, x7}},
    {"4->2 plain keeps the plain fold", 4, 2, true, BASE, {x0 - x2, x3 + x1, x2, x3, x4, x5, x6, x7}},
    {"4->2 weighted", 4, 2, false, BASE,
     {x0 - (b * x2 + c * x3), (c * x2 + b * x3) + x1, x2, x3, x4, x5, x6, x7}},
    {"4->1 weighted", 4, 1, false, BASE,
     {(((c * x2 + b * x3) + x1) + (x0 - (b * x2 + c * x3))) * 0.5f, (c * x2 + b * x3) + x1, x2, x3, x4, x5, x6, x7}},
    {"6->1 weighted", 6, 1, false, BASE,
     {(((h * (x2 + x3) + c * x4) + b * x5) + x1 + (((h * (x2 + x3) - b * x4) - c * x5) + x0)) * 0.5f,
      ((h * (x2 + x3) + c * x4) + b * x5) + x1, x2, x3, x4, x5, x6, x7}},
    {"6->2 weighted", 6, 2, false, BASE,
     {((h * (x2 + x3) - b * x4) - c * x5) + x0, ((h * (x2 + x3) + c * x4) + b * x5) + x1, x2, x3, x4, x5, x6, x7}},
    {"6->4", 6, 4, false, BASE, {h * (x2 + x3) + x0, h * (x2 + x3) + x1, x4, x5, x4, x5, x6, x7}},
    {"8->2 plain", 8, 2, true, BASE,
     {(((h * x2 + x3) + x4) + x6) + x0, (((h * x2 + x3) + x5) + x7) + x1, x2, x3, x4, x5, x6, x7}},
    {"8->1 plain", 8, 1, true, BASE,
     {((((h * (x2 + x3) + 0.0f * (x4 + x6)) + 0.5f * (x5 + x7)) + x1) +
       (((h * (x2 + x3) + 0.5f * (x4 + x6)) + 0.0f * (x5 + x7)) + x0)) * 0.5f,
      ((h * (x2 + x3) + 0.0f * (x4 + x6)) + 0.5f * (x5 + x7)) + x1, x2, x3, x4, x5, x6, x7}},
    {"8->4 weighted", 8, 4, false, BASE,
     {h * (x2 + x3) + x0, h * (x2 + x3) + x1, (b * x4 + x6) + c * x5, (c * x4 + x7) + b * x5, x4, x5, x6, x7}},
    {"8->6 plain", 8, 6, true, BASE, {x0, x1, x2, x3, x4 + x6, x7 + x5, x6, x7}},
    {"2->8", 2, 8, true, BASE, {x0, x1, F, F, F, F, F, F}},
    {"4->6", 4, 6, true, BASE, {x0, x1, F, F, x2, x3, x6, x7}},
    {"4->5", 4, 5, true, BASE, {x0, x1, F, F, x2, x3, x6, x7}},
    {"4->8", 4, 8, true, BASE, {x0, x1, F, F, x2, x3, F, F}},
    {"6->7", 6, 7, true, BASE, {x0, x1, x2, x3, x4, x5, F, x7}},
    {"1->2 touches nothing", 1, 2, true, BASE, BASE},
    {"8->3 has no rule", 8, 3, false, BASE, BASE},
    {"6->5 has no rule", 6, 5, false, BASE, BASE},
    {"5->2 has no rule", 5, 2, false, BASE, BASE},
    {"equal counts", 6, 6, false, BASE, BASE},
    {"more than eight", 2, 9, true, BASE, BASE},
};

class MixChannelsTest : public dsptest::DspTest {};

TEST_F(MixChannelsTest, WeightsAreTheStatedBitPatterns) {
    EXPECT_EQ(Bits(h), 0x3F34FDF4u);
    EXPECT_EQ(Bits(b), 0x3F5EF9DBu);
    EXPECT_EQ(Bits(c), 0x3EFAE148u);
    EXPECT_EQ(Bits(DSP_FLOOR_VALUE), 0x2B8CBCCCu);
    EXPECT_EQ(b * 0.5f, 0.4355f);
    EXPECT_EQ(c * 0.5f, 0.245f);
}

// Any misplaced read or write lands in a frame with a different scale, so a wrong index gives the
// wrong bits.
TEST_F(MixChannelsTest, EachLayoutGivesItsExactFrame) {
    // Three frames: the case's inputs times 0.5, 1 and 2. Every rule is
    // sums and products, exact under a power-of-two scale, so frame t gives
    // the case's frame times the same factor (a filled channel's floor value
    // excepted), and a stray index into another frame shows.
    const float scale[3] = {0.5f, 1.0f, 2.0f};
    for (const Case& k : kCases) {
        dsptest::Channels set(8, 3, -9.0f);
        for (int ch = 0; ch < 8; ++ch)
            for (int t = 0; t < 3; ++t) set.data[ch][t] = k.in[ch] * scale[t];
        // The mix is done in place on the eight channels, three frames at a time.
        MixChannels(set.get(), k.nIn, k.nOut, 3, k.plain);
        for (int ch = 0; ch < 8; ++ch)
            for (int t = 0; t < 3; ++t) {
                // For "2->8", channel 2 must read F in every frame, while channel 0 must read x0
                // times the scale: 0.05, 0.1 and 0.2.
                const float want = k.out[ch] == F ? F : k.out[ch] * scale[t];
                EXPECT_EQ(Bits(set.data[ch][t]), Bits(want)) << k.name << " ch" << ch << " frame " << t << ": "
                                                             << set.data[ch][t] << " vs " << want;
            }
    }
}

TEST_F(MixChannelsTest, ZeroFramesTouchNothing) {
    dsptest::Channels set(8, 4, 0.0f);
    // Each channel holds x0..x3 across its four frames, so any write would change a known value.
    for (int ch = 0; ch < 8; ++ch) set.data[ch].assign(kBase, kBase + 4);
    auto before = set.data;
    // With zero frames, neither a downmix nor an upmix (which would otherwise write F) may touch a
    // sample.
    MixChannels(set.get(), 8, 2, 0, TRUE);
    MixChannels(set.get(), 2, 8, 0, TRUE);
    EXPECT_EQ(set.data, before);
}

}  // namespace
