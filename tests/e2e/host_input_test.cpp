// What the host program makes of the inputs a user gives it: WAV files in
// every container whose data chunk declares more or less than the file
// holds, or whose header libsndfile refuses; outputs that name an input;
// set options for nodes the device lacks; a file whose channel count the
// device does not offer; state directories that cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/host_run.h"
#include "tools/host/host_session.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEffectsDevice = E2E_SOURCE_DIR "/tests/fixtures/uac1/chip_c_effects_speaker.txt";

// ---- crafted WAV files ------------------------------------------------------------

enum class Container { kRiff, kRifx, kRf64, kW64 };

const char* ContainerName(Container c) {
    switch (c) {
        case Container::kRiff: return "RIFF";
        case Container::kRifx: return "RIFX";
        case Container::kRf64: return "RF64";
        case Container::kW64: return "Wave64";
    }
    return "";
}

// A file's shape: 16-bit PCM, its fmt values, its sample bytes, what its
// data chunk declares (-1: the bytes given) and the chunks' order.
struct Shape {
    uint16_t channels = 2;
    uint32_t rate = 48000;
    size_t dataBytes = 160;  // 40 stereo frames
    int64_t declared = -1;
    size_t cut = 0;  // bytes cut off the end
    bool dataFirst = false;
    bool ds64 = true;  // RF64 only
};

class Image {
public:
    explicit Image(bool bigEndian) : m_Big(bigEndian) {}
    void Text(const char* text) { m_Bytes.insert(m_Bytes.end(), text, text + std::strlen(text)); }
    void Bytes(const uint8_t* data, size_t n) { m_Bytes.insert(m_Bytes.end(), data, data + n); }
    void Number(uint64_t value, int width) {
        for (int i = 0; i < width; i++) m_Bytes.push_back((uint8_t)(value >> (8 * (m_Big ? width - 1 - i : i))));
    }
    void Append(const Image& other) { Bytes(other.m_Bytes.data(), other.m_Bytes.size()); }
    size_t Size() const { return m_Bytes.size(); }
    std::vector<uint8_t>& Data() { return m_Bytes; }

private:
    bool m_Big;
    std::vector<uint8_t> m_Bytes;
};

// Sample bytes as the pin takes them (little-endian), frame after frame.
std::vector<uint8_t> PcmBytes(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; i++) out[i] = (uint8_t)(i * 7 + 3);
    return out;
}

Image FmtBody(const Shape& s, bool big) {
    Image fmt(big);
    fmt.Number(1, 2);
    fmt.Number(s.channels, 2);
    fmt.Number(s.rate, 4);
    fmt.Number((uint64_t)s.rate * s.channels * 2, 4);
    fmt.Number(s.channels * 2u, 2);
    fmt.Number(16, 2);
    return fmt;
}

const uint8_t kW64Riff[] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
const uint8_t kW64Tail[] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// One chunk: a four-letter code and its size (Wave64: the code's GUID and
// a size that counts the 24-byte header).
Image Chunk(Container c, const char* id, uint64_t declared, const Image& body) {
    Image chunk(c == Container::kRifx);
    chunk.Text(id);
    if (c == Container::kW64) {
        chunk.Bytes(kW64Tail, sizeof(kW64Tail));
        chunk.Number(declared + 24, 8);
    } else {
        chunk.Number(c == Container::kRf64 && std::strcmp(id, "data") == 0 ? 0xFFFFFFFFu : declared, 4);
    }
    chunk.Append(body);
    return chunk;
}

