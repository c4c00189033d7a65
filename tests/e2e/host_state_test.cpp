// The host program against state and device files it cannot use or keep
// (a registry image it cannot write back, a key nested too deep, files too
// large or without end: exit 1 with the reason, nothing loaded, no crash),
// and `play` against a device that does not receive what was played.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim/registry.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file of comment lines one byte longer than limit.
void WriteOversized(const std::string& path, size_t limit) {
    std::string text;
    const std::string comment = "# " + std::string(97, '-') + "\n";
    while (text.size() <= limit) text += comment;
    text.resize(limit + 1);
    WriteText(path, text);
}

struct StateCase {
    const char* name;
    // Fills the test's directory; args name it "DIR".
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> args;
    int code;
    std::string reason;  // on stderr, "DIR" replaced
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& dir) {
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

class HostStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(HostStateTest, ExitsWithTheReason) {
    const StateCase& c = GetParam();
    const std::string dir = TestDirectory("state");
    ASSERT_TRUE(host::MakeDirectories(dir));
    c.prepare(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, dir));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost(args, out, err), c.code) << err.str();
    EXPECT_THAT(err.str(), HasSubstr(Expand(c.reason, dir)));
}

const std::string kImageHeader = "registry-image 1\n";

INSTANTIATE_TEST_SUITE_P(
    Files, HostStateTest,
    ::testing::Values(
        // The image cannot be replaced (a link to a name so long that no
        // temporary name beside it fits): the set is not reported as
        // stored, whoever runs it.
        StateCase{"SetWhoseImageCannotBeWritten",
                  [](const std::string& dir) {
                      WriteText(dir + "/" + std::string(250, 'r'), kImageHeader);
                      ASSERT_EQ(symlink(std::string(250, 'r').c_str(), (dir + "/registry.txt").c_str()), 0);
                  },
                  {"--state", "DIR", "set", "--volume", "-3"},
                  host::kExitBadInput,
                  "the settings were not stored in DIR/registry.txt: cannot create a file beside DIR/" +
                      std::string(250, 'r') + ": File name too long"},
        StateCase{"KeyNestedFortyThousandDeep",
                  [](const std::string& dir) {
                      std::string key = "key \"\\Registry";
                      for (int i = 0; i < 40000; i++) key += "\\A";
                      WriteText(dir + "/registry.txt", kImageHeader + key + "\"\n");
                  },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "DIR/registry.txt:2: key nested 40000 deep (at most 512 below \\Registry); nothing was loaded"},
        StateCase{"ImageOverTheLimit",
                  [](const std::string& dir) { WriteOversized(dir + "/registry.txt", sim::kRegistryImageMaxBytes); },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "DIR/registry.txt: larger than 16 MiB, the largest registry image read; nothing was loaded"},
        // Files that are not regular are refused unread, without waiting
        // for a FIFO's writer.
        StateCase{"ImageWithoutEnd",
                  [](const std::string& dir) {
                      ASSERT_EQ(symlink("/dev/zero", (dir + "/registry.txt").c_str()), 0);
                  },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/registry.txt: it is a character device, not a regular file"},
        StateCase{"ImageThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/registry.txt").c_str(), 0644), 0); },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/registry.txt: it is a FIFO, not a regular file"},
        StateCase{"DescriptorFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/device.txt").c_str(), 0644), 0); },
                  {"--device", "DIR/device.txt", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/device.txt: it is a FIFO, not a regular file"},
        StateCase{"WavFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/in.wav").c_str(), 0644), 0); },
                  {"play", "--wav", "DIR/in.wav", "--out", "DIR/out.wav"},
                  host::kExitBadInput,
                  "cannot read DIR/in.wav: it is a FIFO, not a regular file"},
        StateCase{"MicrophoneFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/mic.wav").c_str(), 0644), 0); },
                  {"--mic-wav", "DIR/mic.wav", "record", "--seconds", "0.1", "--out", "DIR/out.wav"},
                  host::kExitBadInput,
                  "cannot read DIR/mic.wav: it is a FIFO, not a regular file"},
        StateCase{"DescriptorFileOverTheLimit",
                  [](const std::string& dir) { WriteOversized(dir + "/device.txt", 1 << 20); },
                  {"--device", "DIR/device.txt", "show"},
                  host::kExitBadInput,
                  "DIR/device.txt: larger than 1024 KiB, the largest descriptor file read"},
        StateCase{"DescriptorFileWithoutEnd",
                  [](const std::string&) {},
                  {"--device", "/dev/zero", "show"},
                  host::kExitBadInput,
                  "cannot read /dev/zero: it is a character device, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The headset whose speaker runs at 44100 Hz whatever rate it is asked
// for: a 48 kHz stream overfills it and frames are lost. The number of
// frames still adds up (silence follows at the end).
const std::string kFixedRateSpeaker = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/uac1_speaker_fixed_rate.txt";
// The class 2.0 device with its 24-bit streaming setting numbered 0 beside
// the zero-bandwidth setting 0, and a 16-bit setting 2.
const std::string kTwoSettingsZero = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/uac2_two_settings_zero.txt";

// 48 kHz stereo 16-bit frames that do not repeat within the run.
std::vector<uint8_t> StereoRamp(size_t frames) {
    std::vector<uint8_t> played(frames * 4);
    for (size_t n = 0; n < frames; n++) {
        const uint16_t left = (uint16_t)(n + 1), right = (uint16_t)~n;
        played[4 * n] = (uint8_t)left;
        played[4 * n + 1] = (uint8_t)(left >> 8);
        played[4 * n + 2] = (uint8_t)right;
        played[4 * n + 3] = (uint8_t)(right >> 8);
    }
    return played;
}

void WriteRampWav(const std::string& path, const WAVEFORMATEXTENSIBLE& format, const std::vector<uint8_t>& bytes) {
    host::WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.Open(path, format, &error)) << error;
    ASSERT_TRUE(wav.Write(bytes.data(), bytes.size()));
    ASSERT_TRUE(wav.Finish(&error)) << error;
}

