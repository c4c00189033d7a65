// Streams on the endpoints devices really have, started from descriptor
// files as a user would: asynchronous render endpoints sized exactly to
// the nominal packet, settings with two data endpoints of one direction,
// high-speed feedback at every data interval in either unit, and class 1.0
// microphones with and without the sampling-frequency control.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/usb/descriptor_file.h"
#include "sim/debug.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

using simusb::ConfigBuilder;

const std::string kFixtures = std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/";
// Simulated seconds of the drift runs: one in the suite (a wrong packet or
// a dropped feedback value shows at once), sixty under the label long,
// where a device 500 ppm off drains its buffer many times over.
#ifndef E2E_DRIFT_SECONDS
#define E2E_DRIFT_SECONDS 1.0
#endif
constexpr double kDriftSeconds = E2E_DRIFT_SECONDS;
constexpr UCHAR kAudio = USB_DEVICE_CLASS_AUDIO;
constexpr UCHAR kAs = USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
constexpr UCHAR kV2 = USB_AUDIO_PROTOCOL_2_0;
constexpr UCHAR kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS;
constexpr UCHAR kIsoAdaptive = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE;
constexpr UCHAR kIsoFeedback = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK;
constexpr UCHAR kRenderEndpoint = 0x01, kMicEndpoint = 0x82;

std::string SaveDevice(const std::string& name, const simusb::DescriptorSet& set) {
    const std::string dir = TestDirectory(name);
    EXPECT_TRUE(host::MakeDirectories(dir));
    EXPECT_TRUE(simusb::SaveDescriptorFile(dir + "/device.txt", set));
    return dir + "/device.txt";
}

