// The Audio Streaming parser: the formats of a FORMAT_TYPE descriptor (a
// table of descriptors and the formats they give), the engines of the
// streaming interfaces, the refusals, and the terminal-type pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "adapter/model/uac1_formats.h"
#include "portcls/portcls_guids.h"
#include "sim/debug.h"
#include "stream/engine/stream_engine.h"
#include "tests/adapter/uac1/model_fixture.h"
#include "topology/terminal_units.h"
#include "topology/uac_entity.h"

namespace uac1test {
namespace {

// Three little-endian bytes, the width of a UAC1 rate field. Bits above 23 are dropped, so
// 16777215 is the highest rate it carries.
Bytes Rate(ULONG rate) { return {(uint8_t)rate, (uint8_t)(rate >> 8), (uint8_t)(rate >> 16)}; }

// The body of a FORMAT_TYPE descriptor (after bLength): type, channels,
// subframe bytes, bits, rate count, rates (or the range, count 0).
Bytes FormatType(UCHAR type, UCHAR channels, UCHAR subframe, UCHAR bits, UCHAR count, std::vector<ULONG> rates) {
    // The fixed fields come first, then each rate as three bytes in the order given. The count
    // byte is taken as passed, not checked against the rates.
    Bytes b{0x24, 0x02, type, channels, subframe, bits, count};
    for (ULONG r : rates) {
        Bytes three = Rate(r);
        b.insert(b.end(), three.begin(), three.end());
    }
    return b;
}
Bytes Discrete(UCHAR channels, UCHAR subframe, UCHAR bits, std::vector<ULONG> rates) {
    // The count comes from the rates vector, so a discrete body always lists exactly the rates it
    // claims.
    return FormatType(1, channels, subframe, bits, (UCHAR)rates.size(), rates);
}
// Count 0 marks a range, with lower and upper as its two rates. Ranges always use 2-byte subframes
// and 16 bits.
Bytes Continuous(UCHAR channels, ULONG lower, ULONG upper) { return FormatType(1, channels, 2, 16, 0, {lower, upper}); }

// wMaxPacketSize that carries the largest full-speed packet of the
// FORMAT_TYPE bodies exactly (a continuous range up to the table's 96 kHz),
// at most 1023.
constexpr int kSizedFromFormats = -1;
// Reads f[3] (channels), f[4] (subframe bytes) and f[6] (rate count). A range is sized at 96000
// whatever its bounds; a discrete body is sized at each listed rate. Each packet is ceil(rate /
// 1000) × channels × subframe bytes. For example, stereo 16-bit at 44100 gives 45 × 2 × 2 = 180,
// and any stereo range gives 96 × 2 × 2 = 384.
USHORT MaxPacketFor(const std::vector<Bytes>& formats) {
    ULONG largest = 0;
    for (const Bytes& f : formats) {
        std::vector<ULONG> rates = {96000};
        if (f[6] != 0) rates.clear();
        for (size_t at = 7; f[6] != 0 && at + 3 <= f.size(); at += 3)
            rates.push_back(f[at] | f[at + 1] << 8 | f[at + 2] << 16);
        for (ULONG rate : rates) largest = std::max<ULONG>(largest, (rate + 999) / 1000 * f[3] * f[4]);
    }
    return (USHORT)std::min<ULONG>(largest, 1023);
}

// IT 1 -> OT 2: a USB streaming input to a speaker (render) or a
// microphone to a USB streaming output (capture); interface 1 alternate 1
// carries the AS_GENERAL, the given FORMAT_TYPE bodies and a data endpoint
// of maxPacket bytes.
Bytes StreamingDevice(bool capture, USHORT formatTag, const std::vector<Bytes>& formats,
                      int maxPacket = kSizedFromFormats) {
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, capture ? 0x0201 : 0x0101, 2, 0x0003)
        .Uac1OutputTerminal(2, capture ? 0x0101 : 0x0301, 1)
        .Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Uac1AsGeneral(capture ? 2 : 1, 1, formatTag);
    for (const Bytes& f : formats) c.Descriptor(f);
    // Any value other than kSizedFromFormats goes to the endpoint as given, including 0 and
    // high-bandwidth bits. For example, (3 << 11) | 0x7FF carries 2047 × (1 + 3) = 8188 bytes.
    const USHORT packet = maxPacket == kSizedFromFormats ? MaxPacketFor(formats) : (USHORT)maxPacket;
    // Capture uses IN endpoint 0x81 and render uses OUT endpoint 0x01, each followed by its
    // isochronous endpoint descriptor.
    c.AudioEndpoint(capture ? 0x81 : 0x01, capture ? 0x05 : 0x09, packet, 1).Uac1IsoEndpoint(1);
    return c.Build();
}

// Formats an entry as "alt channels/valid/bits rate bytes-per-second mask subformat", the shape
// the expected lists use.
std::string FormatText(const CYCLIC_FORMAT_ENTRY& e) {
    const WAVEFORMATEXTENSIBLE& f = e.Format;
    GUID subformat;  // the packed record leaves it unaligned
    std::memcpy(&subformat, &f.SubFormat, sizeof(subformat));
    // PCM is matched by its whole GUID; the other two labels are matched only by Data1. Anything
    // else prints "?".
    const char* sub = subformat == KSDATAFORMAT_SUBTYPE_PCM ? "pcm"
                      : subformat.Data1 == 0x92         ? "ac3"
                      : subformat.Data1 == 0x164        ? "wmapro"
                                                        : "?";
    char text[96];
    // snprintf truncates to the 96-byte buffer rather than writing past it.
    std::snprintf(text, sizeof(text), "%u %u/%u/%u %lu %lu 0x%lx %s", e.AlternateSetting, f.Format.nChannels,
                  f.Samples.wValidBitsPerSample, f.Format.wBitsPerSample, (unsigned long)f.Format.nSamplesPerSec,
                  (unsigned long)f.Format.nAvgBytesPerSec, (unsigned long)f.dwChannelMask, sub);
    return text;
}

struct FormatCase {
    FormatCase(const char* name_, bool capture_, USHORT formatTag_, std::vector<Bytes> formats_, NTSTATUS status_,
               std::vector<std::string> expected_, int maxPacket_ = kSizedFromFormats, std::string logLine_ = "")
        : name(name_), capture(capture_), formatTag(formatTag_), formats(std::move(formats_)), status(status_),
          expected(std::move(expected_)), maxPacket(maxPacket_), logLine(std::move(logLine_)) {}

