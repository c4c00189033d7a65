// Units of many inputs end to end: a class 1.0 microphone whose ten or
// twelve input terminals meet in a selector starts and records bit-exact;
// a speaker whose mixer takes the streaming terminal and nine line inputs
// starts and plays bit-exact; a capture path that holds no input pin
// leaves its engine without a wave filter and says so.
#include <algorithm>
#include <cstring>

#include "platform/usb/descriptor_file.h"
#include "sim/debug.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kMicEndpoint = 0x82;
constexpr ULONG kRate = 48000;
constexpr UCHAR kAudio = USB_DEVICE_CLASS_AUDIO;
constexpr UCHAR kAs = USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
constexpr UCHAR kIsoAdaptive = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE;
constexpr UCHAR kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS;

// Interface 1 records mono 16-bit PCM at 48 kHz from output terminal
// `terminal` on asynchronous IN 0x82.
void CaptureInterface(simusb::ConfigBuilder& c, UCHAR number, UCHAR terminal) {
    c.Interface(number, 0, kAudio, kAs, 0)
        .Interface(number, 1, kAudio, kAs, 0)
        .Uac1AsGeneral(terminal, 1, 0x0001)
        .Uac1FormatTypeI(1, 2, 16, {kRate})
        .AudioEndpoint(kMicEndpoint, kIsoAsync, 98, 1)
        .Uac1IsoEndpoint(0x01);
}

// The headset's strings and ids (the generic class 1.0 family) around
// this configuration, as a descriptor file of the test.
std::string DeviceFile(const std::string& name, const simusb::Bytes& configuration) {
    simusb::DescriptorSet set = simusb::BuildUac1Headset();
    set.configuration = configuration;
    const std::string dir = TestDirectory(name);
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string file = dir + "/device.txt";
    EXPECT_TRUE(simusb::SaveDescriptorFile(file, set));
    return file;
}

// IT 1..n microphones -> SU 20 -> OT 21 USB streaming.
std::string MicrophoneFile(UCHAR inputs) {
    simusb::ConfigBuilder c;
    c.Configuration().Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0).Uac1Header({1});
    std::vector<UCHAR> sources;
    for (UCHAR i = 1; i <= inputs; ++i) {
        c.Uac1InputTerminal(i, simusb::UAC_TERMINAL_MICROPHONE, 1, 0);
        sources.push_back(i);
    }
    c.SelectorUnit(20, sources).Uac1OutputTerminal(21, simusb::UAC_TERMINAL_USB_STREAMING, 20);
    CaptureInterface(c, 1, 21);
    return DeviceFile("microphone-" + std::to_string(inputs), c.Build());
}

// IT 1 USB streaming (stereo) and IT 2..10 line inputs -> MU 20 (stereo)
// -> FU 21 -> OT 3 speaker; interface 1 renders 16-bit stereo at 48 kHz.
std::string TenInputMixerFile() {
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(1, simusb::UAC_TERMINAL_USB_STREAMING, 2, 0x0003);
    std::vector<UCHAR> sources = {1};
    for (UCHAR i = 2; i <= 10; ++i) {
        c.Uac1InputTerminal(i, simusb::UAC_TERMINAL_LINE_CONNECTOR, 1, 0);
        sources.push_back(i);
    }
    // 11 input channels by 2 output channels: 22 bits of controls, none set.
    c.Uac1MixerUnit(20, sources, 2, 0x0003, simusb::Bytes(3, 0))
        .Uac1FeatureUnit(21, 20, 1, {0x03, 0, 0})
        .Uac1OutputTerminal(3, simusb::UAC_TERMINAL_SPEAKER, 21)
        .Interface(1, 0, kAudio, kAs, 0)
        .Interface(1, 1, kAudio, kAs, 0)
        .Uac1AsGeneral(1, 1, 0x0001)
        .Uac1FormatTypeI(2, 2, 16, {kRate})
        .AudioEndpoint(kRenderEndpoint, kIsoAdaptive, 196, 1)
        .Uac1IsoEndpoint(0x01);
    return DeviceFile("mixer-10", c.Build());
}

class WidePathTest : public E2eTest {};
class ManyInputMicrophoneTest : public E2eTest, public ::testing::WithParamInterface<int> {};

// One second recorded is an unbroken piece of what the microphone sent.
TEST_P(ManyInputMicrophoneTest, StartsAndRecordsBitExact) {
    ASSERT_EQ(StartSession(MicrophoneFile((UCHAR)GetParam())), STATUS_SUCCESS);
    ASSERT_NE(Session().FindWaveFilter(true).port, nullptr) << "no capture filter";
    Session().Device().SetSourceRecording(kMicEndpoint, true);
    host::StreamRun run = host::Record(Session(), 1.0, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.recordedFrames, (uint64_t)kRate);
    ASSERT_EQ(run.bytes.size(), (size_t)kRate * 2);
    std::vector<uint8_t> sent;
    {
        auto lock = Session().Device().lock();
        sent = Session().Device().Source(kMicEndpoint)->recorded();
    }
    bool found = false;
    for (size_t at = 0; !found && at + run.bytes.size() <= sent.size(); at += 2)
        found = std::memcmp(sent.data() + at, run.bytes.data(), run.bytes.size()) == 0;
    EXPECT_TRUE(found) << "the recording is not a contiguous piece of the microphone's samples";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ManyInputMicrophoneTest, ::testing::Values(10, 12),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

TEST_F(WidePathTest, TenInputMixerStartsAndPlaysBitExact) {
    ASSERT_EQ(StartSession(TenInputMixerFile()), STATUS_SUCCESS);
    const std::vector<WAVEFORMATEXTENSIBLE> offered = host::OfferedFormats(Session(), Session().FindWaveFilter(false));
    ASSERT_FALSE(offered.empty()) << "no render filter";
    const WAVEFORMATEXTENSIBLE format = offered.front();
    ASSERT_EQ(format.Format.nChannels, 2);
    ASSERT_EQ(format.Format.wBitsPerSample, 16);
    const std::vector<uint8_t> played = NonSilentRamp(kRate, 2);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.endpoint, kRenderEndpoint);
    EXPECT_EQ(run.failedTransfers, 0u);
    ASSERT_EQ(run.signalFrames, (uint64_t)kRate);
    const size_t lead = (size_t)run.leadFrames * 4;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0)
        << "the device received something other than the ramp";
}

// IT 4 microphone -> MU 5 -> OT 6 USB streaming: a class 1.0 capture path
// ends at its first mixer, so it holds no input pin and its engine never
// gets a wave filter; the start says so once, and the device starts.
TEST_F(WidePathTest, CapturePathWithoutAPinSaysSo) {
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({1})
        .Uac1InputTerminal(4, simusb::UAC_TERMINAL_MICROPHONE, 1, 0)
        .Uac1MixerUnit(5, {4}, 1, 0, simusb::Bytes(1, 0))
        .Uac1OutputTerminal(6, simusb::UAC_TERMINAL_USB_STREAMING, 5);
    CaptureInterface(c, 1, 6);
    sim::ClearDebugOutput();
    ASSERT_EQ(StartSession(DeviceFile("no-pin", c.Build())), STATUS_SUCCESS);
    EXPECT_EQ(Session().FindWaveFilter(true).port, nullptr);
    const std::vector<std::string> log = sim::DebugLog();
    const bool said = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("interface 1 (", 0) == 0 &&
               line.find("): the stream path holds no input pin; the wave filter is not installed") != std::string::npos;
    });
    EXPECT_TRUE(said) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace e2etest