bool Logged(const std::string& line) {
    const std::vector<std::string> log = sim::DebugLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// A class 2.0 high-speed device with one render interface of 16-bit PCM:
// OUT 0x01 of outBytes a packet at bInterval dataInterval, and its explicit
// feedback IN 0x81 (bInterval 4, once a millisecond).
std::string Uac2RenderDevice(const std::string& name, UCHAR channels, USHORT terminal, USHORT outBytes,
                             UCHAR dataInterval) {
    const ULONG mask = (1u << channels) - 1;
    std::vector<ULONG> featureControls(channels + 1u, 0x0C);
    featureControls[0] = 0x0F;
    ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, kV2)
        .Uac2Header(0x0A)
        .Uac2ClockSource(10, 0x03, 0x07)
        .Uac2InputTerminal(1, simusb::UAC_TERMINAL_USB_STREAMING, 10, channels, mask)
        .Uac2FeatureUnit(2, 1, featureControls)
        .Uac2OutputTerminal(3, terminal, 2, 10)
        .Interface(1, 0, kAudio, kAs, kV2)
        .Interface(1, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(1, 0x05, UAC_FORMAT_TYPE_I, 0x00000001, channels, mask)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(kRenderEndpoint, kIsoAsync, outBytes, dataInterval)
        .Uac2IsoEndpoint()
        .Endpoint(0x81, kIsoFeedback, 4, 4);
    simusb::DeviceFields d;
    d.bcdUSB = 0x0200;
    d.idVendor = simusb::kSimVendorId;
    d.idProduct = 0x7A31;
    simusb::DescriptorSet set;
    set.device = simusb::BuildDeviceDescriptor(d);
    set.configuration = c.Build();
    set.strings[0] = simusb::BuildLanguageIds({0x0409});
    set.speed = simusb::UsbSpeed::High;
    return SaveDevice(name, set);
}

// Plays seconds of a ramp and checks what the device took: every played
// frame once and in order, through packets no larger than the endpoint.
struct PlayResult {
    host::StreamRun run;
    bool exact = false;
    uint64_t underruns = 0, overruns = 0, partial = 0;
};

PlayResult PlayRamp(host::HostSession& session, ULONG rate, USHORT channels, double seconds) {
    PlayResult r;
    const uint64_t frames = (uint64_t)(rate * seconds);
    const std::vector<uint8_t> played = NonSilentRamp(frames, channels);
    r.run = host::Play(session, streamfakes::PcmFormat(channels, rate, 16), played, nullptr);
    const size_t lead = (size_t)r.run.leadFrames * 2 * channels;
    r.exact = NT_SUCCESS(r.run.status) && r.run.signalFrames == frames && r.run.bytes.size() >= lead + played.size() &&
              std::memcmp(r.run.bytes.data() + lead, played.data(), played.size()) == 0;
    auto lock = session.Device().lock();
    const simusb::AudioSink* sink = session.Device().Sink(kRenderEndpoint);
    if (sink != nullptr) {
        r.underruns = sink->underruns();
        r.overruns = sink->overruns();
        r.partial = sink->partialPackets();
    }
    return r;
}

// ---- asynchronous render endpoints of exactly the nominal packet -------------------

struct NominalCase {
    const char* name;
    UCHAR channels;  // 2: the fixture file (48 kHz); 4: headphones at 96 kHz
    double ppm;
};
void PrintTo(const NominalCase& c, std::ostream* os) { *os << c.name; }

class NominalEndpointTest : public E2eTest, public ::testing::WithParamInterface<NominalCase> {};

// The device's feedback may ask for more than the endpoint carries; the
// stream then sends full packets and never a larger one: every played
// frame arrives once and in order, and a device faster than the endpoint
// underruns (the endpoint carries no more), which the sink reports.
TEST_P(NominalEndpointTest, NoPacketExceedsTheEndpointAndNoPlayedFrameIsLost) {
    const NominalCase& c = GetParam();
    const ULONG rate = c.channels == 2 ? 48000 : 96000;
    const std::string file = c.channels == 2 ? kFixtures + "uac2_async_device_nominal_out.txt"
                                             : Uac2RenderDevice("nominal-4ch", 4, simusb::UAC_TERMINAL_HEADPHONES,
                                                                96000 / 8000 * 4 * 2, 1);
    ASSERT_EQ(StartSession(file, "", simusb::UsbSpeed::High), STATUS_SUCCESS) << sim::DebugOutput();
    Session().Device().SetSinkDriftPpm(kRenderEndpoint, c.ppm);
    const PlayResult r = PlayRamp(Session(), rate, c.channels, kDriftSeconds);
    RecordProperty("sink_underruns", std::to_string(r.underruns));
    ASSERT_EQ(r.run.status, STATUS_SUCCESS) << r.run.error;
    EXPECT_EQ(r.run.failedTransfers, 0u);
    EXPECT_EQ(r.run.firstMissingFrame, -1);
    EXPECT_TRUE(r.exact) << "the device received something other than the ramp";
    EXPECT_EQ(r.partial, 0u);
    EXPECT_EQ(r.overruns, 0u);
    // 24 frames a second short of a 4 ms target: underruns within 8 s.
    if (c.ppm <= 0) {
        EXPECT_EQ(r.underruns, 0u);
    } else if (kDriftSeconds >= 10) {
        EXPECT_GT(r.underruns, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, NominalEndpointTest,
                         ::testing::Values(NominalCase{"Stereo48k", 2, 0}, NominalCase{"Stereo48kSlow", 2, -500},
                                           NominalCase{"Stereo48kFast", 2, 500},
                                           NominalCase{"Headphones4ch96k", 4, 0},
                                           NominalCase{"Headphones4ch96kSlow", 4, -500},
                                           NominalCase{"Headphones4ch96kFast", 4, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- feedback at every high-speed data interval, in either unit ------------------

struct FeedbackCase {
    UCHAR dataInterval;
    double ppm;
    bool perPacketInterval;  // the device's unit; else per microframe
};
std::string Name(const FeedbackCase& c) {
    return "Interval" + std::to_string(c.dataInterval) + (c.ppm > 0 ? "Fast" : "Slow") +
           (c.perPacketInterval ? "PerPacketInterval" : "PerMicroframe");
}
void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << Name(c); }

std::vector<FeedbackCase> FeedbackCases() {
    std::vector<FeedbackCase> cases;
    for (UCHAR interval = 1; interval <= 4; ++interval)
        for (double ppm : {500.0, -500.0})
            for (bool perPacket : {false, true}) cases.push_back({interval, ppm, perPacket});
    return cases;
}

class FeedbackIntervalTest : public E2eTest, public ::testing::WithParamInterface<FeedbackCase> {};

// The stream follows the device's clock whatever the data interval and
// the unit its feedback comes in: no value is dropped, and over a minute
// the device's buffer neither runs dry nor overflows (500 ppm of 48 kHz
// empties its 4 ms target in 8 s at a fixed rate, which the long run
// shows).
TEST_P(FeedbackIntervalTest, TheRateFollowsTheDeviceAndNothingIsDropped) {
    const FeedbackCase& c = GetParam();
    const ULONG perSecond = 8000u >> (c.dataInterval - 1);
    const USHORT room = (USHORT)((49000 / perSecond + 2) * 4);
    ASSERT_EQ(StartSession(Uac2RenderDevice("feedback-" + Name(c), 2, simusb::UAC_TERMINAL_SPEAKER, room,
                                            c.dataInterval),
                           "", simusb::UsbSpeed::High),
              STATUS_SUCCESS)
        << sim::DebugOutput();
    Session().Device().SetSinkDriftPpm(kRenderEndpoint, c.ppm);
    Session().Device().SetFeedbackPerPacketInterval(c.perPacketInterval);
    const PlayResult r = PlayRamp(Session(), 48000, 2, kDriftSeconds);
    ASSERT_EQ(r.run.status, STATUS_SUCCESS) << r.run.error;
    EXPECT_EQ(r.run.droppedFeedback, 0u);
    EXPECT_EQ(r.run.failedTransfers, 0u);
    EXPECT_TRUE(r.exact) << "the device received something other than the ramp";
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(HighSpeed, FeedbackIntervalTest, ::testing::ValuesIn(FeedbackCases()),
                         [](const auto& info) { return Name(info.param); });

// ---- class 1.0: two data endpoints of a direction, the rate control ---------------

struct DataEndpoint {
    UCHAR address;
    USHORT bytes;
};

// The built-in headset's layout (stereo 16-bit render, mono 16-bit
// capture at 48 kHz) with the given data endpoints in each streaming
// setting, and the capture endpoints' class-specific bmAttributes.
std::string Uac1Headset(const std::string& name, const std::vector<DataEndpoint>& render,
                        const std::vector<DataEndpoint>& capture, UCHAR captureAttributes = 0x01) {
    ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, simusb::UAC_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1FeatureUnit(2, 1, 1, {0x03, 0, 0})
        .Uac1OutputTerminal(3, 0x0302, 2)
        .Uac1InputTerminal(4, 0x0201, 1, 0x0000)
        .Uac1FeatureUnit(5, 4, 1, {0x03, 0})
        .Uac1OutputTerminal(6, simusb::UAC_TERMINAL_USB_STREAMING, 5)
        .Interface(1, 0, kAudio, kAs, 0)
        .Interface(1, 1, kAudio, kAs, 0)
        .Uac1AsGeneral(1, 1, 0x0001)
        .Uac1FormatTypeI(2, 2, 16, {48000});
    for (const DataEndpoint& e : render) c.AudioEndpoint(e.address, kIsoAdaptive, e.bytes, 1).Uac1IsoEndpoint(0x01);
    c.Interface(2, 0, kAudio, kAs, 0)
        .Interface(2, 1, kAudio, kAs, 0)
        .Uac1AsGeneral(6, 1, 0x0001)
        .Uac1FormatTypeI(1, 2, 16, {48000});
    for (const DataEndpoint& e : capture)
        c.AudioEndpoint(e.address, kIsoAsync, e.bytes, 1).Uac1IsoEndpoint(captureAttributes);
    simusb::DeviceFields d;
    d.idVendor = simusb::kSimVendorId;
    d.idProduct = 0x7A32;
    simusb::DescriptorSet set;
    set.device = simusb::BuildDeviceDescriptor(d);
    set.configuration = c.Build();
    set.strings[0] = simusb::BuildLanguageIds({0x0409});
    set.strings[0x50] = simusb::BuildStringDescriptor(u"generic");
    set.speed = simusb::UsbSpeed::Full;
    return SaveDevice(name, set);
}

// The endpoints the device was asked to set a sampling rate on.
std::vector<UCHAR> RateRequests(simusb::SimDevice& device) {
    std::vector<UCHAR> endpoints;
    for (const simusb::ControlLogEntry& e : device.RequestLog())
        if (e.setup.bmRequestType == 0x22 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100)
            endpoints.push_back((UCHAR)e.setup.wIndex);
    return endpoints;
}

// Records seconds; true when the recording is one unbroken stretch of
// what the endpoint sent.
bool RecordingIsWhatWasSent(host::HostSession& session, UCHAR endpoint, double seconds, std::string* why) {
    session.Device().SetSourceRecording(endpoint, true);
    host::StreamRun run = host::Record(session, seconds, nullptr);
    if (!NT_SUCCESS(run.status)) return *why = run.error, false;
    if (run.recordedFrames != run.askedFrames || run.bytes.empty()) return *why = "frames missing", false;
    std::vector<uint8_t> sent;
    {
        auto lock = session.Device().lock();
        sent = session.Device().Source(endpoint)->recorded();
    }
    const size_t block = run.format.Format.nBlockAlign;
    for (size_t at = 0; at + run.bytes.size() <= sent.size(); at += block)
        if (std::memcmp(sent.data() + at, run.bytes.data(), run.bytes.size()) == 0) return true;
    *why = "the recording is not a contiguous piece of the endpoint's samples";
    return false;
}

struct TwoEndpointCase {
    const char* name;
    bool capture;
    bool smallFirst;
};
void PrintTo(const TwoEndpointCase& c, std::ostream* os) { *os << c.name; }

class TwoDataEndpointsTest : public E2eTest, public ::testing::WithParamInterface<TwoEndpointCase> {};

// The first data endpoint of the direction is the stream's: its size
// admits the formats, the rate request names it and it carries the audio;
// the second is left alone. A small first endpoint leaves the interface
// without formats, whatever follows it.
TEST_P(TwoDataEndpointsTest, TheFirstEndpointAdmitsTakesTheRateAndCarriesTheAudio) {
    const TwoEndpointCase& c = GetParam();
    const UCHAR first = c.capture ? 0x82 : 0x01, second = c.capture ? 0x84 : 0x02;
    const USHORT full = c.capture ? 98 : 196, small = 8;
    const std::vector<DataEndpoint> two = {{first, c.smallFirst ? small : full},
                                           {second, c.smallFirst ? full : small}};
    const std::vector<DataEndpoint> one = {{c.capture ? (UCHAR)0x01 : (UCHAR)0x82, c.capture ? (USHORT)196 : (USHORT)98}};
    const std::string file =
        Uac1Headset(std::string("two-endpoints-") + c.name, c.capture ? one : two, c.capture ? two : one);
    sim::ClearDebugOutput();
    ASSERT_EQ(StartSession(file), STATUS_SUCCESS) << sim::DebugOutput();
    const UCHAR interfaceNumber = c.capture ? 2 : 1;
    const bool noFormats = Logged("interface " + std::to_string(interfaceNumber) +
                                  ": none of its formats can be streamed; the interface gets no wave filter");
    const host::WaveFilter filter = Session().FindWaveFilter(c.capture);
    if (c.smallFirst) {
        EXPECT_TRUE(noFormats) << sim::DebugOutput();
        EXPECT_EQ(filter.port, nullptr);
        return;
    }
    ASSERT_FALSE(noFormats) << sim::DebugOutput();
    ASSERT_NE(filter.port, nullptr);
    Session().Device().ClearRequestLog();
    if (c.capture) {
        std::string why;
        EXPECT_TRUE(RecordingIsWhatWasSent(Session(), first, 1.0, &why)) << why;
    } else {
        const PlayResult r = PlayRamp(Session(), 48000, 2, 1.0);
        ASSERT_EQ(r.run.status, STATUS_SUCCESS) << r.run.error;
        EXPECT_EQ(r.run.endpoint, first);
        EXPECT_TRUE(r.exact);
    }
    EXPECT_THAT(RateRequests(Session().Device()), ::testing::Each(first));
    EXPECT_FALSE(RateRequests(Session().Device()).empty());
}

INSTANTIATE_TEST_SUITE_P(Headset, TwoDataEndpointsTest,
                         ::testing::Values(TwoEndpointCase{"RenderFullFirst", false, false},
                                           TwoEndpointCase{"RenderSmallFirst", false, true},
                                           TwoEndpointCase{"CaptureFullFirst", true, false},
                                           TwoEndpointCase{"CaptureSmallFirst", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A microphone whose endpoint does not declare the sampling-frequency
// control gets no rate request and records; one that declares it and
// refuses the request fails to start, with the driver's line saying why,
// which `record` prints.
TEST_F(E2eTest, MicrophoneWithoutTheRateControlRecordsWithoutARequest) {
    ASSERT_EQ(StartSession(Uac1Headset("mic-without-rate-control", {{0x01, 196}}, {{kMicEndpoint, 98}}, 0x00)),
              STATUS_SUCCESS)
        << sim::DebugOutput();
    Session().Device().ClearRequestLog();
    std::string why;
    EXPECT_TRUE(RecordingIsWhatWasSent(Session(), kMicEndpoint, 1.0, &why)) << why;
    EXPECT_THAT(RateRequests(Session().Device()), ::testing::Not(::testing::Contains(kMicEndpoint)));
}

TEST_F(E2eTest, MicrophoneThatRefusesItsDeclaredRateControlFailsWithTheReason) {
    ASSERT_EQ(StartSession(Uac1Headset("mic-refusing-rate", {{0x01, 196}}, {{kMicEndpoint, 98}})), STATUS_SUCCESS);
    simusb::ControlRule refuse;
    refuse.bmRequestType = 0x22;
    refuse.bRequest = 0x01;
    refuse.wIndex = kMicEndpoint;
    Session().Device().AddControlRule(refuse);
    sim::ClearDebugOutput();
    const std::string line =
        "interface 2 alternate 1: SET_CUR sampling frequency 48000 Hz to endpoint 0x82 failed (status c0000001)";
    host::StreamRun run = host::Record(Session(), 0.2, nullptr);
    EXPECT_FALSE(NT_SUCCESS(run.status));
    EXPECT_TRUE(Logged(line)) << sim::DebugOutput();

    host::Command command;
    command.name = "record";
    command.seconds = 0.2;
    command.quiet = true;
    const std::string dir = TestDirectory("mic-refusing-rate-cli");
    ASSERT_TRUE(host::MakeDirectories(dir));
    command.out = dir + "/out.wav";
    std::ostringstream out, err;
    EXPECT_EQ(host::RunCommand(Session(), command, out, err), host::kExitDriverFailure);
    EXPECT_THAT(err.str(), ::testing::HasSubstr("driver: " + line + "\n")) << err.str();
}

}  // namespace
}  // namespace e2etest