std::vector<uint8_t> Craft(Container c, const Shape& s) {
    const bool big = c == Container::kRifx;
    const std::vector<uint8_t> pcm = PcmBytes(s.dataBytes);
    Image samples(big);
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.Number((uint64_t)(pcm[i] | pcm[i + 1] << 8), 2);
    const uint64_t declared = s.declared < 0 ? s.dataBytes : (uint64_t)s.declared;
    const Image fmt = FmtBody(s, big);
    const Image fmtChunk = Chunk(c, "fmt ", fmt.Size(), fmt), dataChunk = Chunk(c, "data", declared, samples);
    Image body(big);
    if (c == Container::kW64) {
        body.Text("wave");
        body.Bytes(kW64Tail, sizeof(kW64Tail));
    } else {
        body.Text("WAVE");
    }
    if (c == Container::kRf64 && s.ds64) {
        Image ds64(false);
        ds64.Number(0, 8);
        ds64.Number(declared, 8);
        ds64.Number(declared / 4, 8);
        ds64.Number(0, 4);
        body.Append(Chunk(c, "ds64", ds64.Size(), ds64));
    }
    body.Append(s.dataFirst ? dataChunk : fmtChunk);
    body.Append(s.dataFirst ? fmtChunk : dataChunk);
    Image file(big);
    if (c == Container::kW64) {
        file.Bytes(kW64Riff, sizeof(kW64Riff));
        file.Number(body.Size() + 24, 8);
    } else {
        file.Text(c == Container::kRiff ? "RIFF" : c == Container::kRifx ? "RIFX" : "RF64");
        file.Number(c == Container::kRf64 ? 0xFFFFFFFFu : body.Size(), 4);
    }
    file.Append(body);
    file.Data().resize(file.Size() - s.cut);
    return file.Data();
}

std::string Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return path;
}

std::vector<uint8_t> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct WavCase {
    const char* name;
    Shape shape;
    // Exit 0: the frames played and the warning ("" for none); exit 1: the
    // reason after "FILE: " (CONTAINER stands for the container's name).
    int code;
    uint64_t frames;
    const char* message;
};

struct ContainerWavCase {
    Container container;
    WavCase wav;
};

void PrintTo(const ContainerWavCase& c, std::ostream* os) { *os << ContainerName(c.container) << c.wav.name; }

Shape With(void (*edit)(Shape&)) {
    Shape s;
    edit(s);
    return s;
}

const WavCase kWavCases[] = {
    {"Whole", Shape(), 0, 40, ""},
    {"Truncated", With([](Shape& s) { s.cut = 10; }), 0, 37,
     "the data chunk declares 160 bytes, the file holds 150; playing the whole frames present"},
    {"SizePastTheEnd", With([](Shape& s) { s.declared = 4160; }), 0, 40,
     "the data chunk declares 4160 bytes, the file holds 160; playing the whole frames present"},
    {"DeclaresNoneWithAudioAfter", With([](Shape& s) { s.declared = 0; }), 1, 0,
     "CONTAINER file: the data chunk declares 0 bytes and 160 bytes follow it (a header never finished); not played"},
    {"NoFrames", With([](Shape& s) { s.dataBytes = 0; }), 1, 0, "holds no audio frames"},
    {"LessThanAFrame", With([](Shape& s) { s.dataBytes = 2; }), 1, 0, "holds no audio frames"},
    {"ZeroHz", With([](Shape& s) { s.rate = 0; }), 1, 0, "CONTAINER file: the fmt chunk gives a sample rate of 0 Hz"},
    {"ZeroChannels", With([](Shape& s) { s.channels = 0; }), 1, 0, "CONTAINER file: the fmt chunk gives 0 channels"},
};

std::vector<ContainerWavCase> AllWavCases() {
    std::vector<ContainerWavCase> cases;
    for (Container c : {Container::kRiff, Container::kRifx, Container::kRf64, Container::kW64})
        for (const WavCase& w : kWavCases) cases.push_back({c, w});
    // The data chunk before fmt: libsndfile reads RF64 so (the frames as
    // they are), not the others (the reason, not libsndfile's words).
    const char* before = "CONTAINER file: the data chunk comes before the fmt chunk, which must come first";
    const Shape dataFirst = With([](Shape& s) { s.dataFirst = true; });
    cases.push_back({Container::kRiff, {"DataBeforeFmt", dataFirst, 1, 0, before}});
    cases.push_back({Container::kRifx, {"DataBeforeFmt", dataFirst, 1, 0, before}});
    cases.push_back({Container::kW64, {"DataBeforeFmt", dataFirst, 1, 0, before}});
    cases.push_back({Container::kRf64, {"DataBeforeFmt", dataFirst, 0, 40, ""}});
    cases.push_back({Container::kRf64, {"WithoutDs64", With([](Shape& s) { s.ds64 = false; }), 1, 0,
                                        "RF64 file: no ds64 chunk before the data chunk (it holds the file's sizes)"}});
    return cases;
}

class WavInputTest : public ::testing::TestWithParam<ContainerWavCase> {};

