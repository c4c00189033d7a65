// The host program on class 2.0 devices started from descriptor files: the
// two-terminal device of uac2_device_files.h played bit-exact on its valid
// bits and its driver-only mute refused by set, and the speed a device file
// plugs at when none is asked for.
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "stream/wave/wave_guids.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/uac2_device_files.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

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
