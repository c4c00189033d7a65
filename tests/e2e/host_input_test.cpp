// What the host program makes of the inputs a user gives it: WAV files in
// every container whose data chunk declares more or less than the file
// holds, whose chunks contradict each other or whose header cannot be
// read; outputs that name an input; set options for nodes the device
// lacks; a file whose format the device does not offer, and the hint that
// leads to one it does; state directories that cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/host_run.h"
#include "tools/host/host_session.h"
#include "tools/host/host_stream.h"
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

// One chunk of a crafted file: its code, its body, the size its header
// declares (-1: the body's; RF64's data chunk: 0xFFFFFFFF, which sends the
// reader to the ds64 chunk) and whether the padding after a body of a size
// the container does not align to is written.
struct Part {
    std::string id;
    std::vector<uint8_t> body;
    int64_t declared = -1;
    bool padded = true;
};

using Parts = std::vector<Part>;

// A file's shape: its fmt values (an extensible fmt for tag 0xFFFE), its
// sample bytes, what its data chunk declares (-1: the bytes given) and the
// chunks' order; edit changes the chunks before they are written.
struct Shape {
    uint16_t tag = 1;
    uint16_t channels = 2, bits = 16;
    uint32_t rate = 48000;
    uint32_t mask = 0;
    size_t dataBytes = 160;  // 40 stereo frames
    int64_t declared = -1;
    size_t cut = 0;  // bytes cut off the end
    size_t zeros = 0;  // zero bytes after the last chunk
    bool dataFirst = false;
    bool ds64 = true;  // RF64 only
    void (*edit)(Parts& parts, bool bigEndian) = nullptr;
};

// Sample bytes as the pin takes them (little-endian), frame after frame.
std::vector<uint8_t> PcmBytes(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; i++) out[i] = (uint8_t)(i * 7 + 3);
    return out;
}

Image FmtBody(const Shape& s, bool big) {
    Image fmt(big);
    const uint32_t block = s.channels * (s.bits / 8u);
    fmt.Number(s.tag, 2);
    fmt.Number(s.channels, 2);
    fmt.Number(s.rate, 4);
    fmt.Number((uint64_t)s.rate * block, 4);
    fmt.Number(block, 2);
    fmt.Number(s.bits, 2);
    if (s.tag != 0xFFFE) return fmt;
    static const uint8_t kPcmTail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.Number(22, 2);
    fmt.Number(s.bits, 2);
    fmt.Number(s.mask, 4);
    fmt.Number(1, 4);
    fmt.Bytes(kPcmTail, sizeof(kPcmTail));
    return fmt;
}

const uint8_t kW64Riff[] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
const uint8_t kW64Tail[] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// One chunk: a four-letter code and its size (Wave64: the code's GUID and
// a size that counts the 24-byte header; a declared size is the field as
// written), the body and its padding.
Image Chunk(Container c, const Part& part) {
    Image chunk(c == Container::kRifx);
    const uint64_t size = part.declared < 0 ? part.body.size() : (uint64_t)part.declared;
    chunk.Text(part.id.c_str());
    if (c == Container::kW64) {
        chunk.Bytes(kW64Tail, sizeof(kW64Tail));
        chunk.Number(part.declared < 0 ? size + 24 : size, 8);
    } else {
        chunk.Number(c == Container::kRf64 && part.id == "data" && part.declared < 0 ? 0xFFFFFFFFu : size, 4);
    }
    chunk.Bytes(part.body.data(), part.body.size());
    const size_t align = c == Container::kW64 ? 8 : 2;
    if (part.padded) chunk.Data().resize((chunk.Size() + align - 1) / align * align);
    return chunk;
}

std::vector<uint8_t> Ds64Body(uint64_t dataBytes) {
    Image ds64(false);
    ds64.Number(0, 8);
    ds64.Number(dataBytes, 8);
    ds64.Number(dataBytes / 4, 8);
    ds64.Number(0, 4);
    return ds64.Data();
}