// Played: the warning when the data chunk declares more than the file
// holds, and exactly the whole frames present, bit for bit; refused:
// exit 1 and the reason after the file's name.
TEST_P(WavInputTest, PlaysTheWholeFramesPresentOrSaysWhyNot) {
    const Container container = GetParam().container;
    const WavCase& c = GetParam().wav;
    const std::string dir = TestDirectory("wav-input");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = Save(dir + "/in.wav", Craft(container, c.shape));
    const HostRun run = RunUachost({"--quiet", "play", "--wav", path, "--out", dir + "/out.wav"});
    ASSERT_EQ(run.code, c.code) << Describe(run);
    std::string message = c.message;
    if (message.rfind("CONTAINER", 0) == 0) message.replace(0, 9, ContainerName(container));
    if (c.code != 0) {
        EXPECT_THAT(run.err, HasSubstr("uachost: " + path + ": " + message)) << Describe(run);
        return;
    }
    EXPECT_THAT(run.out, HasSubstr("played " + std::to_string(c.frames) + " frames")) << Describe(run);
    if (message.empty()) EXPECT_EQ(run.err, "");
    else EXPECT_EQ(run.err, "uachost: warning: " + path + ": " + message + "\n");
    host::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, &error)) << error;
    std::vector<uint8_t> read(4096);
    read.resize(reader.Read(read.data(), read.size()));
    EXPECT_EQ(read, PcmBytes(c.frames * 4));
}

INSTANTIATE_TEST_SUITE_P(Files, WavInputTest, ::testing::ValuesIn(AllWavCases()), [](const auto& info) {
    return std::string(ContainerName(info.param.container)) + info.param.wav.name;
});

