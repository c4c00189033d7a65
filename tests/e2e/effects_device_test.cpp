// Chip family C's effects speaker (tests/fixtures/uac1/chip_c_effects_speaker.txt)
// as a user meets it through the host program: `set` of each effect option
// with a state directory lasts across a restart and `show` reads it back;
// `play` of an 8-channel file writes what the speaker received, which is
// the input itself with the effects off and, with an effect on, what the
// driver's chain gives for the input (its objects run here on the engine's
// blocks), bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/effect_chain.h"
#include "tools/host/host_cli.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;

const std::string kDevice = E2E_SOURCE_DIR "/tests/fixtures/uac1/chip_c_effects_speaker.txt";
constexpr unsigned kChannels = 8;
constexpr unsigned kRate = 48000;
// The engine's block: one transfer of 5 packets of 1 ms.
constexpr unsigned kTransferFrames = 240;
// Family C's lead-in: the silent transfers sent ahead of the client's first
// frame, then the render stream limiter's delay.
constexpr unsigned kLeadFrames = 3 * kTransferFrames;
constexpr unsigned kLagFrames = kLeadFrames + 256;
// With the effect nodes in the path: their dry limiters' delays too.
constexpr unsigned kDryLagFrames = kLagFrames + 2 * 256;
// The speaker's 7.1 positions.
constexpr ULONG kMask71 = 0x63F;

struct HostRun {
    int code;
    std::string out, err;
};

HostRun Uachost(const std::string& state, std::vector<std::string> args) {
    args.insert(args.begin(), {"--device", kDevice, "--state", state});
    std::ostringstream out, err;
    const int code = host::RunHost(args, out, err);
    return {code, out.str(), err.str()};
}