std::vector<uint8_t> Craft(Container c, const Shape& s) {
    const bool big = c == Container::kRifx;
    const std::vector<uint8_t> pcm = PcmBytes(s.dataBytes);
    Image samples(big);
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.Number((uint64_t)(pcm[i] | pcm[i + 1] << 8), 2);
    const int64_t declared = s.declared < 0 ? (int64_t)s.dataBytes : s.declared;
    const bool wave64 = c == Container::kW64;
    Parts parts = {{"fmt ", FmtBody(s, big).Data()},
                   {"data", samples.Data(), c == Container::kRf64 ? -1 : wave64 ? declared + 24 : declared}};
    if (s.dataFirst) std::swap(parts[0], parts[1]);
    if (c == Container::kRf64 && s.ds64)
        parts.insert(parts.begin(), {"ds64", Ds64Body((uint64_t)declared)});
    if (s.edit) s.edit(parts, big);
    Image body(big);
    if (wave64) {
        body.Text("wave");
        body.Bytes(kW64Tail, sizeof(kW64Tail));
    } else {
        body.Text("WAVE");
    }
    for (const Part& part : parts) body.Append(Chunk(c, part));
    Image file(big);
    if (wave64) {
        file.Bytes(kW64Riff, sizeof(kW64Riff));
        file.Number(body.Size() + 24, 8);
    } else {
        file.Text(c == Container::kRiff ? "RIFF" : c == Container::kRifx ? "RIFX" : "RF64");
        file.Number(c == Container::kRf64 ? 0xFFFFFFFFu : body.Size(), 4);
    }
    file.Append(body);
    file.Data().resize(file.Size() - s.cut + s.zeros);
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

Parts::iterator Find(Parts& parts, const char* id) {
    return std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.id == id; });
}

Shape Edited(void (*edit)(Parts&, bool)) {
    Shape s;
    s.edit = edit;
    return s;
}

// The ds64 chunk's data size.
void SetDs64Data(Parts& parts, uint64_t bytes) {
    for (int i = 0; i < 8; i++) Find(parts, "ds64")->body[8 + i] = (uint8_t)(bytes >> (8 * i));
}

// "..." in a message stands for what differs between containers (offsets,
// alignment).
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
    // A chunk after the audio never plays.
    {"ChunkAfterTheAudio", Edited([](Parts& p, bool) { p.push_back({"JUNK", std::vector<uint8_t>(4000, 0x55)}); }), 0, 40,
     ""},
    {"ZerosAfterTheAudio", With([](Shape& s) { s.zeros = 64; }), 0, 40, ""},
    {"TwoIdenticalFmtChunks", Edited([](Parts& p, bool) { p.insert(Find(p, "fmt "), *Find(p, "fmt ")); }), 0, 40, ""},
    {"TwoFmtChunksThatDiffer",
     Edited([](Parts& p, bool big) {
         Shape mono;
         mono.channels = 1;
         p.insert(Find(p, "fmt ") + 1, {"fmt ", FmtBody(mono, big).Data()});
     }),
     1, 0,
     "CONTAINER file: two fmt chunks that differ, at bytes ...; not played, as which one describes the audio is not "
     "known"},
    {"TwoDataChunks", Edited([](Parts& p, bool) { p.push_back(*Find(p, "data")); }), 1, 0,
     "CONTAINER file: two data chunks, at bytes ...; not played, as which one holds the audio is not known"},
    {"FmtOfNoBytes", Edited([](Parts& p, bool) { Find(p, "fmt ")->body.clear(); }), 1, 0,
     "CONTAINER file: the fmt chunk holds 0 bytes, fewer than the 16 of its fields"},
    {"FmtCutByTheEnd",
     [] {
         Shape s = Edited([](Parts& p, bool) { p.erase(Find(p, "data")); });
         s.cut = 6;
         return s;
     }(),
     1, 0, "CONTAINER file: the fmt chunk declares 16 bytes and the file ends 10 bytes into it"},
    {"OddChunkWithoutItsPad",
     Edited([](Parts& p, bool) { p.insert(Find(p, "fmt "), {"LIST", {1, 2, 3}, -1, false}); }), 1, 0,
     "CONTAINER file: the 'LIST' chunk at byte ... declares 3 bytes and lacks the padding to a multiple of ... bytes "
     "that must follow it: the next chunk starts at byte "},
    {"FloatOf16Bits", With([](Shape& s) { s.tag = 3; }), 1, 0,
     "CONTAINER file: the fmt chunk gives 16-bit float samples (float samples are 32 or 64 bits)"},
    {"RateOf2To31Hz", With([](Shape& s) { s.rate = 0x80000000u; }), 1, 0, "sample rate 2147483648"},
    // The truncation is seen past any number of chunks.
    {"ManyChunksBeforeCutAudio",
     [] {
         Shape s = Edited([](Parts& p, bool) { p.insert(Find(p, "data"), 5000, Part{"JUNK", {}}); });
         s.cut = 10;
         return s;
     }(),
     0, 37, "the data chunk declares 160 bytes, the file holds 150; playing the whole frames present"},
};