// The microphone file reads the same way: a truncated one warns once and
// sends its whole frames, one without frames is refused.
TEST(WavInputTest, AMicrophoneFileSaysWhatItLacks) {
    const std::string dir = TestDirectory("wav-input-mic");
    ASSERT_TRUE(host::MakeDirectories(dir));
    Shape mono;
    mono.channels = 1;
    mono.dataBytes = 9600;
    mono.cut = 4801;
    const std::string cut = Save(dir + "/cut.wav", Craft(Container::kW64, mono));
    HostRun run = RunUachost({"--quiet", "--mic-wav", cut, "record", "--seconds", "0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("uachost: warning: " + cut + ": the data chunk declares 9600 bytes, the file holds 4799"));
    EXPECT_THAT(run.err, HasSubstr("ended at frame 2399 of the 4800 recorded"));
    mono.dataBytes = 0;
    mono.cut = 0;
    const std::string empty = Save(dir + "/empty.wav", Craft(Container::kRiff, mono));
    run = RunUachost({"--mic-wav", empty, "record", "--seconds", "0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, 1) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr(empty + ": holds no audio frames"));
}

// ---- an output never replaces an input -----------------------------------------

struct SameFileCase {
    const char* name;
    std::vector<std::string> args;  // DIR/ is the test's directory; OUT the output named
    const char* output;             // the file the output names (a link to it when linked)
    const char* message;            // DIR/ and OUT replaced
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFileTest : public ::testing::TestWithParam<std::tuple<SameFileCase, bool>> {};

std::string InDir(std::string text, const std::string& dir, const std::string& out) {
    for (size_t at; (at = text.find("DIR/")) != std::string::npos;) text.replace(at, 3, dir);
    for (size_t at; (at = text.find("OUT")) != std::string::npos;) text.replace(at, 3, out);
    return text;
}

// Named directly or through a symbolic link, the input is refused as an
// output before anything runs and stays byte for byte as it was.
TEST_P(SameFileTest, IsBadInputNamingBothAndLeavesTheInput) {
    const SameFileCase& c = std::get<0>(GetParam());
    const bool linked = std::get<1>(GetParam());
    const std::string dir = TestDirectory("same-file");
    ASSERT_TRUE(host::MakeDirectories(dir + "/state"));
    Save(dir + "/in.wav", Craft(Container::kRiff, Shape()));
    Shape mono;
    mono.channels = 1;
    Save(dir + "/mic.wav", Craft(Container::kRiff, mono));
    std::ifstream device(E2E_SOURCE_DIR "/tests/fixtures/uac1/headset.hex", std::ios::binary);
    std::ofstream(dir + "/device.hex", std::ios::binary) << device.rdbuf();
    ASSERT_EQ(RunUachost({"--state", dir + "/state", "show"}).code, 0);
    const std::string target = InDir(c.output, dir, "");
    std::string out = target;
    if (linked) {
        out = dir + "/link";
        ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    }
    const std::vector<uint8_t> before = Load(target);
    ASSERT_FALSE(before.empty());
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(InDir(a, dir, out));
    const HostRun run = RunUachost(args);
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_EQ(run.err, "uachost: " + InDir(c.message, dir, out) +
                           ": writing it would replace that input; name another output (nothing was run)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Load(target), before) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SameFileTest,
    ::testing::Combine(
        ::testing::Values(
            SameFileCase{"Wav", {"play", "--wav", "DIR/in.wav", "--out", "OUT"}, "DIR/in.wav",
                         "--out OUT is the same file as --wav DIR/in.wav"},
            SameFileCase{"MicWav", {"--mic-wav", "DIR/mic.wav", "record", "--seconds", "0.1", "--out", "OUT"},
                         "DIR/mic.wav", "--out OUT is the same file as --mic-wav DIR/mic.wav"},
            SameFileCase{"Device", {"--device", "DIR/device.hex", "play", "--tone", "440", "--out", "OUT"},
                         "DIR/device.hex", "--out OUT is the same file as --device DIR/device.hex"},
            SameFileCase{"RegistryImage", {"--state", "DIR/state", "record", "--seconds", "0.1", "--out", "OUT"},
                         "DIR/state/registry.txt",
                         "--out OUT is the same file as the registry image (--state DIR/state) DIR/state/registry.txt"}),
        ::testing::Bool()),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Linked" : ""); });

// demo writes into --state DIR: a file there that is the microphone file
// (a link to it) is refused the same way.
TEST(SameFileTest, ADemoFileInTheStateThatIsTheMicrophoneFileIsRefused) {
    const std::string dir = TestDirectory("same-file-demo");
    ASSERT_TRUE(host::MakeDirectories(dir + "/state"));
    Shape mono;
    mono.channels = 1;
    const std::vector<uint8_t> mic = Craft(Container::kRiff, mono);
    Save(dir + "/mic.wav", mic);
    ASSERT_EQ(symlink((dir + "/mic.wav").c_str(), (dir + "/state/recorded.wav").c_str()), 0);
    const HostRun run = RunUachost({"--state", dir + "/state", "--mic-wav", dir + "/mic.wav", "demo", "--seconds", "0.1"});
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("demo's output (--state " + dir + "/state) " + dir +
                                   "/state/recorded.wav is the same file as --mic-wav " + dir + "/mic.wav"));
    EXPECT_EQ(Load(dir + "/mic.wav"), mic);
}

// ---- a missing node is bad input -----------------------------------------------

struct NodeCase {
    const char* name;
    bool effectsDevice;  // else the built-in headset, which has no effect nodes
    std::vector<std::string> args;
    const char* message;  // a part of the reason
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class MissingNodeTest : public ::testing::TestWithParam<NodeCase> {};

constexpr char kHeadsetNodes[] = "its nodes: mute (0, 2), volume (1, 3)";
constexpr char kEffectsNodes[] = "its nodes: mute (0), surround effect (1), headphone effect (2)";
constexpr char kWhereEffectsAre[] =
    "effect nodes come with chip family C devices whose feature unit holds the vendor control block, such as the "
    "one of --device tests/fixtures/uac1/chip_c_effects_speaker.txt; nothing was set";

TEST_P(MissingNodeTest, IsBadInputNamingTheNodesThereAre) {
    const NodeCase& c = GetParam();
    const std::string dir = TestDirectory("missing-node");
    std::vector<std::string> args = {"--state", dir + "/state"};
    if (c.effectsDevice) args.insert(args.end(), {"--device", kEffectsDevice});
    args.push_back("set");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = RunUachost(args);
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr(c.message)) << Describe(run);
    EXPECT_EQ(run.out, "") << "something was set";
}

const std::string kNoSurround = std::string("the built-in headset has no surround effect node; ") + kHeadsetNodes + "; " +
                                kWhereEffectsAre;
const std::string kNoHeadphone = std::string("the built-in headset has no headphone effect node; ") + kHeadsetNodes +
                                 "; " + kWhereEffectsAre;
const std::string kNoVolume = kEffectsDevice + " has no volume node; " + kEffectsNodes + "; nothing was set";

INSTANTIATE_TEST_SUITE_P(
    Set, MissingNodeTest,
    ::testing::Values(
        NodeCase{"Surround", false, {"--surround", "1"}, kNoSurround.c_str()},
        NodeCase{"SurroundAtANode", false, {"--node", "1", "--surround", "1"}, kNoSurround.c_str()},
        NodeCase{"Headphone", false, {"--headphone", "1"}, kNoHeadphone.c_str()},
        NodeCase{"HeadphoneAtANode", false, {"--node", "3", "--headphone", "1"}, kNoHeadphone.c_str()},
        NodeCase{"Room", false, {"--room", "1"}, kNoHeadphone.c_str()},
        NodeCase{"Volume", true, {"--volume", "-6"}, kNoVolume.c_str()},
        NodeCase{"VolumeAtANode", true, {"--node", "1", "--volume", "-6"}, kNoVolume.c_str()},
        NodeCase{"VolumeAndSurround", true, {"--surround", "1", "--volume", "-6"}, kNoVolume.c_str()},
        // The node named must be an effect node of the kind asked.
        NodeCase{"HeadphoneAtAnotherNode", true, {"--node", "3", "--headphone", "1"},
                 "has no headphone effect node 3; its headphone effect nodes: 2; nothing was set"},
        NodeCase{"SurroundAtTheHeadphoneNode", true, {"--node", "2", "--surround", "1"},
                 "has no surround effect node 2; its surround effect nodes: 1; nothing was set"}),
    [](const auto& info) { return std::string(info.param.name); });

// The node named is the one set.
TEST(MissingNodeTest, AnEffectAtItsNodeIsSet) {
    const std::string dir = TestDirectory("effect-at-node");
    const HostRun run = RunUachost({"--state", dir, "--device", kEffectsDevice, "set", "--node", "2", "--headphone", "1"});
    EXPECT_EQ(run.code, 0) << Describe(run);
    EXPECT_EQ(run.out, "headphone (node 2): on\n");
}

// ---- a format refused says how a file it takes is laid out -----------------------

TEST(FormatRefusalTest, NamesTheChannelLayoutThePinTakes) {
    const std::string dir = TestDirectory("layout");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = Save(dir + "/stereo.wav", Craft(Container::kRiff, Shape()));
    const HostRun run = RunUachost({"--device", kEffectsDevice, "play", "--wav", path, "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("  8 ch 48000 Hz 16/16 bit PCM mask 0x63F\n"
                                   "the render pin takes 8 channels in this order: FL FR FC LFE BL BR SL SR (mask 0x63F); "
                                   "a 2-channel file plays once it holds those 8 channels in that order, the ones it "
                                   "lacks as silence (the host converts nothing)\n"));
    // A channel count the pin offers at another rate needs no layout.
    Shape fast;
    fast.rate = 96000;
    const std::string other = Save(dir + "/fast.wav", Craft(Container::kRiff, fast));
    const HostRun headset = RunUachost({"play", "--wav", other, "--out", dir + "/x.wav"});
    EXPECT_EQ(headset.code, host::kExitBadInput) << Describe(headset);
    EXPECT_THAT(headset.err, Not(HasSubstr("the render pin takes")));
}

// ---- a state directory that cannot be made names the cause ----------------------

TEST(StateDirectoryTest, NamesWhatStandsInTheWay) {
    const std::string dir = TestDirectory("state-cause");
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::ofstream(dir + "/file") << "x";
    ASSERT_EQ(symlink((dir + "/nothing").c_str(), (dir + "/dangling").c_str()), 0);
    const struct {
        std::string state, reason;
    } cases[] = {
        {dir + "/file", dir + "/file exists and is not a directory"},
        {dir + "/file/sub", dir + "/file exists and is not a directory"},
        {dir + "/dangling", dir + "/dangling is a symbolic link to nothing"},
        {dir + "/dangling/sub", dir + "/dangling is a symbolic link to nothing"},
    };
    for (const auto& c : cases) {
        const HostRun run = RunUachost({"--state", c.state, "show"});
        EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
        EXPECT_EQ(run.err, "uachost: cannot create the state directory " + c.state + ": " + c.reason + "\n");
    }
}

}  // namespace
}  // namespace e2etest
