// The stream format layer: its checks with their debugger messages, the
// chain it builds for every pair of rates, and Init under allocation
// failure.
#include "dsp/interleave_src.h"

#include <memory>
#include <string>

#include "sim/debug.h"
#include "sim/pool.h"
#include "tests/dsp/dsp_test_base.h"

namespace {

using dsptest::FloatFormat;

// Tags each layer object's own pool allocation, which is why the allocation count taken in the
// Init test is reduced by one.
const ULONG kObjectTag = MakePoolTag("CCST");

// Cleanup runs before delete so that whatever Init allocated is handed back even for a layer whose
// Init failed part way.
struct LayerDeleter {
    void operator()(CDspInterleaveSrc* l) const {
        l->Cleanup();
        delete l;
    }
};
using LayerPtr = std::unique_ptr<CDspInterleaveSrc, LayerDeleter>;

// Init failure is only a non-fatal expectation, so the caller still receives the layer and can
// check its state.
LayerPtr MakeLayer() {
    LayerPtr l(new (NonPagedPoolNx, kObjectTag) CDspInterleaveSrc());
    EXPECT_TRUE(l->Init());
    return l;
}

// Rewrites a float format as integer PCM (tag 1) with block align channels * bits / 8 and byte
// rate rate * align; for example, 2 channels of 24 bits at 48000 give align 6 and 288000 bytes per
// second.
WAVEFORMATEXTENSIBLE Pcm(unsigned channels, unsigned rate, unsigned bits = 16) {
    WAVEFORMATEXTENSIBLE f = FloatFormat(channels, rate);
    f.Format.wFormatTag = 1;
    f.Format.wBitsPerSample = (USHORT)bits;
    f.Format.nBlockAlign = (USHORT)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

// An extensible header (tag 0xFFFE, cbSize 22) whose SubFormat holds subTag in its first bytes and
// zeros after; the tests use 3 for float and 2 or 0x92 for the rejected non-PCM cases.
WAVEFORMATEXTENSIBLE Extensible(USHORT subTag, unsigned channels, unsigned rate, unsigned bits) {
    WAVEFORMATEXTENSIBLE f = Pcm(channels, rate, bits);
    f.Format.wFormatTag = 0xFFFE;
    f.Format.cbSize = 22;
    std::memset(&f.SubFormat, 0, sizeof(f.SubFormat));
    std::memcpy(&f.SubFormat, &subTag, sizeof(subTag));
    return f;
}

class FormatLayerTest : public dsptest::DspTest {};

// Each bad pair must fail, print exactly its message (or nothing), and leave the formats and
// stages built from the good pair untouched.
TEST_F(FormatLayerTest, BadFormatsPrintTheirReasonAndKeepThePreviousChain) {
    const std::string kLayer = "CDspInterleaveSrc::SetFormat";
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE in, out;
        std::string message;  // empty: fails silently
    } cases[] = {
        {"8-bit input", Pcm(2, 48000, 8), Pcm(2, 48000), kLayer + " InFormat.Format.wBitsPerSample not in List\n"},
        {"20-bit input", Pcm(2, 48000, 20), Pcm(2, 48000), kLayer + " InFormat.Format.wBitsPerSample not in List\n"},
        {"32 kHz input", Pcm(2, 32000), Pcm(2, 48000), kLayer + " InFormat.Format.nSamplesPerSec not in List\n"},
        {"9 input channels", Pcm(9, 48000), Pcm(2, 48000),
         kLayer + " InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {"compressed input", Extensible(0x92, 2, 48000, 16), Pcm(2, 48000), kLayer + " Tag not PCM\n"},
        {"ADPCM output", Pcm(2, 48000), Extensible(2, 2, 48000, 16), kLayer + " Output Tag not PCM\n"},
        {"9 output channels", Pcm(2, 48000), Pcm(9, 48000),
         kLayer + " Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {"32 kHz output", Pcm(2, 48000), Pcm(2, 32000), kLayer + " OutFormat.Format.nSamplesPerSec not in List\n"},
        {"8-bit output", Pcm(2, 48000), Pcm(2, 48000, 8), ""},
        {"20-bit output", Pcm(2, 48000), Pcm(2, 48000, 20), ""},
    };
    LayerPtr layer = MakeLayer();
    // 176400 to 48000 builds a two-stage chain (m_pSrc4 down, then m_pSrc44k48k up, per the rate
    // table below), so any stage overwritten by a rejected call shows in the stage checks.
    const WAVEFORMATEXTENSIBLE goodIn = Pcm(6, 176400, 24), goodOut = Pcm(2, 48000, 16);
    ASSERT_TRUE(layer->SetFormat(&goodIn, &goodOut));
    for (const Case& c : cases) {
        sim::ClearDebugOutput();
        // The two odd output depths are rejected without any debugger output.
        EXPECT_FALSE(layer->SetFormat(&c.in, &c.out)) << c.name;
        EXPECT_EQ(sim::DebugOutput(), c.message) << c.name;
        EXPECT_EQ(0, std::memcmp(&layer->m_InFormat, &goodIn, sizeof(goodIn))) << c.name;
        EXPECT_EQ(0, std::memcmp(&layer->m_OutFormat, &goodOut, sizeof(goodOut))) << c.name;
        EXPECT_EQ(layer->m_pStages[1], layer->m_pSrc4) << c.name;
        EXPECT_EQ(layer->m_pStages[2], layer->m_pSrc44k48k) << c.name;
    }
}

TEST_F(FormatLayerTest, FloatInputsPassAndTheSplitKeepsBothFormsOfEachFormat) {
    LayerPtr layer = MakeLayer();
    // Extensible float input with 8 channels against 24-bit PCM output exercises the split's
    // conversion of only the integer side.
    WAVEFORMATEXTENSIBLE in = Extensible(3, 8, 96000, 32), out = Pcm(2, 48000, 24);
    sim::ClearDebugOutput();
    ASSERT_TRUE(layer->SetFormat(&in, &out));
    EXPECT_EQ(sim::DebugOutput(), "");
    EXPECT_EQ(0, std::memcmp(&layer->m_pSplit->m_InFormat, &in, sizeof(in)));
    EXPECT_EQ(0, std::memcmp(&layer->m_pSplit->m_OutFormat, &out, sizeof(out)));
    const WAVEFORMATEXTENSIBLE& fin = layer->m_pSplit->m_pConversion->m_InFormat;
    const WAVEFORMATEXTENSIBLE& fout = layer->m_pSplit->m_pConversion->m_OutFormat;
    // The extensible float input stays as it is; the PCM output becomes
    // 32-bit float.
    EXPECT_EQ(0, std::memcmp(&fin, &in, sizeof(in)));
    EXPECT_EQ(fout.Format.wFormatTag, 3);
    EXPECT_EQ(fout.Format.wBitsPerSample, 32);
    // 2 channels of 32-bit float give an 8-byte frame, hence 384000 bytes per second at 48000.
    EXPECT_EQ(fout.Format.nBlockAlign, 8);
    EXPECT_EQ(fout.Format.nAvgBytesPerSec, 48000u * 8u);
    EXPECT_EQ(fout.Format.nChannels, 2);
}

TEST_F(FormatLayerTest, EveryPairOfRatesGetsItsChainWithDirectionsSetAndReset) {
    // kChains is indexed [input rate][output rate]; for example 44100 to 96000 reads "su2u": the
    // 44.1 kHz-to-48 kHz converter up, then the factor-2 converter up.
    const unsigned kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    // Per pair: the converters of stages 1 and 2 ('2', '4', 's', '-') and
    // their directions ('u' or 'd').
    const char* kChains[6][6] = {
        {"--", "su", "2u", "su2u", "4u", "su4u"}, {"sd", "--", "sd2u", "2u", "sd4u", "4u"},
        {"2d", "2dsu", "--", "su", "2u", "su2u"}, {"2dsd", "2d", "sd", "--", "sd2u", "2u"},
        {"4d", "4dsu", "2d", "2dsu", "--", "su"}, {"4dsd", "4d", "2dsd", "2d", "sd", "--"},
    };
    LayerPtr layer = MakeLayer();
    // Unknown converters map to "?" so an unexpected stage shows up in the compared chain string
    // instead of being skipped.
    auto name = [&](CSampleRateConverter* c) -> std::string {
        if (c == layer->m_pSrc2) return "2";
        if (c == layer->m_pSrc4) return "4";
        if (c == layer->m_pSrc44k48k) return "s";
        return "?";
    };
    for (int i = 0; i < 6; ++i)
        for (int o = 0; o < 6; ++o) {
            // Leave something in every output buffer: the chain's SetFormat
            // must empty them all.
            for (CSampleRateConverter* c : {(CSampleRateConverter*)layer->m_pSrc2,
                                            (CSampleRateConverter*)layer->m_pSrc4,
                                            (CSampleRateConverter*)layer->m_pSrc44k48k})
                c->m_nOutPos[0] = 5;
            WAVEFORMATEXTENSIBLE in = Pcm(2, kRates[i]), out = Pcm(2, kRates[o], 24);
            ASSERT_TRUE(layer->SetFormat(&in, &out));
            EXPECT_EQ(layer->m_pStages[0], layer->m_pSplit);
            std::string chain;
            for (int s = 1; s < 3; ++s) {
                CSampleRateConverter* c = layer->m_pStages[s];
                // A null stage is skipped; when input and output rates match both are null and the
                // chain becomes "--".
                if (c == nullptr) continue;
                chain += name(c) + (c->m_bUp ? "u" : "d");
                EXPECT_EQ(c->m_nOutPos[0], 0);
                // The FIR state was rebuilt in the buffer of its direction.
                if (c != layer->m_pSrc44k48k) {
                    // m_bUp selects which state buffer is valid, and the FIR state pointer must
                    // lie inside that one.
                    char* buffer = static_cast<char*>(c->m_bUp ? c->m_pUpState[0] : c->m_pDownState[0]);
                    int size = c->m_bUp ? c->GetUpStateSize() : c->GetDownStateSize();
                    char* state = reinterpret_cast<char*>(c->m_pFirState[0]);
                    EXPECT_TRUE(state >= buffer && state < buffer + size) << kRates[i] << " -> " << kRates[o];
                }
            }
            if (chain.empty()) chain = "--";
            EXPECT_EQ(chain, kChains[i][o]) << kRates[i] << " -> " << kRates[o];
        }
}

// A second Init on an initialised layer must fail, and every single failed allocation must leave
// m_bInit false.
TEST_F(FormatLayerTest, InitIsOneShotAndFailsCleanlyAtEveryAllocation) {
    {
        LayerPtr layer = MakeLayer();
        EXPECT_FALSE(layer->Init());
    }
    uint64_t allocations = 0;
    {
        sim::PoolResetCounters();
        LayerPtr layer = MakeLayer();
        // Counts the allocation attempts Init makes on a normal run, which sets how many failure
        // points the loop tries.
        allocations = sim::PoolAllocationAttempts() - 1;  // less the object
    }
    // Guards against a count so small that the loop would test almost nothing.
    ASSERT_GT(allocations, 10u);
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        // Built directly rather than through MakeLayer so that Init runs only once, under the
        // injected failure.
        LayerPtr layer(new (NonPagedPoolNx, kObjectTag) CDspInterleaveSrc());
        sim::PoolFailNth(nth);
        EXPECT_FALSE(layer->Init()) << nth;
        // Failures are cleared before the checks and before the deleter's Cleanup runs.
        sim::PoolClearFailures();
        EXPECT_FALSE(layer->m_bInit);
    }
}

}  // namespace
