/*
 * Tests the simulated device's isochronous audio streaming. Feedback encodings are checked against
 * fixed wire bytes, in both USB widths and per packet interval. A closed-loop host decodes that
 * feedback and sizes its packets from it, and this must hold a drifting sink's FIFO near target
 * for three simulated minutes. The source cases check packet sizes on its own clock, ramp samples
 * and which subframe sizes start streaming. The sink case checks that every recorded sample
 * arrives in order and that packets with scripted errors are lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/usb/sim_device.h"

namespace {

using simusb::Bytes;
using simusb::SimDevice;

// A rate, the speed, and the exact little-endian bytes EncodeFeedback must write: 3 at full speed,
// 4 at high speed.
struct FeedbackCase {
    const char* name;
    double rate;
    bool highSpeed;
    Bytes wire;
};

class FeedbackEncodingTest : public ::testing::TestWithParam<FeedbackCase> {};

// 10.14 samples per frame (full speed) and 16.16 samples per microframe
// (high speed), and the rate a host decodes from them (value x packets per
// second / 2^16, full-speed values shifted left by 2) lies within 0.1 Hz.
TEST_P(FeedbackEncodingTest, EncodesPerUsb2) {
    const FeedbackCase& c = GetParam();
    uint8_t out[4] = {0, 0, 0, 0};
    const ULONG n = simusb::EncodeFeedback(c.rate, c.highSpeed, out);
    ASSERT_EQ(n, c.wire.size());
    EXPECT_EQ(Bytes(out, out + n), c.wire);
    ULONG value = 0;
    for (ULONG i = 0; i < n; ++i) value |= (ULONG)out[i] << (8 * i);
    // Shifting the full-speed value left by 2 aligns 10.14 with 16.16, so one formula decodes
    // both.
    const double decoded = c.highSpeed ? value * 8000.0 / 65536.0 : (value << 2) * 1000.0 / 65536.0;
    EXPECT_NEAR(decoded, c.rate, 0.1);
}

// Full48k is 48 x 2^14 = 0xC0000. Full48kPlus100ppm is 48.0048 x 16384 = 786510.64, written as
// 0x0C004F = 786511, so the value is rounded to nearest rather than cut. High44k1 is 5.5125 x
// 65536 = 361267.2, giving 0x058333.
INSTANTIATE_TEST_SUITE_P(
    Feedback, FeedbackEncodingTest,
    ::testing::Values(FeedbackCase{"Full48k", 48000, false, {0x00, 0x00, 0x0C}},
                      FeedbackCase{"Full44k1", 44100, false, {0x66, 0x06, 0x0B}},
                      FeedbackCase{"Full96k", 96000, false, {0x00, 0x00, 0x18}},
                      FeedbackCase{"Full48kPlus100ppm", 48004.8, false, {0x4F, 0x00, 0x0C}},
                      FeedbackCase{"High48k", 48000, true, {0x00, 0x00, 0x06, 0x00}},
                      FeedbackCase{"High44k1", 44100, true, {0x33, 0x83, 0x05, 0x00}},
                      FeedbackCase{"High192k", 192000, true, {0x00, 0x00, 0x18, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// The other speed's width: 10.14 per 1 ms frame in 3 bytes at high speed,
// 16.16 per 1 ms frame at full speed, cut to the 3 bytes a full-speed
// host reads.
TEST(FeedbackEncodingTest, OtherWidthEncodesPerMillisecond) {
    struct Case {
        double rate;
        bool highSpeed;
        ULONG capacity;
        Bytes wire;
    };
    // At high speed 48000 gives the same 00 00 0C as the full-speed width. At full speed 48 x
    // 65536 = 0x300000, and capacity 3 drops the top byte; 44100 gives 44.1 x 65536 = 2890137.6,
    // rounded to 0x2C199A. out is pre-filled with 0xEE, and only the n reported bytes are
    // compared.
    for (const Case& c : {Case{48000, true, 4, {0x00, 0x00, 0x0C}}, Case{44100, true, 4, {0x66, 0x06, 0x0B}},
                          Case{48000, false, 4, {0x00, 0x00, 0x30, 0x00}}, Case{48000, false, 3, {0x00, 0x00, 0x30}},
                          Case{44100, false, 3, {0x9A, 0x19, 0x2C}}}) {
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const ULONG n = simusb::EncodeOtherWidthFeedback(c.rate, c.highSpeed, out, c.capacity);
        EXPECT_EQ(Bytes(out, out + n), c.wire) << c.rate << (c.highSpeed ? " high" : " full") << " " << c.capacity;
    }
}

// Per packet interval of the data endpoint at high speed: 16.16 samples
// per 125 us x 2^(bInterval-1); 0 or 125 us is the microframe, and full
// speed stays per 1 ms frame.
TEST(FeedbackEncodingTest, PerPacketIntervalScalesTheMicroframeValue) {
    struct Case {
        double rate;
        bool highSpeed;
        ULONG intervalUs;
        Bytes wire;
    };
    // 250 us is two microframes: 12 x 65536 = 0xC0000. 1000 us gives 48 samples = 0x300000. 44100
    // at 500 us gives 22.05 x 65536 = 1445068.8, rounded to 0x160CCD.
    for (const Case& c : {Case{48000, true, 0, {0x00, 0x00, 0x06, 0x00}}, Case{48000, true, 125, {0x00, 0x00, 0x06, 0x00}},
                          Case{48000, true, 250, {0x00, 0x00, 0x0C, 0x00}}, Case{48000, true, 1000, {0x00, 0x00, 0x30, 0x00}},
                          Case{44100, true, 500, {0xCD, 0x0C, 0x16, 0x00}}, Case{48000, false, 1000, {0x00, 0x00, 0x0C}}}) {
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const ULONG n = simusb::EncodeFeedback(c.rate, c.highSpeed, out, c.intervalUs);
        EXPECT_EQ(Bytes(out, out + n), c.wire) << c.rate << " " << c.intervalUs;
    }
}

// Selects configuration 1 with a device-recipient request, then the alternate setting through an
// interface-recipient request carrying alt in wValue and the interface in wIndex; both results are
// ignored.
void Configure(SimDevice& d, UCHAR interfaceNumber, UCHAR alt) {
    uint8_t none = 0;
    d.HandleControlTransfer({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, &none, 0);
    d.HandleControlTransfer({0x01, USB_REQUEST_SET_INTERFACE, alt, interfaceNumber, 0}, &none, 0);
}

struct DriftCase {
    const char* name;
    bool uac2;       // built-in 2.0 device (high speed, 8 bytes/frame) or 1.0 headset
    ULONG rate;      // UAC 1.0: endpoint rate; UAC 2.0: clock rate
    double ppm;      // device clock drift
};

class SinkUnderFeedbackTest : public ::testing::TestWithParam<DriftCase> {};

// A host that sizes its packets from the latest feedback, reading it once
// per 10 ms transfer as the asynchronous render stream does, keeps the
// device FIFO near its target for three simulated minutes of a drifting
// device clock: no underrun, no overrun, bounded error after settling.
TEST_P(SinkUnderFeedbackTest, FifoStaysBounded) {
    // The 2.0 clock rate is set before configuring, with a 4-byte little-endian SET_CUR on control
    // 1 of entity 10 (wIndex 0x0A00). The 1.0 headset gets a 3-byte SET_CUR on endpoint 0x01 after
    // its setting is selected.
    const DriftCase& c = GetParam();
    SimDevice d(c.uac2 ? simusb::BuildUac2AsyncDevice() : simusb::BuildUac1Headset());
    Bytes scratch(64);
    if (c.uac2) {
        uint8_t r[4] = {(uint8_t)c.rate, (uint8_t)(c.rate >> 8), (uint8_t)(c.rate >> 16), 0};
        d.HandleControlTransfer({0x21, 0x01, 0x0100, 0x0A00, 4}, r, 4);
    }
    Configure(d, 1, 1);
    if (!c.uac2) {
        uint8_t r[3] = {(uint8_t)c.rate, (uint8_t)(c.rate >> 8), (uint8_t)(c.rate >> 16)};
        d.HandleControlTransfer({0x22, 0x01, 0x0100, 0x0001, 3}, r, 3);
    }
    simusb::AudioSink* sink = d.Sink(0x01);
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(sink->rate(), c.rate);
    sink->SetDriftPpm(c.ppm);
    sink->SetRecording(false);
    const ULONG frameBytes = c.uac2 ? 8 : 4;
    const ULONG packetsPerSecond = c.uac2 ? 8000 : 1000;
    // Ten milliseconds of packets: 10 at full speed, 80 at high speed.
    const ULONG packetsPerTransfer = packetsPerSecond / 100;
    Bytes packet(4096);

    double hostRate = c.rate;
    double remainder = 0;
    int64_t worst = 0;
    const ULONG seconds = 180;
    for (ULONG t = 0; t < seconds * 100; ++t) {
        uint8_t fb[4] = {0, 0, 0, 0};
        if (c.uac2) {
            const simusb::IsoPacketResult r = d.ProduceIsoIn(0x81, fb, 4);
            ASSERT_EQ(r.bytes, 4u);
            // The 4-byte feedback is 16.16 samples per microframe, so value x 8000 / 65536 gives
            // Hz.
            hostRate = (fb[0] | fb[1] << 8 | fb[2] << 16 | (ULONG)fb[3] << 24) * 8000.0 / 65536.0;
        } else {
            hostRate = sink->FeedbackRateHz();  // the 1.0 headset has no feedback endpoint
        }
        for (ULONG p = 0; p < packetsPerTransfer; ++p) {
            // Carries the fraction between packets: at 44100 Hz full speed each packet adds 44.1,
            // so ten packets carry 441 frames, nine of 44 and one of 45.
            remainder += hostRate / packetsPerSecond;
            const ULONG frames = (ULONG)remainder;
            remainder -= frames;
            ASSERT_EQ(d.ConsumeIsoOut(0x01, packet.data(), frames * frameBytes).status,
                      USBD_STATUS_SUCCESS);
        }
        // The first 200 transfers (2 s) are left out as settling time.
        if (t >= 200) worst = std::max<int64_t>(worst, std::llabs(sink->fill() - sink->target()));
    }
    EXPECT_EQ(sink->underruns(), 0u);
    EXPECT_EQ(sink->overruns(), 0u);
    EXPECT_LE(worst, sink->target() / 2) << "target " << sink->target();
    // For example, 48000 Hz at +300 ppm for 180 s expects 48014.4 x 180 = 8642592 frames, within
    // one FIFO capacity.
    const double expected = c.rate * (1 + c.ppm / 1e6) * seconds;
    EXPECT_NEAR((double)sink->framesReceived(), expected, (double)sink->capacity());
}

INSTANTIATE_TEST_SUITE_P(Feedback, SinkUnderFeedbackTest,
                         ::testing::Values(DriftCase{"Full48kFast", false, 48000, 300},
                                           DriftCase{"Full44k1Slow", false, 44100, -500},
                                           DriftCase{"High192kFast", true, 192000, 200},
                                           DriftCase{"High44k1Slow", true, 44100, -150}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioSource, RampsOnItsOwnClockAfterEmptyStartPackets) {
    SimDevice d(simusb::BuildUac1Headset());
    Configure(d, 2, 1);
    // The 3 little-endian bytes 0x44 0xAC 0x00 are 44100; wIndex 0x0082 sends them to endpoint
    // 0x82.
    uint8_t r[3] = {0x44, 0xAC, 0x00};  // 44100 Hz
    d.HandleControlTransfer({0x22, 0x01, 0x0100, 0x0082, 3}, r, 3);
    simusb::AudioSource* source = d.Source(0x82);
    ASSERT_NE(source, nullptr);
    source->SetEmptyStartPackets(2);
    Bytes packet(98);
    std::vector<ULONG> sizes;
    Bytes all;
    // Mono 16-bit, so res.bytes / 2 is frames; the 98-byte buffer holds up to 49.
    for (int i = 0; i < 12; ++i) {
        const simusb::IsoPacketResult res = d.ProduceIsoIn(0x82, packet.data(), 98);
        ASSERT_EQ(res.status, USBD_STATUS_SUCCESS);
        sizes.push_back(res.bytes / 2);
        all.insert(all.end(), packet.begin(), packet.begin() + res.bytes);
    }
    // The 45-frame packet is the tenth one counting the two empty ones: floor(44.1 x 10) -
    // floor(44.1 x 9) = 441 - 396. The rate clock therefore runs through the empty start packets,
    // while the ramp below still starts at frame 0.
    EXPECT_EQ(sizes, (std::vector<ULONG>{0, 0, 44, 44, 44, 44, 44, 44, 44, 45, 44, 44}));
    const simusb::StreamFormat mono{1, 2, 16};
    for (size_t f = 0; f < all.size() / 2; ++f) {
        const int16_t s = (int16_t)(all[2 * f] | all[2 * f + 1] << 8);
        ASSERT_EQ(s, simusb::RampSample(f, 0, mono)) << "frame " << f;
    }
}

struct SubframeCase {
    const char* name;
    UCHAR subframeSize;  // as a descriptor declares it
    bool streams;
    std::optional<LONG> ramp;  // RampSample of frame 0x1234, channel 8 (0x9234)
};

class SourceSubframeTest : public ::testing::TestWithParam<SubframeCase> {};

// Samples of 1 to 4 bytes go out little-endian, the 16-bit ramp
// left-aligned in them (channel 8 ramps through negative values). Any
// other declared size leaves the source stopped and the buffer untouched.
TEST_P(SourceSubframeTest, StreamsOnlyOneToFourByteSamples) {
    const SubframeCase& c = GetParam();
    // Nine channels, the declared subframe size and 16 valid bits.
    const simusb::StreamFormat format{9, c.subframeSize, 16};
    if (c.ramp) {
        EXPECT_EQ(simusb::RampSample(0x1234, 8, format), *c.ramp);
    }
    simusb::AudioSource source;
    source.Start(48000, format, 1000);
    EXPECT_EQ(source.running(), c.streams);
    // The byte past the space offered to Packet is a guard that must stay 0xEE; 9 channels x 4
    // bytes x 48 frames is room for the largest accepted size.
    Bytes packet(9 * 4 * 48 + 1, 0xEE);
    const ULONG bytes = source.Packet(packet.data(), (ULONG)packet.size() - 1);
    if (!c.streams) {
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(packet, Bytes(packet.size(), 0xEE));
        return;
    }
    const ULONG size = c.subframeSize;
    ASSERT_EQ(bytes, 48 * 9 * size);
    EXPECT_EQ(packet[bytes], 0xEE);
    for (ULONG f = 0; f < 48; ++f) {
        for (ULONG ch = 0; ch < 9; ++ch) {
            const uint8_t* p = packet.data() + (f * 9 + ch) * size;
            int64_t value = 0;
            for (ULONG i = 0; i < size; ++i) value |= (int64_t)p[i] << (8 * i);
            // If the top byte's high bit is set, the value is made negative by subtracting 2^(8 x
            // size).
            if (p[size - 1] & 0x80) value -= (int64_t)1 << (8 * size);  // sign
            // The ramp of channel ch at frame f is the 16-bit value f + ch x 0x1000, read as
            // signed.
            const int64_t ramp = (int16_t)(uint16_t)(f + ch * 0x1000);
            // One-byte samples keep the ramp's high byte (an arithmetic shift right by 8). Larger
            // sizes left-align it: x256 for 3 bytes, x65536 for 4.
            const int64_t expected = size == 1 ? ramp >> 8 : ramp * ((int64_t)1 << (8 * size - 16));
            ASSERT_EQ(value, expected) << "frame " << f << " channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Source, SourceSubframeTest,
    ::testing::Values(SubframeCase{"Zero", 0, false, std::nullopt},
                      SubframeCase{"One", 1, true, (LONG)0xFFFFFF92},
                      SubframeCase{"Two", 2, true, (LONG)0xFFFF9234},
                      SubframeCase{"Three", 3, true, (LONG)0xFF923400},
                      SubframeCase{"Four", 4, true, (LONG)0x92340000},
                      SubframeCase{"Five", 5, false, (LONG)0x92340000},
                      SubframeCase{"Eight", 8, false, (LONG)0x92340000},
                      SubframeCase{"Max", 255, false, (LONG)0x92340000}),
    [](const auto& info) { return std::string(info.param.name); });

// A microphone whose descriptor declares subframeSize-byte mono samples.
simusb::DescriptorSet Microphone(UCHAR subframeSize) {
    // Keeps the headset set but replaces its configuration with a single input path. Interface 1
    // has a zero-bandwidth setting 0 and a setting 1 whose format declares subframeSize and 16
    // bits at 48000 Hz. Its IN endpoint is 0x82 with 512-byte packets.
    simusb::DescriptorSet set = simusb::BuildUac1Headset();
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(1, 0x0201, 1, 0)
        .Uac1OutputTerminal(2, simusb::UAC_TERMINAL_USB_STREAMING, 1)
        .Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Uac1AsGeneral(2, 1, 0x0001)
        .Uac1FormatTypeI(1, subframeSize, 16, {48000})
        .AudioEndpoint(0x82, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS, 512, 1)
        .Uac1IsoEndpoint(0x01);
    set.configuration = c.Build();
    return set;
}

// Selecting a setting whose samples the device cannot carry does not start
// its endpoint: the host's IN packets are not accessed, nothing is written.
TEST(AudioSource, DeviceDoesNotStreamSubframesOverFourBytes) {
    const struct {
        UCHAR subframeSize;
        USBD_STATUS status;
        ULONG bytes;
    } cases[] = {{4, USBD_STATUS_SUCCESS, 48 * 4}, {8, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 0}};
    for (const auto& c : cases) {
        SimDevice d(Microphone(c.subframeSize));
        Configure(d, 1, 1);
        Bytes packet(513, 0xEE);
        const simusb::IsoPacketResult r = d.ProduceIsoIn(0x82, packet.data(), 512);
        EXPECT_EQ(r.status, c.status) << "subframe " << (int)c.subframeSize;
        EXPECT_EQ(r.bytes, c.bytes) << "subframe " << (int)c.subframeSize;
        // The byte right after the reported length, index 0 when nothing was sent, must still be
        // the 0xEE fill.
        EXPECT_EQ(packet[c.bytes], 0xEE);
    }
}

TEST(AudioSink, RecordsEverySampleInOrderAndScriptedErrorsLoseData) {
    SimDevice d(simusb::BuildUac1Headset());
    Configure(d, 1, 1);
    // Endpoint 0x01's first two packets get these statuses in order; the third, past the script,
    // is expected to succeed.
    d.ScriptPacketStatuses(0x01, {USBD_STATUS_SUCCESS, USBD_STATUS_DATA_OVERRUN});
    Bytes packet(192);
    for (int i = 0; i < 3; ++i) {
        for (size_t k = 0; k < packet.size(); ++k) packet[k] = (uint8_t)(i * 7 + k);
        const simusb::IsoPacketResult r = d.ConsumeIsoOut(0x01, packet.data(), 192);
        EXPECT_EQ(r.status, i == 1 ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS);
    }
    const simusb::AudioSink* sink = d.Sink(0x01);
    // The overrun packet's data is dropped: two of three 192-byte packets give 384 recorded bytes,
    // which are 96 frames.
    EXPECT_EQ(sink->framesReceived(), 96u);
    ASSERT_EQ(sink->recorded().size(), 384u);
    EXPECT_EQ(sink->recorded()[0], 0);
    // The third packet (i = 2) starts with 2 x 7 + 0 = 14, right after the first packet's 192
    // bytes.
    EXPECT_EQ(sink->recorded()[192], 14);  // the third packet follows the first
    // Endpoint 0x02 is not a streaming OUT endpoint, so its packet is not accessed.
    EXPECT_EQ(d.ConsumeIsoOut(0x02, packet.data(), 4).status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
}

}  // namespace