// RF64: the ds64 chunk anywhere before the data chunk, and what its sizes
// say.
const WavCase kRf64Cases[] = {
    {"JunkBeforeDs64", Edited([](Parts& p, bool) { p.insert(p.begin(), {"JUNK", std::vector<uint8_t>(28)}); }), 0, 40, ""},
    {"Ds64AfterFmt", Edited([](Parts& p, bool) { std::swap(p[0], p[1]); }), 0, 40, ""},
    {"Ds64AfterTheData", Edited([](Parts& p, bool) { std::rotate(p.begin(), p.begin() + 1, p.end()); }), 1, 0,
     "RF64 file: no ds64 chunk before the data chunk (it holds the file's sizes)"},
    {"Ds64SaysNoBytesWithTheSizeSet",
     Edited([](Parts& p, bool) {
         SetDs64Data(p, 0);
         Find(p, "data")->declared = 160;
     }),
     1, 0, "RF64 file: the data chunk declares 160 bytes and the ds64 chunk 0; not played, as where its audio ends is not known"},
    {"ShortDs64", Edited([](Parts& p, bool) { Find(p, "ds64")->body.resize(16); }), 1, 0,
     "RF64 file: the ds64 chunk holds 16 bytes, fewer than the 28 of its sizes and table count"},
    {"Ds64TableWithoutEntries", Edited([](Parts& p, bool) { Find(p, "ds64")->body[24] = 2; }), 1, 0,
     "RF64 file: the ds64 chunk's table counts 2 entries of 12 bytes and the chunk holds 0 bytes after its sizes"},
    {"Ds64DeclaresAllBytes", Edited([](Parts& p, bool) { SetDs64Data(p, UINT64_MAX); }), 0, 40,
     "the data chunk declares 18446744073709551615 bytes, the file holds 160; playing the whole frames present"},
};

// Wave64: a size field that does not count the chunk's own header.
const WavCase kW64Cases[] = {
    {"DataSize8", Edited([](Parts& p, bool) { Find(p, "data")->declared = 8; }), 1, 0,
     "Wave64 file: the data chunk at byte 80 gives its size as 8 bytes, less than its own 24-byte header"},
    {"DataSize23", Edited([](Parts& p, bool) { Find(p, "data")->declared = 23; }), 1, 0,
     "Wave64 file: the data chunk at byte 80 gives its size as 23 bytes, less than its own 24-byte header"},
};