    const char* name;
    // Direction handed to StreamingDevice.
    bool capture;
    // wFormatTag written into AS_GENERAL.
    USHORT formatTag;
    // FORMAT_TYPE bodies, placed after AS_GENERAL in this order.
    std::vector<Bytes> formats;
    // Expected init result, before the rule for an empty format list is applied.
    NTSTATUS status;
    // "alt channels/valid/bits rate bytes-per-second mask subformat"
    std::vector<std::string> expected;
    // wMaxPacketSize of the data endpoint, or kSizedFromFormats.
    int maxPacket;
    // A line the parse prints, when not empty.
    std::string logLine;
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) { return out << c.name; }

class FormatTest : public ModelTest, public ::testing::WithParamInterface<FormatCase> {};

// The device has one streaming interface: when it offers no format, the
// interface says so and the device, left with nothing to stream, is
// refused.
TEST_P(FormatTest, OffersTheFormats) {
    const FormatCase& k = GetParam();
    Plug(MakeSet(StreamingDevice(k.capture, k.formatTag, k.formats, k.maxPacket)));
    sim::ClearDebugOutput();
    // A successful case that expects no formats leaves the only interface empty. The device is
    // then refused with STATUS_DEVICE_CONFIGURATION_ERROR, and both lines below must appear; in
    // every other case both must be absent.
    const bool none = NT_SUCCESS(k.status) && k.expected.empty();
    ASSERT_EQ(InitAdapter(), none ? STATUS_DEVICE_CONFIGURATION_ERROR : k.status);
    const std::vector<std::string> log = sim::DebugLog();
    // Once: a capture setting's formats offered again without a layout
    // are not checked, nor their skips logged, a second time.
    if (!k.logLine.empty()) {
        // Compared with an exact count of 1, so a capture setting, whose formats are offered
        // twice, must not log the skip twice.
        EXPECT_EQ(std::count(log.begin(), log.end(), k.logLine), 1) << ::testing::PrintToString(log);
    }
    for (const char* line : {"interface 1: none of its formats can be streamed; the interface gets no wave filter",
                             "start: no streaming interface has a usable format; the device is not started"}) {
        EXPECT_EQ(std::find(log.begin(), log.end(), line) != log.end(), none) << line;
    }
    // A refused device leaves no view to read.
    if (none || !NT_SUCCESS(k.status)) return;
    ASSERT_NE(View(0), nullptr);
    std::vector<std::string> offered;
    // Entries are compared in the order the view offers them.
    for (const CYCLIC_FORMAT_ENTRY& e : View(0)->FormatEntries()) offered.push_back(FormatText(e));
    EXPECT_EQ(offered, k.expected);
}

// The nine table rates, stereo 16-bit, at 4 bytes per frame. For example, 44100 × 4 = 176400 bytes
// per second.
const std::vector<std::string> kAllTableRates = {
    "1 2/16/16 8000 32000 0x3 pcm",   "1 2/16/16 11025 44100 0x3 pcm",  "1 2/16/16 16000 64000 0x3 pcm",
    "1 2/16/16 22050 88200 0x3 pcm",  "1 2/16/16 32000 128000 0x3 pcm", "1 2/16/16 44100 176400 0x3 pcm",
    "1 2/16/16 48000 192000 0x3 pcm", "1 2/16/16 88200 352800 0x3 pcm", "1 2/16/16 96000 384000 0x3 pcm"};

// A range offers only the table rates inside its bounds. Reversed bounds give the same rates as
// sorted ones. A range holding no table rate (0..0, 44000..44050, or above 96000) is skipped and
// logged once, and the device is then refused.
INSTANTIATE_TEST_SUITE_P(
    Continuous, FormatTest,
    ::testing::Values(
        FormatCase{"WithinTable", false, 1, {Continuous(2, 44100, 48000)}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm"}},
        // Only the table rates inside the range: the device need not run
        // the next one up.
        FormatCase{"UpperBetweenEntriesStaysInside", false, 1, {Continuous(2, 44100, 50000)}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm"}},
        FormatCase{"FromTheTableStartToBetweenEntries", false, 1, {Continuous(2, 8000, 47000)}, STATUS_SUCCESS,
                   {"1 2/16/16 8000 32000 0x3 pcm", "1 2/16/16 11025 44100 0x3 pcm", "1 2/16/16 16000 64000 0x3 pcm",
                    "1 2/16/16 22050 88200 0x3 pcm", "1 2/16/16 32000 128000 0x3 pcm",
                    "1 2/16/16 44100 176400 0x3 pcm"}},
        FormatCase{"LowerBetweenEntries", false, 1, {Continuous(2, 45000, 96000)}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm", "1 2/16/16 88200 352800 0x3 pcm",
                    "1 2/16/16 96000 384000 0x3 pcm"}},
        FormatCase{"OneTableRate", false, 1, {Continuous(2, 48000, 48000)}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm"}},
        FormatCase{"UpperPastTableTakesAll", false, 1, {Continuous(2, 8000, 192000)}, STATUS_SUCCESS, kAllTableRates},
        // Passed over like any format the driver cannot stream: a device
        // with another usable interface starts.
        FormatCase{"LowerPastTableHoldsNoTableRate", false, 1, {Continuous(2, 100000, 192000)}, STATUS_SUCCESS, {},
                   kSizedFromFormats,
                   "interface 1 alternate 1: FORMAT_TYPE range 100000..192000 Hz holds no rate the driver offers; the "
                   "range is skipped"},
        FormatCase{"CaptureRangeHoldingNoneSaysSoOnce", true, 1, {Continuous(2, 100000, 192000)}, STATUS_SUCCESS,
                   {}, kSizedFromFormats,
                   "interface 1 alternate 1: FORMAT_TYPE range 100000..192000 Hz holds no rate the driver offers; the "
                   "range is skipped"},
        FormatCase{"ReversedBounds", false, 1, {Continuous(2, 48000, 44100)}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm"}},
        FormatCase{"ReversedBetweenEntries", false, 1, {Continuous(2, 50000, 44100)}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm"}},
        FormatCase{"ZeroToZeroHoldsNoTableRate", false, 1, {Continuous(2, 0, 0)}, STATUS_SUCCESS, {},
                   kSizedFromFormats,
                   "interface 1 alternate 1: FORMAT_TYPE range 0..0 Hz holds no rate the driver offers; the range is "
                   "skipped"},
        FormatCase{"BetweenTwoTableRatesHoldsNone", false, 1, {Continuous(2, 44000, 44050)}, STATUS_SUCCESS, {},
                   kSizedFromFormats,
                   "interface 1 alternate 1: FORMAT_TYPE range 44000..44050 Hz holds no rate the driver offers; the "
                   "range is skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

// Capture offers each rate twice, first with mask 0x3 and then with 0x0. Rate 0 is dropped.
// Four-byte subframes with 24 bits give 24 valid bits in a 32-bit container, so 96000 × 2 × 4 =
// 768000 bytes per second. Type III with tag 0x2001 gives two subformats per rate, rate-major;
// another tag gives none; type II fails the start.
INSTANTIATE_TEST_SUITE_P(
    Discrete, FormatTest,
    ::testing::Values(
        FormatCase{"StereoCaptureThreeRates", true, 1, {Discrete(2, 2, 16, {8000, 16000, 48000})}, STATUS_SUCCESS,
                   {"1 2/16/16 8000 32000 0x3 pcm", "1 2/16/16 16000 64000 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm",
                    "1 2/16/16 8000 32000 0x0 pcm", "1 2/16/16 16000 64000 0x0 pcm",
                    "1 2/16/16 48000 192000 0x0 pcm"}},
        FormatCase{"RateZeroSkipped", false, 1, {Discrete(2, 2, 16, {0, 48000})}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm"}},
        FormatCase{"ValidBitsBelowContainer", false, 1, {Discrete(2, 4, 24, {96000})}, STATUS_SUCCESS,
                   {"1 2/24/32 96000 768000 0x3 pcm"}},
        FormatCase{"TypeThreeIec61937", false, 0x2001, {FormatType(3, 2, 2, 16, 2, {48000, 44100})}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 ac3", "1 2/16/16 48000 192000 0x3 wmapro",
                    "1 2/16/16 44100 176400 0x3 ac3", "1 2/16/16 44100 176400 0x3 wmapro"}},
        FormatCase{"TypeThreeOtherTag", false, 0x1000, {FormatType(3, 2, 2, 16, 1, {48000})}, STATUS_SUCCESS, {}},
        FormatCase{"TypeTwoFails", false, 1, {FormatType(2, 2, 2, 16, 1, {48000})}, STATUS_INVALID_PARAMETER, {},
                   kSizedFromFormats,
                   "interface 1, entity 0, subtype 2: bFormatType must be I or III; the device is not started"}),
    [](const auto& info) { return std::string(info.param.name); });

// Render masks come from the channel count: 1 → 0x4, 2 → 0x3, 4 → 0x33, 6 → 0x3F, 8 → 0x63F, and 0
// otherwise. Capture gives 0x4 only for mono; the listed capture entries otherwise carry 0.
INSTANTIATE_TEST_SUITE_P(
    Masks, FormatTest,
    ::testing::Values(
        FormatCase{"Render",
                   false,
                   1,
                   {Discrete(1, 2, 16, {48000}), Discrete(3, 2, 16, {48000}), Discrete(4, 2, 16, {48000}),
                    Discrete(5, 2, 16, {48000}), Discrete(6, 2, 16, {48000}), Discrete(7, 2, 16, {48000}),
                    Discrete(8, 2, 16, {48000})},
                   STATUS_SUCCESS,
                   {"1 1/16/16 48000 96000 0x4 pcm", "1 3/16/16 48000 288000 0x0 pcm",
                    "1 4/16/16 48000 384000 0x33 pcm", "1 5/16/16 48000 480000 0x0 pcm",
                    "1 6/16/16 48000 576000 0x3f pcm", "1 7/16/16 48000 672000 0x0 pcm",
                    "1 8/16/16 48000 768000 0x63f pcm"}},
        FormatCase{"Capture",
                   true,
                   1,
                   {Discrete(1, 2, 16, {48000}), Discrete(3, 2, 16, {48000}), Discrete(4, 2, 16, {48000}),
                    Discrete(6, 2, 16, {48000})},
                   STATUS_SUCCESS,
                   {"1 1/16/16 48000 96000 0x4 pcm", "1 1/16/16 48000 96000 0x0 pcm", "1 3/16/16 48000 288000 0x0 pcm",
                    "1 3/16/16 48000 288000 0x0 pcm", "1 4/16/16 48000 384000 0x0 pcm",
                    "1 6/16/16 48000 576000 0x0 pcm"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nine and ten channels are kept with mask 0. Zero channels, subframe 0 or 5, zero bits, or 17
// bits in a 2-byte subframe give no format, which refuses the device.
INSTANTIATE_TEST_SUITE_P(
    Unusable, FormatTest,
    ::testing::Values(// Kept without a layout: the data path passes them through unprocessed.
                      FormatCase{"NineAndTenChannelsKept",
                                 false,
                                 1,
                                 {Discrete(9, 2, 16, {48000}), Discrete(10, 2, 16, {48000}), Discrete(2, 2, 16, {48000})},
                                 STATUS_SUCCESS,
                                 {"1 9/16/16 48000 864000 0x0 pcm", "1 10/16/16 48000 960000 0x0 pcm",
                                  "1 2/16/16 48000 192000 0x3 pcm"}},
                      FormatCase{"ZeroChannels", false, 1, {Discrete(0, 2, 16, {48000})}, STATUS_SUCCESS, {}},
                      FormatCase{"SubframeZero", false, 1, {Discrete(2, 0, 16, {48000})}, STATUS_SUCCESS, {}},
                      FormatCase{"SubframeFive", false, 1, {Discrete(2, 5, 16, {48000})}, STATUS_SUCCESS, {}},
                      FormatCase{"BitsZero", false, 1, {Discrete(2, 2, 0, {48000})}, STATUS_SUCCESS, {}},
                      FormatCase{"BitsAboveContainer", false, 1, {Discrete(2, 2, 17, {48000})}, STATUS_SUCCESS, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Packets are sized from the rate: the largest, ceil(rate / 1000) sample
// frames at full speed, must fit the data endpoint's payload (bits 0-10 of
// wMaxPacketSize times 1 + bits 11-12), the device's packets to a capture
// stream as a render stream's to the device.
INSTANTIATE_TEST_SUITE_P(
    EndpointSize, FormatTest,
    ::testing::Values(
        FormatCase{"MaxPacketZero", false, 1, {Discrete(2, 2, 16, {48000})}, STATUS_SUCCESS, {}, 0,
                   "interface 1 alternate 1: 48000 Hz needs packets of 192 bytes, the data endpoint carries 0; the "
                   "format is skipped"},
        FormatCase{"MaxPacketEight", false, 1, {Discrete(2, 2, 16, {48000, 44100})}, STATUS_SUCCESS, {}, 8,
                   "interface 1 alternate 1: 44100 Hz needs packets of 180 bytes, the data endpoint carries 8; the "
                   "format is skipped"},
        FormatCase{"Exactly192For48kStereo16", false, 1, {Discrete(2, 2, 16, {48000})}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm"}, 192},
        FormatCase{"Exactly180For44k1Stereo16", false, 1, {Discrete(2, 2, 16, {44100})}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm"}, 180},
        FormatCase{"OneShortFor44k1Stereo16", false, 1, {Discrete(2, 2, 16, {44100})}, STATUS_SUCCESS, {}, 179},
        FormatCase{"Exactly576For96kStereo24", false, 1, {Discrete(2, 3, 24, {96000})}, STATUS_SUCCESS,
                   {"1 2/24/24 96000 576000 0x3 pcm"}, 576},
        FormatCase{"OnlyTheRatesThatFit", false, 1, {Discrete(2, 2, 16, {96000, 48000, 88200})}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm"}, 192},
        FormatCase{"HighBandwidthBitsCounted", false, 1, {Discrete(2, 3, 24, {96000})}, STATUS_SUCCESS,
                   {"1 2/24/24 96000 576000 0x3 pcm"}, (2 << 11) | 192},
        FormatCase{"RangeRatesThatFit", false, 1, {Continuous(2, 44100, 96000)}, STATUS_SUCCESS,
                   {"1 2/16/16 44100 176400 0x3 pcm", "1 2/16/16 48000 192000 0x3 pcm"}, 192},
        FormatCase{"HighestThreeByteRate", false, 1, {Discrete(2, 2, 16, {16777215, 48000})}, STATUS_SUCCESS,
                   {"1 2/16/16 48000 192000 0x3 pcm"}, (3 << 11) | 0x7FF,
                   "interface 1 alternate 1: 16777215 Hz needs packets of 67112 bytes, the data endpoint carries "
                   "8188; the format is skipped"},
        FormatCase{"CaptureEndpointOfEightBytes", true, 1, {Discrete(1, 2, 16, {48000})}, STATUS_SUCCESS, {}, 8,
                   "interface 1 alternate 1: 48000 Hz needs packets of 96 bytes, the data endpoint carries 8; the "
                   "format is skipped"},
        FormatCase{"CaptureOnlyTheRatesThatFit", true, 1, {Discrete(1, 2, 16, {96000, 48000, 44100})},
                   STATUS_SUCCESS,
                   {"1 1/16/16 48000 96000 0x4 pcm", "1 1/16/16 44100 88200 0x4 pcm", "1 1/16/16 48000 96000 0x0 pcm",
                    "1 1/16/16 44100 88200 0x0 pcm"},
                   96, "interface 1 alternate 1: 96000 Hz needs packets of 192 bytes, the data endpoint carries 96; the "
                       "format is skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

// The continuous table must be strictly increasing. The checks on its first two and last entries,
// plus the sum 365375 (8000 + 11025 + … + 96000), pin all nine rates.
TEST(Uac1FormatTables, PinnedEntries) {
    ULONG sum = 0;
    for (ULONG i = 0; i < UAC1_CONTINUOUS_RATE_COUNT; ++i) {
        sum += UAC1_CONTINUOUS_RATES[i];
        if (i > 0) {
            EXPECT_LT(UAC1_CONTINUOUS_RATES[i - 1], UAC1_CONTINUOUS_RATES[i]);
        }
    }
    EXPECT_EQ(UAC1_CONTINUOUS_RATES[0], 8000u);
    EXPECT_EQ(UAC1_CONTINUOUS_RATES[1], 11025u);
    EXPECT_EQ(UAC1_CONTINUOUS_RATES[UAC1_CONTINUOUS_RATE_COUNT - 1], 96000u);
    EXPECT_EQ(sum, 365375u);
    // The mask tables are summed over channel counts 0..8. The two sums must equal the listed
    // non-zero masks, so a change to any entry shows up.
    ULONG render = 0, capture = 0;
    for (ULONG c = 0; c <= 8; ++c) {
        render += UAC1_RENDER_CHANNEL_MASKS[c];
        capture += UAC1_CAPTURE_CHANNEL_MASKS[c];
    }
    EXPECT_EQ(UAC1_RENDER_CHANNEL_MASKS[6], 0x3Fu);
    EXPECT_EQ(UAC1_RENDER_CHANNEL_MASKS[8], 0x63Fu);
    EXPECT_EQ(render, 0x4u + 0x3 + 0x33 + 0x3F + 0x63F);
    EXPECT_EQ(capture, 0x4u + 0x3);
}

// ---- interfaces and refusals ------------------------------------------------------------

class StreamingTest : public ModelTest {};

// Two alternates share interface 1: 16 bits in 2-byte subframes and 24 bits in 3-byte subframes.
// Endpoint size 288 fits 48 × 2 × 3. Both alternates feed one engine, and an entry's first field
// tells them apart.
TEST_F(StreamingTest, AlternateSettingsShareOneEngine) {
    ConfigBuilder c;
    AudioControl(c, {1}).Uac1InputTerminal(1, 0x0101, 2, 0x0003).Uac1OutputTerminal(2, 0x0301, 1);
    c.Interface(1, 0, 1, 2, 0);
    for (UCHAR alt = 1; alt <= 2; ++alt)
        c.Interface(1, alt, 1, 2, 0)
            .Uac1AsGeneral(1, 1, 1)
            .Uac1FormatTypeI(2, alt == 1 ? 2 : 3, alt == 1 ? 16 : 24, {48000})
            .AudioEndpoint(0x01, 0x09, 288, 1)
            .Uac1IsoEndpoint(1);
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(Model()->GetStreamEngineCount(), 1u);
    std::vector<std::string> offered;
    for (const CYCLIC_FORMAT_ENTRY& e : View(0)->FormatEntries()) offered.push_back(FormatText(e));
    EXPECT_EQ(offered, (std::vector<std::string>{"1 2/16/16 48000 192000 0x3 pcm", "2 2/24/24 48000 288000 0x3 pcm"}));
}

struct RefusalCase {
    const char* name;
    std::function<void(Bytes*)> edit;  // of the StreamingDevice bytes
    NTSTATUS status;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class StreamingRefusalTest : public ModelTest, public ::testing::WithParamInterface<RefusalCase> {};

// The baseline device is valid. Each case edits only its bytes before plugging.
TEST_P(StreamingRefusalTest, FailsTheStart) {
    Bytes config = StreamingDevice(false, 1, {Discrete(2, 2, 16, {48000})});
    GetParam().edit(&config);
    Plug(MakeSet(config));
    EXPECT_EQ(InitAdapter(), GetParam().status);
}

// Byte 3 of the AS_GENERAL (bTerminalLink) set to id.
void LinkTo(Bytes* b, UCHAR id) { (*b)[FindClassSpecific(*b, UAC_AS_GENERAL, 1) + 3] = id; }

// Three edits, each expected to refuse the start: the terminal link points at missing entity 9;
// AS_GENERAL and FORMAT_TYPE swap places; or the first streaming interface's bInterfaceProtocol
// (byte 7) becomes 0x20.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamingRefusalTest,
    ::testing::Values(
        RefusalCase{"LinkNamesNoEntity", [](Bytes* b) { LinkTo(b, 9); }, STATUS_UNSUCCESSFUL},
        RefusalCase{"FormatBeforeGeneral",
                    [](Bytes* b) {
                        // AS_GENERAL and FORMAT_TYPE change places.
                        const size_t general = FindClassSpecific(*b, UAC_AS_GENERAL, 1);
                        // AS_GENERAL is 7 bytes and the one-rate FORMAT_TYPE after it is 11 bytes,
                        // 18 in all. Both are cut out and put back in reverse order around the
                        // unchanged head and tail.
                        Bytes head(b->begin(), b->begin() + general);
                        Bytes g(b->begin() + general, b->begin() + general + 7);
                        Bytes f(b->begin() + general + 7, b->begin() + general + 7 + 11);
                        Bytes tail(b->begin() + general + 18, b->end());
                        head.insert(head.end(), f.begin(), f.end());
                        head.insert(head.end(), g.begin(), g.end());
                        head.insert(head.end(), tail.begin(), tail.end());
                        *b = head;
                    },
                    STATUS_INVALID_PARAMETER},
        RefusalCase{"FirstInterfaceProtocolNotUac1",
                    [](Bytes* b) {
                        (*b)[FindDescriptor(*b, [](const uint8_t* d) { return d[1] == 4 && d[6] == 2; }) + 7] = 0x20;
                    },
                    STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole start with the built-in model and miniports: a render
// interface whose endpoint carries none of its formats is left without
// formats and says so; with no other interface the device does not start.
struct StartCase {
    const char* name;
    // wMaxPacketSize of the render data endpoint.
    int maxPacket;
    // Whether the full start succeeds.
    bool starts;
};

std::ostream& operator<<(std::ostream& out, const StartCase& c) { return out << c.name; }

class StartWithEndpointTest : public ModelTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartWithEndpointTest, StartsOnlyWithAFormat) {
    // Copies the factory table and points the UAC1 model slot at CreateUac1Hal. The old scope is
    // dropped before the new one is made, so two scopes are never alive together.
    DRIVER_FACTORIES table = *GetDriverFactories();
    table.Models[FAMILY_MODEL_UAC1] = CreateUac1Hal;
    m_Factories.reset();
    m_Factories = std::make_unique<ScopedDriverFactories>(table);
    Plug(MakeSet(StreamingDevice(false, 1, {Discrete(2, 2, 16, {48000})}, GetParam().maxPacket)));
    sim::ClearDebugOutput();
    // A full start through the harness, not InitAdapter, so the driver's own start messages are
    // logged.
    const NTSTATUS status = Port().harness().StartDevice();
    EXPECT_EQ(NT_SUCCESS(status), GetParam().starts) << std::hex << status;
    const std::vector<std::string> log = sim::DebugLog();
    const bool skipped = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("the format is skipped") != std::string::npos;
    });
    // Stereo 16-bit at 48000 needs 192 bytes. An 8-byte endpoint therefore logs a skip and the
    // start fails; with 192 there is no skip.
    EXPECT_EQ(skipped, !GetParam().starts) << ::testing::PrintToString(log);
    const bool none = std::find(log.begin(), log.end(),
                                "start: no streaming interface has a usable format; the device is not started") !=
                      log.end();
    EXPECT_EQ(none, !GetParam().starts) << ::testing::PrintToString(log);
    // Only a started device is removed.
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(Port().harness().RemoveDevice(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StartWithEndpointTest,
                         ::testing::Values(StartCase{"EndpointCarriesTheFormat", 192, true},
                                           StartCase{"EndpointOfEightBytes", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A render setting with an implicit feedback IN endpoint beside its OUT
// data endpoint: the formats are sized against the OUT endpoint, whichever
// the setting lists first.
class EndpointOrderTest : public ModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndpointOrderTest, RenderFormatsAreSizedAgainstTheOutEndpoint) {
    const bool inFirst = GetParam();
    ConfigBuilder c;
    AudioControl(c, {1}).Uac1InputTerminal(1, 0x0101, 2, 0x0003).Uac1OutputTerminal(2, 0x0301, 1);
    // At 48000 and 44100 the packets need 192 and 180 bytes. Both fit the 192-byte OUT endpoint,
    // and neither would fit the 8-byte IN endpoint.
    c.Interface(1, 0, 1, 2, 0).Interface(1, 1, 1, 2, 0).Uac1AsGeneral(1, 1, 1).Uac1FormatTypeI(2, 2, 16, {48000, 44100});
    // Isochronous, asynchronous; the IN one an implicit feedback data endpoint.
    auto in = [&c] { c.AudioEndpoint(0x81, 0x25, 8, 1).Uac1IsoEndpoint(0); };
    auto out = [&c] { c.AudioEndpoint(0x01, 0x05, 192, 1).Uac1IsoEndpoint(1); };
    // The parameter places the IN endpoint before or after the OUT endpoint. The expected formats
    // are the same either way.
    if (inFirst) in();
    out();
    if (!inFirst) in();
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    std::vector<std::string> offered;
    for (const CYCLIC_FORMAT_ENTRY& e : View(0)->FormatEntries()) offered.push_back(FormatText(e));
    EXPECT_EQ(offered, (std::vector<std::string>{"1 2/16/16 48000 192000 0x3 pcm", "1 2/16/16 44100 176400 0x3 pcm"}));
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointOrderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InFirst" : "OutFirst"; });

// AS_GENERAL of interface 1 links to mixer 3, not a terminal, and the start is refused with
// STATUS_INVALID_PARAMETER.
TEST_F(StreamingTest, GeneralNamingAMixerFails) {
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1MixerUnit(3, {1}, 2, 0x0003, {0x00})
        .Uac1OutputTerminal(2, 0x0301, 3);
    Streaming(c, 1, 3, false);
    Plug(MakeSet(c.Build()));
    EXPECT_EQ(InitAdapter(), STATUS_INVALID_PARAMETER);
}

TEST_F(StreamingTest, LaterInterfacesMayHaveAnyProtocol) {
    Bytes config = LoadFixture("headset").configuration;
    // bInterfaceProtocol (byte 7) of interface 2, alternate 1 becomes 0x10. Both engines are still
    // built, so this byte is not checked on that interface.
    config[FindDescriptor(config, [](const uint8_t* d) { return d[1] == 4 && d[2] == 2 && d[3] == 1; }) + 7] = 0x10;
    Plug(MakeSet(config));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Model()->GetStreamEngineCount(), 2u);
}

// ---- terminal-type pass ---------------------------------------------------------------------

// OT 6 (the device lists headphones and speaker) <- FU 5 [mute, volume]
// <- mixer 4 {FU 3 <- IT 1 USB streaming, IT 2 microphone}: only FU 5's
// nodes follow the selected output type; FU 3 lies behind the mixer.
TEST_F(StreamingTest, OnlyTheSingleSourceChainFollowsTheOutputType) {
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1InputTerminal(2, 0x0201, 1, 0)
        .Uac1FeatureUnit(3, 1, 1, {0x03, 0x00, 0x00})
        .Uac1MixerUnit(4, {3, 2}, 2, 0x0003, {0x00})
        .Uac1FeatureUnit(5, 4, 1, {0x03, 0x00, 0x00})
        .Uac1OutputTerminal(6, 0x0302, 5);
    Streaming(c, 1, 1, false);
    Plug(MakeSet(c.Build()));
    // The fake model reports headphones and speaker as the types OT 6 can take.
    Device().model().SetTerminalTypes(6, {0x0302, 0x0301});
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    ITerminalTypeUnit* selector = TerminalTypeOf(6);
    ASSERT_NE(selector, nullptr);
    ULONG current = 0;
    ASSERT_EQ(selector->GetType(&current), STATUS_SUCCESS);

    // Cleared so that only requests caused by the type change are counted.
    Device().ClearRequestLog();
    // Picks the type other than the current one, so SelectType always makes a change.
    ASSERT_EQ(selector->SelectType(current == ENDPOINT_HP ? ENDPOINT_SPK : ENDPOINT_HP), STATUS_SUCCESS);
    std::map<int, int> setsByEntity;
    for (const simusb::ControlLogEntry& e : Device().RequestLog())
        if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01) ++setsByEntity[e.setup.wIndex >> 8];
    EXPECT_GT(setsByEntity[5], 0);
    // FU 5 must receive requests while FU 3, behind the mixer, receives none.
    EXPECT_EQ(setsByEntity.count(3), 0u);
    // The type change re-registered the render engine's subdevice.
    EXPECT_EQ(uac1fakes::StreamLog(), (std::vector<std::string>{"remove:1", "name:1:" +
                                                                std::string(current == ENDPOINT_HP ? "SPK" : "HP") +
                                                                "Out00", "install:1"}));
}

}  // namespace
}  // namespace uac1test
