// Class 2.0 devices of shapes the built-in ones do not have, started from
// descriptor files as a user would: terminals that declare a readable
// connector control on a device that does not answer the jack list, and an
// instrument processor whose Audio Control interface holds one clock, a
// microphone input terminal and a speaker output terminal but no USB
// streaming terminal (each Audio Streaming interface links one of them).
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/usb/descriptor_file.h"
#include "ks/ks_guids.h"
#include "portcls/portcls_guids.h"
#include "stream/wave/wave_guids.h"
#include "sim/debug.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

constexpr UCHAR kAudio = USB_DEVICE_CLASS_AUDIO;
constexpr UCHAR kAs = USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
constexpr UCHAR kV2 = USB_AUDIO_PROTOCOL_2_0;
constexpr UCHAR kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS;
// Isochronous, asynchronous, implicit feedback data.
constexpr UCHAR kIsoAsyncImplicit = kIsoAsync | 0x20;
constexpr ULONG kPcm = 0x00000001;

std::string SaveDevice(const std::string& name, const simusb::ConfigBuilder& c,
                       std::map<uint8_t, std::vector<simusb::ClockSubrange>> clocks = {}) {
    simusb::DeviceFields d;
    d.bcdUSB = 0x0200;
    d.idVendor = simusb::kSimVendorId;
    d.idProduct = 0x7A33;
    simusb::DescriptorSet set;
    set.device = simusb::BuildDeviceDescriptor(d);
    set.configuration = c.Build();
    set.strings[0] = simusb::BuildLanguageIds({0x0409});
    set.clocks = std::move(clocks);
    const std::string dir = TestDirectory(name);
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string path = dir + "/device.txt";
    EXPECT_TRUE(simusb::SaveDescriptorFile(path, set));
    return path;
}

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

constexpr UCHAR kClock = 0x10, kMicTerminal = 0x20, kSpeakerTerminal = 0x40;
constexpr UCHAR kOutEndpoint = 0x01, kInEndpoint = 0x82;
constexpr USHORT kChannels = 8;

// A vendor interface 0; Audio Control interface 1 with clock 0x10
// (internal fixed, no controls), IT 0x20 microphone (8 channels) and OT
// 0x40 speaker fed by it, the input terminal listed first or after the
// clock; interface 2 renders 8 channels of 24 bits in 4-byte subslots into
// the input terminal on an asynchronous endpoint without a feedback
// endpoint; interface 3 records from the output terminal on an implicit
// feedback endpoint; a MIDI streaming and a HID interface follow. connector:
// the input terminal declares a readable connector control.
std::string TwoTerminalDevice(bool terminalFirst, bool connector = false) {
    const USHORT itControls = connector ? 0x0004 : 0;
    simusb::ConfigBuilder c;
    c.Configuration().Interface(0, 0, 0xFF, 0, 0).Interface(1, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, kV2);
    c.Uac2Header(0x08);
    if (terminalFirst) c.Uac2InputTerminal(kMicTerminal, 0x0201, kClock, kChannels, 0, itControls);
    c.Uac2ClockSource(kClock, 0x01, 0x00);
    if (!terminalFirst) c.Uac2InputTerminal(kMicTerminal, 0x0201, kClock, kChannels, 0, itControls);
    c.Uac2OutputTerminal(kSpeakerTerminal, simusb::UAC_TERMINAL_SPEAKER, kMicTerminal, kClock)
        .Interface(2, 0, kAudio, kAs, kV2)
        .Interface(2, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(kMicTerminal, 0, UAC_FORMAT_TYPE_I, kPcm, kChannels, 0)
        .Uac2FormatTypeI(4, 24)
        .Endpoint(kOutEndpoint, kIsoAsync, 0xE0, 1)
        .Uac2IsoEndpoint()
        .Interface(3, 0, kAudio, kAs, kV2)
        .Interface(3, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(kSpeakerTerminal, 0, UAC_FORMAT_TYPE_I, kPcm, kChannels, 0)
        .Uac2FormatTypeI(4, 24)
        .Endpoint(kInEndpoint, kIsoAsyncImplicit, 0xE0, 1)
        .Uac2IsoEndpoint()
        .Interface(4, 0, kAudio, USB_AUDIO_SUBCLASS_MIDISTREAMING, 0)
        .Interface(5, 0, 0x03, 0, 0)
        .HidDescriptor(32)
        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1);
    return SaveDevice(std::string("uac2-two-terminals-") + (terminalFirst ? "terminal-first" : "clock-first") +
                          (connector ? "-connector" : ""),
                      c, {{kClock, {{48000, 48000, 0}}}});
}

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

// Samples of 24 bits left-aligned in 32 that never repeat within the run
// and are never silence.
std::vector<uint8_t> Ramp24(uint64_t frames, unsigned channels) {
    std::vector<uint8_t> bytes(frames * 4 * channels);
    for (uint64_t i = 0; i < frames * channels; ++i) {
        const uint32_t v = (uint32_t)(1 + (i * 2654435761u >> 5) % 0xFFFFFE) << 8;
        std::memcpy(&bytes[4 * i], &v, 4);
    }
    return bytes;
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

// ---- the host program on the two-terminal device --------------------------------

// A WAV file of 8 channels of 24 valid bits in 32-bit containers that
// names no speaker positions (WAVE_FORMAT_EXTENSIBLE, mask 0).
void WriteUnmappedWav(const std::string& path, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> file;
    const auto put = [&file](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) file.push_back((uint8_t)(value >> (8 * i)));
    };
    const auto tag = [&file](const char* text) { file.insert(file.end(), text, text + 4); };
    tag("RIFF");
    put((uint32_t)(4 + 8 + 40 + 8 + data.size()), 4);
    tag("WAVE");
    tag("fmt ");
    put(40, 4);
    put(WAVE_FORMAT_EXTENSIBLE, 2);
    put(kChannels, 2);
    put(48000, 4);
    put(48000 * 4 * kChannels, 4);
    put(4 * kChannels, 2);
    put(32, 2);
    put(22, 2);
    put(24, 2);  // valid bits
    put(0, 4);   // no speaker positions
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(&pcm), reinterpret_cast<const uint8_t*>(&pcm) + sizeof(pcm));
    tag("data");
    put((uint32_t)data.size(), 4);
    file.insert(file.end(), data.begin(), data.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), (std::streamsize)file.size());
}