std::vector<ContainerWavCase> AllWavCases() {
    std::vector<ContainerWavCase> cases;
    for (Container c : {Container::kRiff, Container::kRifx, Container::kRf64, Container::kW64})
        for (const WavCase& w : kWavCases) cases.push_back({c, w});
    for (const WavCase& w : kRf64Cases) cases.push_back({Container::kRf64, w});
    for (const WavCase& w : kW64Cases) cases.push_back({Container::kW64, w});
    // The data chunk before fmt: RF64 files are read so (the frames as
    // they are), the others are refused with the reason.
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

// Each part of a message between its "..." is in text, in order.
::testing::AssertionResult SaysInOrder(const std::string& text, const std::string& message) {
    size_t at = 0, from = 0;
    for (size_t dots; from <= message.size(); from = dots + 3) {
        dots = message.find("...", from);
        if (dots == std::string::npos) dots = message.size();
        const std::string part = message.substr(from, dots - from);
        const size_t found = text.find(part, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text;
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

// The played frames of a run: the frames of its output after the lead-in
// that it names, as many as it says it played.
std::vector<uint8_t> PlayedBytes(const HostRun& run, const std::string& out) {
    std::smatch m;
    if (!std::regex_search(run.out, m, std::regex("received (\\d+) frames of lead-in silence, (\\d+) played frames")))
        return {};
    host::WavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(out, &error)) << error;
    std::vector<uint8_t> all((size_t)reader.Bytes());
    all.resize(reader.Read(all.data(), all.size()));
    const size_t block = reader.Format().Format.nBlockAlign, lead = std::stoul(m[1]) * block, played = std::stoul(m[2]) * block;
    if (lead + played > all.size()) return {};
    return std::vector<uint8_t>(all.begin() + (long)lead, all.begin() + (long)(lead + played));
}

// The samples of PcmBytes as the microphone takes them: 16-bit samples
// left-aligned in 32 bits.
std::vector<int32_t> MicSamplesOf(size_t bytes) {
    const std::vector<uint8_t> pcm = PcmBytes(bytes);
    std::vector<int32_t> samples;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back((int32_t)((uint32_t)(pcm[i] | pcm[i + 1] << 8) << 16));
    return samples;
}

class WavInputTest : public ::testing::TestWithParam<ContainerWavCase> {};

// Played: the warning when the data chunk declares more than the file
// holds, and exactly the frames the data chunk holds, bit for bit, as the
// device received them; refused: exit 1 and the reason after the file's
// name. The microphone's reader takes the same frames or gives the same
// reason.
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
    WAVEFORMATEXTENSIBLE format;
    std::vector<int32_t> mic;
    std::string warning, error;
    const bool micRead = host::ReadWavSamples(path, 1u << 20, &format, &mic, &warning, &error);
    if (c.code != 0) {
        EXPECT_TRUE(SaysInOrder(run.err, "uachost: " + path + ": " + message));
        EXPECT_FALSE(micRead);
        EXPECT_TRUE(SaysInOrder(error, path + ": " + message));
        return;
    }
    EXPECT_THAT(run.out, HasSubstr("played " + std::to_string(c.frames) + " frames")) << Describe(run);
    if (message.empty()) EXPECT_EQ(run.err, "");
    else EXPECT_EQ(run.err, "uachost: warning: " + path + ": " + message + "\n");
    EXPECT_EQ(PlayedBytes(run, dir + "/out.wav"), PcmBytes(c.frames * 4));
    ASSERT_TRUE(micRead) << error;
    EXPECT_EQ(mic, MicSamplesOf(c.frames * 4));
    EXPECT_EQ(warning, message.empty() ? "" : path + ": " + message);
}

INSTANTIATE_TEST_SUITE_P(Files, WavInputTest, ::testing::ValuesIn(AllWavCases()), [](const auto& info) {
    return std::string(ContainerName(info.param.container)) + info.param.wav.name;
});

// A chunk whose declared size runs past the end of the file before the fmt
// or data chunk was found hides where that chunk would be: the chunk is
// named with where it starts and what it declares, not taken for the end
// of a file without an fmt or data chunk.
struct PastTheEndCase {
    const char* name;
    Container container;
    Shape shape;
    const char* reason;  // after "FILE: CONTAINER file: "
};

void PrintTo(const PastTheEndCase& c, std::ostream* os) { *os << ContainerName(c.container) << c.name; }

// A JUNK chunk of size field 0xFFFFFFF0 (Wave64: a size field that counts
// its 24-byte header) and no body, before the chunk named.
void JunkPastTheEndBefore(Parts& p, const char* id) { p.insert(Find(p, id), {"JUNK", {}, 0xFFFFFFF0}); }
const Shape kJunkBeforeFmt = Edited([](Parts& p, bool) { JunkPastTheEndBefore(p, "fmt "); });
const Shape kJunkBeforeData = Edited([](Parts& p, bool) { JunkPastTheEndBefore(p, "data"); });

Shape DataPastTheEndFirst() {
    Shape s;
    s.dataFirst = true;
    s.declared = 4160;
    return s;
}

const PastTheEndCase kPastTheEndCases[] = {
    {"JunkBeforeFmt", Container::kRiff, kJunkBeforeFmt,
     "the 'JUNK' chunk at byte 12 declares 4294967280 bytes and the file ends 192 bytes into it; no fmt or data chunk "
     "comes before it"},
    {"JunkBeforeData", Container::kRiff, kJunkBeforeData,
     "the 'JUNK' chunk at byte 36 declares 4294967280 bytes and the file ends 168 bytes into it; no data chunk comes "
     "before it"},
    {"JunkBeforeFmt", Container::kRifx, kJunkBeforeFmt,
     "the 'JUNK' chunk at byte 12 declares 4294967280 bytes and the file ends 192 bytes into it; no fmt or data chunk "
     "comes before it"},
    {"JunkBeforeData", Container::kRifx, kJunkBeforeData,
     "the 'JUNK' chunk at byte 36 declares 4294967280 bytes and the file ends 168 bytes into it; no data chunk comes "
     "before it"},
    {"JunkBeforeFmt", Container::kRf64, kJunkBeforeFmt,
     "the 'JUNK' chunk at byte 48 declares 4294967280 bytes and the file ends 192 bytes into it; no fmt or data chunk "
     "comes before it"},
    {"JunkBeforeData", Container::kRf64, kJunkBeforeData,
     "the 'JUNK' chunk at byte 72 declares 4294967280 bytes and the file ends 168 bytes into it; no data chunk comes "
     "before it"},
    {"JunkBeforeFmt", Container::kW64, kJunkBeforeFmt,
     "the 'JUNK' chunk at byte 40 declares 4294967256 bytes and the file ends 224 bytes into it; no fmt or data chunk "
     "comes before it"},
    {"JunkBeforeData", Container::kW64, kJunkBeforeData,
     "the 'JUNK' chunk at byte 80 declares 4294967256 bytes and the file ends 184 bytes into it; no data chunk comes "
     "before it"},
    // A data chunk that runs past the end plays what it holds, but not
    // before an fmt chunk (RF64 puts it there legally).
    {"DataBeforeFmt", Container::kRiff, DataPastTheEndFirst(),
     "the data chunk at byte 12 declares 4160 bytes and the file ends 184 bytes into it; no fmt chunk comes before it"},
    {"DataBeforeFmt", Container::kRf64, DataPastTheEndFirst(),
     "the data chunk at byte 48 declares 4160 bytes and the file ends 184 bytes into it; no fmt chunk comes before it"},
};

class PastTheEndTest : public ::testing::TestWithParam<PastTheEndCase> {};

TEST_P(PastTheEndTest, NamesTheChunkThatRunsPastTheEnd) {
    const PastTheEndCase& c = GetParam();
    const std::string dir = TestDirectory("wav-past-the-end");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = Save(dir + "/in.wav", Craft(c.container, c.shape));
    const std::string line = path + ": " + ContainerName(c.container) + " file: " + c.reason;
    const HostRun run = RunUachost({"--quiet", "play", "--wav", path, "--out", dir + "/out.wav"});
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_EQ(run.err, "uachost: " + line + "\n");
    WAVEFORMATEXTENSIBLE format;
    std::vector<int32_t> mic;
    std::string warning, error;
    EXPECT_FALSE(host::ReadWavSamples(path, 1u << 20, &format, &mic, &warning, &error));
    EXPECT_EQ(error, line);
}

INSTANTIATE_TEST_SUITE_P(Files, PastTheEndTest, ::testing::ValuesIn(kPastTheEndCases), [](const auto& info) {
    return std::string(ContainerName(info.param.container)) + info.param.name;
});

// A chunk after the microphone file's audio is not sent: the recording
// goes on in silence after the file's frames.
TEST(WavInputTest, AMicrophoneFileEndsWithItsDataChunk) {
    const std::string dir = TestDirectory("wav-input-mic-after");
    ASSERT_TRUE(host::MakeDirectories(dir));
    Shape mono = Edited([](Parts& p, bool) { p.push_back({"JUNK", std::vector<uint8_t>(4096, 0x55)}); });
    mono.channels = 1;
    mono.dataBytes = 4800;
    const std::string path = Save(dir + "/mic.wav", Craft(Container::kW64, mono));
    const HostRun run = RunUachost({"--quiet", "--mic-wav", path, "record", "--seconds", "0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("ended at frame 2400 of the 4800 recorded")) << Describe(run);
}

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

// ---- a format refused names one the pin takes ------------------------------------

const std::string k8ChannelDevice = E2E_SOURCE_DIR "/tests/fixtures/usb/uac1_speaker_8ch_48k_2ch_96k.txt";

// A RIFF file of 40 frames in the given format (extensible when it names
// positions).
std::string SaveFormat(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t mask) {
    Shape s;
    s.tag = mask != 0 ? 0xFFFE : 1;
    s.channels = channels;
    s.rate = rate;
    s.bits = bits;
    s.mask = mask;
    s.dataBytes = 40u * channels * (bits / 8u);
    return Save(path, Craft(Container::kRiff, s));
}

struct HintCase {
    const char* name;
    const std::string& device;
    uint16_t channels, bits;
    std::vector<std::string> hints;  // every hint line, in order
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class FormatHintTest : public ::testing::TestWithParam<HintCase> {};

// The hint names whole formats the pin takes: a file made as each says
// plays.
TEST_P(FormatHintTest, AFileMadeAsTheHintSaysPlays) {
    const HintCase& c = GetParam();
    const std::string dir = TestDirectory("format-hint");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = SaveFormat(dir + "/in.wav", c.channels, 48000, c.bits, 0);
    const HostRun run = RunUachost({"--device", c.device, "play", "--wav", path, "--out", dir + "/x.wav"});
    ASSERT_EQ(run.code, host::kExitBadInput) << Describe(run);
    std::vector<std::string> hints;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("the render pin takes", 0) == 0) hints.push_back(line);
    ASSERT_EQ(hints, c.hints) << Describe(run);
    const std::regex format("takes (\\d+) channels in this order: [^(]*\\(mask 0x([0-9A-F]+)\\) at (\\d+)[^H]*Hz as (\\d+)-bit integer PCM");
    for (const std::string& hint : hints) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(hint, m, format)) << hint;
        const std::string made = SaveFormat(dir + "/made.wav", (uint16_t)std::stoul(m[1]), (uint32_t)std::stoul(m[3]),
                                            (uint16_t)std::stoul(m[4]), (uint32_t)std::stoul(m[2], nullptr, 16));
        const HostRun followed = RunUachost({"--quiet", "--device", c.device, "play", "--wav", made, "--out", dir + "/x.wav"});
        EXPECT_EQ(followed.code, 0) << hint << "\n" << Describe(followed);
    }
}

const std::string kTail = " channels in that order, the ones it lacks as silence, at that rate and in that sample format "
                          "(the host converts nothing)";

INSTANTIATE_TEST_SUITE_P(
    Devices, FormatHintTest,
    ::testing::Values(
        HintCase{"MonoOnTheTwoFormatSpeaker", k8ChannelDevice, 1, 16,
                 {"the render pin takes 8 channels in this order: FL FR FC LFE BL BR SL SR (mask 0x63F) at 48000 Hz as "
                  "16-bit integer PCM; a 1-channel file plays once it holds those 8" + kTail,
                  "the render pin takes 2 channels in this order: FL FR (mask 0x3) at 96000 Hz as 24-bit integer PCM; a "
                  "1-channel file plays once it holds those 2" + kTail}},
        HintCase{"Stereo24BitOnTheEffectsDevice", kEffectsDevice, 2, 24,
                 {"the render pin takes 8 channels in this order: FL FR FC LFE BL BR SL SR (mask 0x63F) at 48000 Hz as "
                  "16-bit integer PCM; a 2-channel file plays once it holds those 8" + kTail}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose format the pin offers but with other speaker positions is
// told the pin's: a file that names them, or none, plays.
TEST(FormatHintTest, OtherPositionsAreNamed) {
    const std::string dir = TestDirectory("format-hint-positions");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string wide = SaveFormat(dir + "/wide.wav", 8, 48000, 16, 0xFF);
    const HostRun run = RunUachost({"--device", k8ChannelDevice, "play", "--wav", wide, "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("\nthe render pin takes these 8 channels in this order: FL FR FC LFE BL BR SL SR "
                                   "(mask 0x63F); the file names FL FR FC LFE BL BR FLC FRC (mask 0xFF): it plays once "
                                   "its header names the pin's positions, or none (it then takes the pin's)\n"));
    for (uint32_t mask : {0x63Fu, 0u}) {
        const std::string made = SaveFormat(dir + "/made.wav", 8, 48000, 16, mask);
        const HostRun followed = RunUachost({"--quiet", "--device", k8ChannelDevice, "play", "--wav", made, "--out", dir + "/x.wav"});
        EXPECT_EQ(followed.code, 0) << "mask " << mask << "\n" << Describe(followed);
    }
}

// A channel count the pin offers at another rate needs no layout.
TEST(FormatHintTest, NoneForAChannelCountOfferedAtAnotherRate) {
    const std::string dir = TestDirectory("format-hint-rate");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string fast = SaveFormat(dir + "/fast.wav", 2, 96000, 16, 0);
    const HostRun headset = RunUachost({"play", "--wav", fast, "--out", dir + "/x.wav"});
    EXPECT_EQ(headset.code, host::kExitBadInput) << Describe(headset);
    EXPECT_THAT(headset.err, Not(HasSubstr("the render pin takes")));
}

// ---- a demo stopped before its steps says so -------------------------------------

// A stop request that came before the demo's first step: the demo says it
// ran none and wrote nothing, and exits as stopped.
TEST(DemoStopTest, BeforeItsFirstStepItSaysNothingWasDone) {
    const std::string dir = TestDirectory("demo-stop-first");
    host::RequestStop(SIGINT);
    const HostRun run = RunUachost({"--quiet", "--state", dir, "demo", "--seconds", "0.1"});
    host::RequestStop(0);
    EXPECT_EQ(run.code, 128 + SIGINT) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("uachost: interrupted by SIGINT before the demo's step \"play a 1 kHz tone at -20 "
                                   "dBFS\": it ran no step, so nothing was played, recorded or set and no file was "
                                   "written\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("everything it did was kept")));
    struct stat st;
    EXPECT_NE(stat((dir + "/played.wav").c_str(), &st), 0);
}

// ---- a state directory that cannot be made names the cause ----------------------

TEST(StateDirectoryTest, NamesWhatStandsInTheWay) {
    const std::string dir = TestDirectory("state-cause");
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::ofstream(dir + "/file") << "x";
    ASSERT_EQ(symlink((dir + "/nothing").c_str(), (dir + "/dangling").c_str()), 0);
    // A state directory that is there but whose SystemRoot cannot be made
    // is named as there: what could not be made is SystemRoot.
    ASSERT_TRUE(host::MakeDirectories(dir + "/rootless"));
    std::ofstream(dir + "/rootless/SystemRoot") << "x";
    const struct {
        std::string state, line;
    } cases[] = {
        {dir + "/file", "cannot create the state directory DIR/file: DIR/file exists and is not a directory"},
        {dir + "/file/sub", "cannot create the state directory DIR/file/sub: DIR/file exists and is not a directory"},
        {dir + "/dangling", "cannot create the state directory DIR/dangling: DIR/dangling is a symbolic link to nothing"},
        {dir + "/dangling/sub",
         "cannot create the state directory DIR/dangling/sub: DIR/dangling is a symbolic link to nothing"},
        {dir + "/rootless",
         "cannot use the state directory DIR/rootless: DIR/rootless/SystemRoot exists and is not a directory"},
    };
    for (const auto& c : cases) {
        const HostRun run = RunUachost({"--state", c.state, "show"});
        EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
        EXPECT_EQ(run.err, "uachost: " + InDir(c.line, dir, "") + "\n");
    }
}

}  // namespace
}  // namespace e2etest