std::string Describe(const HostRun& r) {
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// What show prints about the effects after a restart, for each option set
// alone (the others keep the driver's defaults: off, room 1, mode 0) and
// all together.
struct SetCase {
    const char* name;
    std::vector<std::string> options;
    const char* surround;
    const char* headphone;
};

class EffectsDeviceSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(EffectsDeviceSetTest, LastsAcrossARestartAndShowReadsItBack) {
    const SetCase& c = GetParam();
    const std::string state = TestDirectory("state");
    if (!c.options.empty()) {
        std::vector<std::string> set = {"set"};
        set.insert(set.end(), c.options.begin(), c.options.end());
        const HostRun stored = Uachost(state, set);
        ASSERT_EQ(stored.code, host::kExitOk) << Describe(stored);
    }
    const HostRun shown = Uachost(state, {"show"});
    ASSERT_EQ(shown.code, host::kExitOk) << Describe(shown);
    EXPECT_THAT(shown.out, HasSubstr(c.surround)) << shown.out;
    EXPECT_THAT(shown.out, HasSubstr(c.headphone)) << shown.out;
}

INSTANTIATE_TEST_SUITE_P(
    EffectsDevice, EffectsDeviceSetTest,
    ::testing::Values(
        SetCase{"Nothing", {}, "): off\n", "): off, room 1, mode 0\n"},
        SetCase{"SurroundOn", {"--surround", "1"}, "): on\n", "): off, room 1, mode 0\n"},
        SetCase{"HeadphoneOn", {"--headphone", "1"}, "): off\n", "): on, room 1, mode 0\n"},
        SetCase{"Room0", {"--room", "0"}, "): off\n", "): off, room 0, mode 0\n"},
        SetCase{"Room2", {"--room", "2"}, "): off\n", "): off, room 2, mode 0\n"},
        SetCase{"Mode1", {"--mode", "1"}, "): off\n", "): off, room 1, mode 1\n"},
        SetCase{"Mode2", {"--mode", "2"}, "): off\n", "): off, room 1, mode 2\n"},
        SetCase{"All", {"--surround", "1", "--headphone", "1", "--room", "2", "--mode", "1"}, "): on\n",
                "): on, room 2, mode 1\n"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// A switch set and then set back is off again after the restart.
TEST(EffectsDeviceTest, ASwitchSetBackIsStoredOff) {
    const std::string state = TestDirectory("state");
    for (const char* value : {"1", "0"}) {
        const HostRun r = Uachost(state, {"set", "--surround", value, "--headphone", value});
        ASSERT_EQ(r.code, host::kExitOk) << Describe(r);
    }
    const HostRun shown = Uachost(state, {"show"});
    EXPECT_THAT(shown.out, HasSubstr("surround effect (node "));
    EXPECT_THAT(shown.out, ::testing::Not(HasSubstr("): on")));
}

// Distinct tones of about -20 dBFS on the first `sounding` channels,
// silence on the others: loud enough to pass every conversion, quiet
// enough that no limiter reduces its gain.
std::vector<int16_t> Tones(unsigned frames, unsigned sounding) {
    std::vector<int16_t> pcm((size_t)frames * kChannels, 0);
    for (unsigned n = 0; n < frames; ++n)
        for (unsigned c = 0; c < sounding; ++c)
            pcm[(size_t)n * kChannels + c] = (int16_t)std::lround(3000.0 * std::sin(0.013 * (c + 1) * n + c));
    return pcm;
}

WAVEFORMATEXTENSIBLE EightChannels() {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = kRate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = kChannels * 2;
    f.Format.nAvgBytesPerSec = kRate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = kMask71;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

void WriteWav(const std::string& path, const std::vector<int16_t>& pcm) {
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, EightChannels(), &error)) << error;
    writer.Write(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2);
    ASSERT_TRUE(writer.Finish(&error)) << error;
}

// The speaker's stereo samples as the output file holds them.
std::vector<int16_t> ReadSpeaker(const std::string& path) {
    host::WavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, &error)) << error;
    EXPECT_EQ(reader.Format().Format.nChannels, 2);
    EXPECT_EQ(reader.Format().Format.wBitsPerSample, 16);
    std::vector<int16_t> samples((size_t)reader.Bytes() / 2);
    samples.resize(reader.Read(reinterpret_cast<uint8_t*>(samples.data()), samples.size() * 2) / 2);
    return samples;
}

// The demo plays its tone a second time with both effects on, into a file
// of its own, and leaves the switches as it found them (its other steps
// are not looked at here).
TEST(EffectsDeviceTest, DemoPlaysOnceMoreWithTheEffectsOnAndLeavesThemAsTheyWere) {
    const std::string state = TestDirectory("state");
    const HostRun demo = Uachost(state, {"demo", "--seconds", "1"});
    EXPECT_THAT(demo.out, HasSubstr("surround (node 1): on\nheadphone (node 2): on\nplayed 48000 frames"));
    EXPECT_THAT(demo.out, HasSubstr("written to " + state + "/played-effects.wav\nsurround (node 1): off\n"));
    EXPECT_NE(ReadSpeaker(state + "/played.wav"), ReadSpeaker(state + "/played-effects.wav"));
    const HostRun shown = Uachost(state, {"show"});
    EXPECT_THAT(shown.out, HasSubstr("surround effect (node 1): off\nheadphone effect (node 2): off, room 1"));
}

struct PlayCase {
    const char* name;
    std::vector<std::string> options;  // of set, before the play
    EffectSettings settings;
    unsigned sounding;  // channels of the file that carry a tone
};

class EffectsDevicePlayTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(EffectsDevicePlayTest, TheSpeakerReceivesWhatTheDriversChainGivesBitForBit) {
    const PlayCase& c = GetParam();
    const std::string dir = TestDirectory("play");
    const std::string state = dir + "/state", in = dir + "/in.wav", out = dir + "/out.wav";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    if (!c.options.empty()) {
        std::vector<std::string> set = {"set"};
        set.insert(set.end(), c.options.begin(), c.options.end());
        const HostRun stored = Uachost(state, set);
        ASSERT_EQ(stored.code, host::kExitOk) << Describe(stored);
    }
    const unsigned played = 100 * kTransferFrames;  // 0.5 s
    const std::vector<int16_t> pcm = Tones(played, c.sounding);
    WriteWav(in, pcm);
    const HostRun run = Uachost(state, {"play", "--wav", in, "--out", out});
    ASSERT_EQ(run.code, host::kExitOk) << Describe(run);
    const std::vector<int16_t> speaker = ReadSpeaker(out);
    const size_t frames = speaker.size() / 2;
    ASSERT_GE(frames, (size_t)kDryLagFrames + played);

    // The engine's input: the lead-in's silence, the file, then silence to
    // the end of what the speaker received (whole blocks).
    std::vector<int16_t> input((size_t)kLeadFrames * kChannels, 0);
    input.insert(input.end(), pcm.begin(), pcm.end());
    const size_t blocks = (frames + kTransferFrames - 1) / kTransferFrames;
    input.resize(blocks * kTransferFrames * kChannels, 0);
    const std::vector<int16_t> expected = EffectChain(c.settings, kChannels, kRate, kTransferFrames).Run(input);
    ASSERT_GE(expected.size(), speaker.size());
    size_t m = 0;
    while (m < speaker.size() && speaker[m] == expected[m]) ++m;
    EXPECT_EQ(m, speaker.size()) << "speaker frame " << m / 2 << " channel " << m % 2 << " is " << speaker[m]
                                 << ", the chain gives " << expected[m];

    // With the effects off, the front pair of a file without surround
    // channels passes as it is, later by the two nodes' dry limiters; only
    // the surround node's floor (1e-12), folded in from the silent surround
    // channels, moves samples of -1 to -4 one step nearer zero in the
    // truncating conversion. An effect changes the pair.
    bool transparent = true;
    for (unsigned n = 0; n < played; ++n) {
        for (unsigned ch = 0; ch < 2; ++ch) {
            const int was = pcm[(size_t)n * kChannels + ch], is = speaker[(size_t)(kDryLagFrames + n) * 2 + ch];
            transparent = transparent && (is == was || (was < 0 && was >= -4 && is == was + 1));
        }
    }
    const bool off = !c.settings.surround && !c.settings.headphone;
    EXPECT_EQ(transparent, off && c.sounding == 2) << (off ? "the front pair should pass" : "the effect changed nothing");
}

INSTANTIATE_TEST_SUITE_P(
    EffectsDevice, EffectsDevicePlayTest,
    ::testing::Values(PlayCase{"EffectsOff", {}, {}, 2},
                      PlayCase{"EffectsOffFoldsSurroundChannels", {}, {}, 8},
                      PlayCase{"Headphone", {"--headphone", "1"}, {false, true, 1, 0}, 2},
                      PlayCase{"HeadphoneLargeRoomVariant1", {"--headphone", "1", "--room", "0", "--mode", "1"},
                               {false, true, 0, 1}, 8},
                      PlayCase{"HeadphoneSmallRoomNoTail", {"--headphone", "1", "--room", "2", "--mode", "2"},
                               {false, true, 2, 2}, 2},
                      PlayCase{"Surround", {"--surround", "1"}, {true, false, 1, 0}, 8},
                      PlayCase{"SurroundFrontPair", {"--surround", "1"}, {true, false, 1, 0}, 2},
                      PlayCase{"Both", {"--surround", "1", "--headphone", "1"}, {true, true, 1, 0}, 8}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
