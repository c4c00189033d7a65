// Class 2.0 devices of shapes the built-in ones do not have, started from
// descriptor files as a user would: terminals that declare a readable
// connector control on a device that does not answer the jack list, and an
// instrument processor whose Audio Control interface holds one clock, a
// microphone input terminal and a speaker output terminal but no USB
// streaming terminal (each Audio Streaming interface links one of them).
#include <algorithm>
#include <cstring>

#include "platform/usb/descriptor_file.h"
#include "ks/ks_guids.h"
#include "portcls/portcls_guids.h"
#include "sim/debug.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/uac2_device_files.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

// ---- terminals whose connector control the device does not answer ----------------

// Clock 10; IT 1 USB streaming -> FU 2 -> OT 3 headphones (connector
// control readable); IT 4 microphone (bmControls 0x0044: connector and
// overflow readable) -> OT 6 USB streaming. 16-bit stereo both ways,
// asynchronous render with feedback.
std::string ConnectorDevice() {
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, kV2)
        .Uac2Header(0x0A)
        .Uac2ClockSource(10, 0x03, 0x07)
        .Uac2InputTerminal(1, simusb::UAC_TERMINAL_USB_STREAMING, 10, 2, 0x3)
        .Uac2FeatureUnit(2, 1, {0x0F, 0x0C, 0x0C})
        .Uac2OutputTerminal(3, simusb::UAC_TERMINAL_HEADPHONES, 2, 10, 0x0004)
        .Uac2InputTerminal(4, 0x0201, 10, 2, 0x3, 0x0044)
        .Uac2OutputTerminal(6, simusb::UAC_TERMINAL_USB_STREAMING, 4, 10)
        .Interface(1, 0, kAudio, kAs, kV2)
        .Interface(1, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(1, 0x05, UAC_FORMAT_TYPE_I, kPcm, 2, 0x3)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(0x01, kIsoAsync, 100, 1)
        .Uac2IsoEndpoint()
        .Endpoint(0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK, 4, 4)
        .Interface(2, 0, kAudio, kAs, kV2)
        .Interface(2, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(6, 0x05, UAC_FORMAT_TYPE_I, kPcm, 2, 0x3)
        .Uac2FormatTypeI(2, 16)
        .Endpoint(0x82, kIsoAsync, 100, 1)
        .Uac2IsoEndpoint();
    return SaveDevice("uac2-connector-controls", c);
}

bool LogNames(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

TEST_F(E2eTest, Uac2TerminalsWithAnUnansweredConnectorControlStartWithoutJacks) {
    sim::ClearDebugOutput();
    ASSERT_EQ(StartSession(ConnectorDevice(), "", simusb::UsbSpeed::High), STATUS_SUCCESS) << sim::DebugOutput();
    const std::string log = sim::DebugOutput();
    EXPECT_TRUE(LogNames(log, "interface 0, entity 4: the device does not answer the jack list")) << log;
    EXPECT_TRUE(LogNames(log, "interface 0, entity 3: the device does not answer the jack list")) << log;
    EXPECT_NE(Session().FindWaveFilter(false).port, nullptr);
    EXPECT_NE(Session().FindWaveFilter(true).port, nullptr);
}

// ---- two terminals, no USB streaming terminal ---------------------------------------

// The topology pin the wave filter of a direction is connected to.
ULONG TopologyPinOf(host::HostSession& session, bool capture, bool* found) {
    *found = false;
    const host::WaveFilter wave = session.FindWaveFilter(capture);
    for (const sim::PcConnectionView& c : session.Connections()) {
        if (!capture && c.fromName == wave.name && c.toName == u"GlobalTopo") {
            *found = true;
            return c.toPin;
        }
        if (capture && c.toName == wave.name && c.fromName == u"GlobalTopo") {
            *found = true;
            return c.fromPin;
        }
    }
    return 0;
}

class TwoTerminalTest : public E2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoTerminalTest, EachWaveFilterHasItsOwnTopologyPinAndBothDirectionsRun) {
    ASSERT_EQ(StartSession(TwoTerminalDevice(GetParam()), "", simusb::UsbSpeed::High), STATUS_SUCCESS)
        << sim::DebugOutput();
    const PCFILTER_DESCRIPTOR* topology = Session().TopologyDescriptor();
    ASSERT_NE(topology, nullptr);
    bool renderFound = false, captureFound = false;
    const ULONG renderPin = TopologyPinOf(Session(), false, &renderFound);
    const ULONG capturePin = TopologyPinOf(Session(), true, &captureFound);
    ASSERT_TRUE(renderFound && captureFound);
    EXPECT_NE(renderPin, capturePin);
    // Render meets the microphone terminal's pin, capture the speaker's.
    ASSERT_LT(renderPin, topology->PinCount);
    ASSERT_LT(capturePin, topology->PinCount);
    EXPECT_EQ(*topology->Pins[renderPin].KsPinDescriptor.Category, KSNODETYPE_MICROPHONE);
    EXPECT_EQ(*topology->Pins[capturePin].KsPinDescriptor.Category, KSNODETYPE_SPEAKER);

    // 8 channels at 48 kHz for 2 simulated seconds arrive bit-exact.
    const host::WaveFilter render = Session().FindWaveFilter(false);
    WAVEFORMATEXTENSIBLE format = {};
    for (const WAVEFORMATEXTENSIBLE& f : host::OfferedFormats(Session(), render))
        if (f.Format.nChannels == kChannels && f.Format.nSamplesPerSec == 48000) format = f;
    ASSERT_EQ(format.Format.nBlockAlign, 4 * kChannels);
    const uint64_t frames = 96000;
    const std::vector<uint8_t> played = Ramp24(frames, kChannels);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.endpoint, kOutEndpoint);
    EXPECT_EQ(run.failedTransfers, 0u);
    ASSERT_EQ(run.signalFrames, frames);
    const size_t lead = (size_t)run.leadFrames * format.Format.nBlockAlign;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0)
        << "the device received something other than the ramp";

    // The recording is an unbroken run of what the device sent.
    Session().Device().SetSourceRecording(kInEndpoint, true);
    host::StreamRun recorded = host::Record(Session(), 1.0, nullptr);
    ASSERT_EQ(recorded.status, STATUS_SUCCESS) << recorded.error;
    EXPECT_EQ(recorded.recordedFrames, recorded.askedFrames);
    // Copied out: the packed format can sit at an odd address in the run.
    const USHORT recordedChannels = recorded.format.Format.nChannels;
    EXPECT_EQ(recordedChannels, kChannels);
    std::vector<uint8_t> sent;
    {
        auto lock = Session().Device().lock();
        sent = Session().Device().Source(kInEndpoint)->recorded();
    }
    const size_t block = recorded.format.Format.nBlockAlign;
    ASSERT_GT(block, 0u);
    ASSERT_FALSE(recorded.bytes.empty());
    bool found = false;
    for (size_t at = 0; !found && at + recorded.bytes.size() <= sent.size(); at += block)
        found = std::memcmp(sent.data() + at, recorded.bytes.data(), recorded.bytes.size()) == 0;
    EXPECT_TRUE(found) << "the recording is not a contiguous piece of the device's samples";
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoTerminalTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TerminalFirst" : "ClockFirst"; });