TEST_F(E2eTest, PlayNamesThePlayedFrameTheDeviceDidNotReceive) {
    ASSERT_EQ(StartSession(kFixedRateSpeaker), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    const std::vector<uint8_t> played = StereoRamp(24000);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.signalFrames, run.playedFrames);
    ASSERT_GE(run.firstMissingFrame, 0);
    // The frame named is the first the device got otherwise.
    const size_t lead = run.leadFrames * 4, missing = (size_t)run.firstMissingFrame * 4;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(memcmp(run.bytes.data() + lead, played.data(), missing), 0);
    EXPECT_NE(memcmp(run.bytes.data() + lead + missing, played.data() + missing, 4), 0);
    EXPECT_EQ(host::PlaybackShortfall(run), "played frame " + std::to_string(run.firstMissingFrame) +
                                                " is the first the device did not receive as played (in order, "
                                                "after the lead-in)");
}

// The check of what arrived, on 24 valid bits in 32-bit containers: a
// frame that differs in its padding arrived as played, one that differs in
// a valid bit did not.
struct CorruptCase {
    const char* name;
    size_t byte;  // of frame kCorruptFrame's first sample
    uint8_t flip;
    int64_t missing;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }
constexpr size_t kCorruptFrame = 5;

class ReceivedValidBitsTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(ReceivedValidBitsTest, ComparesTheValidBitsOnly) {
    const CorruptCase& c = GetParam();
    WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 32);
    format.Samples.wValidBitsPerSample = 24;
    std::vector<uint8_t> played(100 * 8);
    for (size_t i = 0; i < played.size(); i += 4) {
        const uint32_t v = (uint32_t)(i + 1) << 8;
        std::memcpy(&played[i], &v, 4);
    }
    std::vector<uint8_t> received = played;
    received[kCorruptFrame * 8 + c.byte] ^= c.flip;
    host::ReceivedSplit split(format);
    split.Played(played.data(), played.size());
    split.Received(received.data(), received.size());
    EXPECT_EQ(split.FirstMissingFrame(), c.missing);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceivedValidBitsTest,
                         ::testing::Values(CorruptCase{"PaddingDiffers", 0, 0xFF, -1},
                                           CorruptCase{"LowestValidBitDiffers", 1, 0x01, (int64_t)kCorruptFrame},
                                           CorruptCase{"SignBitDiffers", 3, 0x80, (int64_t)kCorruptFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPlayTest, ExitsTwoNamingTheFirstMissingFrame) {
    const std::string dir = TestDirectory("play");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    WriteRampWav(dir + "/tone.wav", format, host::ToneBytes(format, 997, -6, 0.5));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", kFixedRateSpeaker, "play", "--wav", dir + "/tone.wav", "--out",
                             dir + "/out.wav"},
                            out, err),
              host::kExitDriverFailure);
    EXPECT_THAT(err.str(), ::testing::ContainsRegex("uachost: played frame [0-9]+ is the first the device did not "
                                                    "receive as played"));
    // The headset as built plays the same file whole.
    std::ostringstream out2, err2;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/uac1_headset.txt",
                             "play", "--wav", dir + "/tone.wav", "--out", dir + "/out.wav"},
                            out2, err2),
              host::kExitOk)
        << err2.str();
}

// Selecting the zero-bandwidth setting 0 starts the device's sink in the
// format of the other setting numbered 0 (24 bits in 4 bytes); the 16-bit
// setting 2 at the same rate restarts it in its own format, so every
// frame arrives.
TEST_F(E2eTest, ASettingOfAnotherFormatAtTheSameRatePlaysEveryFrame) {
    ASSERT_EQ(StartSession(kTwoSettingsZero, "", simusb::UsbSpeed::High), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    const std::vector<uint8_t> played = StereoRamp(24000);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.signalFrames, 24000u);
    EXPECT_LT(run.firstMissingFrame, 0) << host::PlaybackShortfall(run);
    const size_t lead = run.leadFrames * 4;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(memcmp(run.bytes.data() + lead, played.data(), played.size()), 0);
}

TEST(HostPlayTest, ASettingOfAnotherFormatAtTheSameRateExitsZero) {
    const std::string dir = TestDirectory("play-two-settings-zero");
    ASSERT_TRUE(host::MakeDirectories(dir));
    WriteRampWav(dir + "/ramp.wav", streamfakes::PcmFormat(2, 48000, 16), StereoRamp(24000));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", kTwoSettingsZero, "--speed", "high", "play", "--wav",
                             dir + "/ramp.wav", "--out", dir + "/out.wav"},
                            out, err),
              host::kExitOk)
        << err.str();
}

}  // namespace
}  // namespace e2etest