// The top three bytes of each 4-byte sample: how the output file holds
// 24 valid bits in 32.
std::vector<uint8_t> ValidBytes(const std::vector<uint8_t>& samples) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 4 <= samples.size(); i += 4) out.insert(out.end(), &samples[i + 1], &samples[i + 4]);
    return out;
}

struct TwoTerminalPlayCase {
    const char* name;
    bool terminalFirst;
    bool wav;  // else the tone
};
void PrintTo(const TwoTerminalPlayCase& c, std::ostream* os) { *os << c.name; }

class TwoTerminalHostTest : public ::testing::TestWithParam<TwoTerminalPlayCase> {};

// The device's own mute rewrites the padding below the valid bits; the
// played frames arrive whole on the valid bits, and a file without speaker
// positions plays with the device's (none).
TEST_P(TwoTerminalHostTest, PlaysBitExactOnTheValidBits) {
    const TwoTerminalPlayCase& c = GetParam();
    const std::string device = TwoTerminalDevice(c.terminalFirst);
    const std::string dir = TestDirectory(std::string("two-terminal-play-") + c.name);
    ASSERT_TRUE(host::MakeDirectories(dir));
    const uint64_t frames = 24000;
    std::vector<uint8_t> played;
    std::vector<std::string> args = {"--device", device, "--quiet", "play", "--out", dir + "/out.wav"};
    if (c.wav) {
        // Samples with every padding bit set: only the valid bits count.
        played = Ramp24(frames, kChannels);
        for (size_t i = 0; i < played.size(); i += 4) played[i] = 0xA5;
        WriteUnmappedWav(dir + "/in.wav", played);
        args.insert(args.end(), {"--wav", dir + "/in.wav"});
    } else {
        WAVEFORMATEXTENSIBLE format = {};
        format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.Format.nChannels = kChannels;
        format.Format.nSamplesPerSec = 48000;
        format.Format.wBitsPerSample = 32;
        format.Format.nBlockAlign = 4 * kChannels;
        format.Format.nAvgBytesPerSec = 48000 * 4 * kChannels;
        format.Format.cbSize = 22;
        format.Samples.wValidBitsPerSample = 24;
        SetWaveSubFormat(&format, KSDATAFORMAT_SUBTYPE_PCM);
        played = host::ToneBytes(format, 1000, -20, 0.5);
        for (size_t i = 0; i < played.size(); i += 4) ASSERT_EQ(played[i], 0) << "the tone fills the padding";
        args.insert(args.end(), {"--tone", "1000:-20:0.5"});
    }
    std::ostringstream out, err;
    ASSERT_EQ(host::RunHost(args, out, err), host::kExitOk) << out.str() << err.str();
    EXPECT_NE(out.str().find("played 24000 frames of 8 ch 48000 Hz 24/32 bit PCM mask 0x0"), std::string::npos)
        << out.str();
    SF_INFO info = {};
    SNDFILE* file = sf_open((dir + "/out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(info.channels, kChannels);
    std::vector<uint8_t> received((size_t)info.frames * 3 * kChannels);
    ASSERT_EQ(sf_read_raw(file, received.data(), (sf_count_t)received.size()), (sf_count_t)received.size());
    sf_close(file);
    const std::vector<uint8_t> expected = ValidBytes(played);
    const size_t frameBytes = 3 * kChannels;
    // The lead-in: the silent frames received before the first played
    // frame that is not silent, less the silent frames the played ones
    // begin with (the tone's first sample is 0).
    const auto silentStart = [frameBytes](const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at + frameBytes <= bytes.size() &&
               std::all_of(&bytes[at], &bytes[at] + frameBytes, [](uint8_t b) { return b == 0; }))
            at += frameBytes;
        return at;
    };
    const size_t lead = silentStart(received) - silentStart(expected);
    ASSERT_GE(received.size(), lead + expected.size());
    EXPECT_EQ(std::memcmp(received.data() + lead, expected.data(), expected.size()), 0) << "not bit-exact";
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoTerminalHostTest,
                         ::testing::Values(TwoTerminalPlayCase{"ToneClockFirst", false, false},
                                           TwoTerminalPlayCase{"ToneTerminalFirst", true, false},
                                           TwoTerminalPlayCase{"WavClockFirst", false, true},
                                           TwoTerminalPlayCase{"WavTerminalFirst", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The speaker's only mute is the driver's own, which it does not store:
// set refuses it before it stores anything, and says why.
TEST(TwoTerminalHostSetTest, RefusesTheMuteTheDriverDoesNotStore) {
    const std::string device = TwoTerminalDevice(false);
    const std::string state = TestDirectory("two-terminal-set") + "/state";
    std::ostringstream showOut, showErr;
    ASSERT_EQ(host::RunHost({"--device", device, "--state", state, "show"}, showOut, showErr), host::kExitOk)
        << showErr.str();
    EXPECT_NE(showOut.str().find("render mute (node 0): off"), std::string::npos) << showOut.str();
    const std::string image = FileText(state + "/registry.txt");
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--device", device, "--state", state, "set", "--mute", "1"}, out, err), host::kExitBadInput);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "uachost: mute node 0 of " + device +
                             " is the driver's own mute, which the driver does not store: it would end with this "
                             "command; nothing was set\n");
    EXPECT_EQ(FileText(state + "/registry.txt"), image);
}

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

// ---- the host program's default speed ----------------------------------------------

// Without --speed a class 2.0 file plugs at high speed and a class 1.0 file
// at full speed; --speed full still gives full speed, where the fixture's
// render endpoint carries none of its formats, so that start fails (2).
struct SpeedCase {
    const char* name;
    const char* file;
    std::vector<std::string> speed;
    const char* reported;
    int inspectExit;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class HostDefaultSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(HostDefaultSpeedTest, PlaysAtTheSpeedOfTheDevicesClass) {
    const SpeedCase& c = GetParam();
    const std::string file = std::string(E2E_SOURCE_DIR) + c.file;
    std::vector<std::string> args = {"--device", file};
    args.insert(args.end(), c.speed.begin(), c.speed.end());
    std::vector<std::string> inspect = args;
    inspect.push_back("inspect");
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost(inspect, out, err), c.inspectExit) << err.str();
    EXPECT_NE(out.str().find(std::string("\"speed\": \"") + c.reported + "\""), std::string::npos) << out.str();
    if (std::string(c.reported) != "high") return;
    const std::string dir = TestDirectory(std::string("default-speed-") + c.name);
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::vector<std::string> play = args;
    for (const char* a : {"--quiet", "play", "--tone", "1000:-20:0.5", "--out"}) play.push_back(a);
    play.push_back(dir + "/played.wav");
    std::ostringstream playOut, playErr;
    EXPECT_EQ(host::RunHost(play, playOut, playErr), host::kExitOk) << playOut.str() << playErr.str();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostDefaultSpeedTest,
    ::testing::Values(SpeedCase{"Class2", "/tests/fixtures/usb/uac2_async_device.txt", {}, "high", host::kExitOk},
                      SpeedCase{"Class2AskedFull", "/tests/fixtures/usb/uac2_async_device.txt", {"--speed", "full"},
                                "full", host::kExitDriverFailure},
                      SpeedCase{"Class1", "/tests/fixtures/usb/uac1_headset.txt", {}, "full", host::kExitOk}),
    [](const ::testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