// A device that answers the jack list with its 6-byte connector block
// (n = 2 from the channel count, then too short for two entries).
TEST_F(E2eTest, Uac2ConnectorBlockForAJackListStartsWithoutJacks) {
    host::DeviceChoice choice;
    choice.descriptorFile = TwoTerminalDevice(false, true);
    choice.speed = simusb::UsbSpeed::High;
    session_ = std::make_unique<host::HostSession>();
    std::string error;
    ASSERT_TRUE(session_->PlugDevice(choice, &error)) << error;
    {
        auto lock = Session().Device().lock();
        Session().Device().model().SetJacks(kMicTerminal, {{0x3, 0x00421000}, {0xC, 0x00421000}});
    }
    simusb::ControlRule rule;
    rule.wValue = 0x02FF;
    rule.action = simusb::ControlRule::Short;
    rule.shortTo = 6;
    Session().Device().AddControlRule(rule);
    sim::ClearDebugOutput();
    ASSERT_EQ(session_->Start(), STATUS_SUCCESS) << sim::DebugOutput();
    EXPECT_TRUE(LogNames(sim::DebugOutput(), "interface 1, entity 32: the device does not answer the jack list"))
        << sim::DebugOutput();
    bool found = false;
    TopologyPinOf(Session(), false, &found);
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace e2etest
