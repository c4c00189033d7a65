// Outputs past what a RIFF file holds: an output expected to reach the
// RIFF limit (less its margin) is written as RF64 and read back whole, by
// the host's own reader and by python's soundfile; every other output is
// written as before, byte for byte; a RIFF output that is given more than
// it was expected to hold stops before its limit, keeps its whole frames,
// and the command says why and exits 1. The test hooks that lower the limit
// and shorten the estimate let files of a few MB show all of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "portcls/portcls_guids.h"
#include "stream/wave/wave_guids.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/host_run.h"
#include "tests/e2e/wav_shape.h"
#include "tools/host/host_session.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;

constexpr uint64_t kMiB = 1024 * 1024;
const char kLimitHook[] = "UACHOST_TEST_RIFF_LIMIT_BYTES";
const char kExpectedHook[] = "UACHOST_TEST_EXPECTED_FRAMES";

// Sets a test hook for the life of the object.
class Hook {
public:
    Hook(const char* name, uint64_t value) : m_Name(name) { setenv(name, std::to_string(value).c_str(), 1); }
    ~Hook() { unsetenv(m_Name); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

private:
    const char* m_Name;
};

// The RIFF limit that makes outputs of `bytes` or more RF64.
uint64_t LimitForRf64From(uint64_t bytes) { return bytes - 1 + kMiB; }

std::string Container(const std::string& path) { return FileText(path).substr(0, 4); }

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// What the host's reader reads of a WAV file: its frames' bytes, all of them.
struct WholeFile {
    bool ok = false;
    std::string error;
    uint64_t frames = 0;
    uint16_t blockAlign = 0;
    std::vector<uint8_t> bytes;
};

WholeFile ReadBack(const std::string& path) {
    WholeFile r;
    host::WavReader reader;
    if (!reader.Open(path, &r.error)) return r;
    r.frames = reader.Frames();
    r.blockAlign = reader.Format().Format.nBlockAlign;
    std::vector<uint8_t> block(1 << 16);
    for (size_t n; (n = reader.Read(block.data(), block.size())) > 0;) r.bytes.insert(r.bytes.end(), block.begin(), block.begin() + n);
    r.ok = !reader.Failed() && r.bytes.size() == r.frames * r.blockAlign;
    return r;
}

// What python's soundfile (libsndfile, nothing of this project) reads of
// path: "CONTAINER FRAMES same" where its samples, as the file stores them,
// are the bytes in raw ("differ" otherwise); "missing" without soundfile.
std::string SoundfileRead(const std::string& path, const std::vector<uint8_t>& raw) {
    const std::string rawPath = path + ".raw";
    std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), (std::streamsize)raw.size());
    const std::string script =
        "import sys\n"
        "try:\n"
        "    import soundfile\n"
        "except ImportError:\n"
        "    print('missing'); sys.exit(0)\n"
        "info = soundfile.info(sys.argv[1])\n"
        "width = {'PCM_U8': 1, 'PCM_16': 2, 'PCM_24': 3, 'PCM_32': 4, 'FLOAT': 4}[info.subtype]\n"
        "data, _ = soundfile.read(sys.argv[1], dtype='float32' if info.subtype == 'FLOAT' else 'int32')\n"
        "stored = data.astype('<f4' if info.subtype == 'FLOAT' else '<i4').view('u1').reshape(-1, 4)[:, 4 - width:]\n"
        "if info.subtype == 'PCM_U8': stored = stored ^ 0x80\n"
        "same = stored.tobytes() == open(sys.argv[2], 'rb').read()\n"
        "print(info.format, len(data), 'same' if same else 'differ')\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path + "' '" + rawPath + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof(line), pipe)) out += line;
        pclose(pipe);
    }
    std::remove(rawPath.c_str());
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The frames a run's summary says its output holds: the lead-in, played
// frames and drain tail a playback's device received, or the frames
// recorded.
uint64_t SummaryFrames(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(received (\d+) frames of lead-in silence, (\d+) played frames and (\d+) frames)")))
        return std::stoull(m[1]) + std::stoull(m[2]) + std::stoull(m[3]);
    if (std::regex_search(out, m, std::regex(R"(recorded (\d+) frames)"))) return std::stoull(m[1]);
    return 0;
}

// ---- the choice and the read-back, through the program ---------------------

struct RunCase {
    const char* name;
    const char* device;  // under the source tree; "" for the built-in headset
    std::vector<std::string> command;
    bool input24;  // plays a 24-bit stereo file of 8 s
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class HostRf64Test : public ::testing::TestWithParam<RunCase> {
protected:
    void SetUp() override {
        m_Dir = TestDirectory("rf64");
        ASSERT_TRUE(host::MakeDirectories(m_Dir));
        if (GetParam().input24) WriteInput24(m_Dir + "/in24.wav");
    }
    // Its files take a few MB each: kept only to look at after a failure.
    void TearDown() override {
        if (!HasFailure()) {
            EXPECT_EQ(std::system(("rm -rf '" + m_Dir + "'").c_str()), 0);
        }
    }

    HostRun Run(const std::string& out) {
        const RunCase& c = GetParam();
        std::vector<std::string> args = {"--quiet", "--state", m_Dir + "/state"};
        if (*c.device) args.insert(args.end(), {"--device", std::string(E2E_SOURCE_DIR) + "/" + c.device});
        for (const std::string& a : c.command) args.push_back(a == "IN" ? m_Dir + "/in24.wav" : a);
        args.insert(args.end(), {"--out", out});
        return RunUachost(args);
    }

    // 8 s of 24-bit stereo at 48 kHz whose samples are never silence.
    static void WriteInput24(const std::string& path) {
        WAVEFORMATEXTENSIBLE f = {};
        f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f.Format.nChannels = 2;
        f.Format.nSamplesPerSec = 48000;
        f.Format.wBitsPerSample = 24;
        f.Format.nBlockAlign = 6;
        f.Format.nAvgBytesPerSec = 48000 * 6;
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = 24;
        f.dwChannelMask = 0x3;
        SetWaveSubFormat(&f, KSDATAFORMAT_SUBTYPE_PCM);
        std::vector<uint8_t> bytes(8 * 48000 * 6);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 7 % 251 + 1);
        host::WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, f, &error)) << error;
        ASSERT_TRUE(writer.Write(bytes.data(), bytes.size()));
        ASSERT_TRUE(writer.Finish(&error)) << error;
    }

    std::string m_Dir;
};

TEST_P(HostRf64Test, ChoosesRf64FromTheLimitAndReadsBackWhole) {
    // Today's output, without a hook: RIFF, the reference for both sides.
    const std::string reference = m_Dir + "/reference.wav";
    const HostRun plain = Run(reference);
    ASSERT_EQ(plain.code, 0) << Describe(plain);
    ASSERT_EQ(Container(reference), "RIFF");
    const uint64_t size = FileSize(reference);
    const WholeFile expected = ReadBack(reference);
    ASSERT_TRUE(expected.ok) << expected.error;
    ASSERT_EQ(expected.frames, SummaryFrames(plain.out)) << plain.out;

    // Below the lowered threshold (at twice its size): written as without
    // the hook, byte for byte.
    {
        const std::string below = m_Dir + "/below.wav";
        const Hook limit(kLimitHook, LimitForRf64From(size * 2));
        const HostRun run = Run(below);
        ASSERT_EQ(run.code, 0) << Describe(run);
        EXPECT_EQ(FileText(below), FileText(reference)) << "an output below the threshold differs from today's";
    }

    // Past it: RF64, every frame the summary names, as received.
    const std::string past = m_Dir + "/past.wav";
    const Hook limit(kLimitHook, LimitForRf64From(size / 2));
    const HostRun run = Run(past);
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_EQ(Container(past), "RF64");
    const WholeFile back = ReadBack(past);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.frames, SummaryFrames(run.out)) << run.out;
    EXPECT_EQ(back.frames, expected.frames);
    EXPECT_TRUE(back.bytes == expected.bytes) << "the RF64 output's frames differ from the RIFF output's";
    const std::string soundfile = SoundfileRead(past, back.bytes);
    if (soundfile == "missing") GTEST_SKIP() << "python3-soundfile is not installed; run scripts/setup";
    EXPECT_EQ(soundfile, "RF64 " + std::to_string(expected.frames) + " same");
}

// A tone on the 8-channel speaker (its own format), a recording and a
// 24-bit file on a device that carries 24 bits in 32-bit containers (both
// written as 24-bit PCM).
INSTANTIATE_TEST_SUITE_P(
    Outputs, HostRf64Test,
    ::testing::Values(RunCase{"PlayToneEightChannels", "tests/fixtures/usb/uac1_speaker_8ch_48k_2ch_96k.txt",
                              {"play", "--tone", "1000:-20:2"}, false},
                      RunCase{"RecordTwoChannels24In32", "tests/fixtures/usb/uac2_async_device.txt", {"record", "--seconds", "2"}, false},
                      RunCase{"PlayWav24In32", "tests/fixtures/usb/uac2_async_device.txt", {"play", "--wav", "IN"}, true}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// An estimate that falls short: the RIFF output stops before its limit,
// keeps the whole frames before it (those received first), and the run
// exits 1 saying why.
TEST_P(HostRf64Test, RiffOutputGivenMoreThanExpectedStopsBeforeItsLimit) {
    const std::string reference = m_Dir + "/reference.wav";
    ASSERT_EQ(Run(reference).code, 0);
    const WholeFile all = ReadBack(reference);
    ASSERT_TRUE(all.ok) << all.error;
    // Above the threshold's margin, so that the estimate alone keeps it RIFF.
    const uint64_t riffLimit = FileSize(reference) * 3 / 4 | 1;
    ASSERT_GT(riffLimit, kMiB + 100000);
    const std::string cut = m_Dir + "/cut.wav";
    const Hook limit(kLimitHook, riffLimit), expected(kExpectedHook, 1000);
    const HostRun run = Run(cut);
    EXPECT_EQ(run.code, 1) << Describe(run);
    EXPECT_EQ(run.out, "") << "no summary for a cut file";
    EXPECT_THAT(run.err, HasSubstr("uachost: cannot write " + cut + ": it would pass " + std::to_string(riffLimit) +
                                   " bytes, the most a RIFF WAV file holds (it was begun as one for the 1000 frames "
                                   "expected)\n"));
    EXPECT_EQ(Container(cut), "RIFF");
    const uint64_t size = FileSize(cut);
    const WholeFile kept = ReadBack(cut);
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_LE(size, riffLimit);
    EXPECT_GT(size + kept.blockAlign, riffLimit) << "stopped before the last whole frame that fits";
    EXPECT_THAT(run.err, HasSubstr(cut + " keeps the " + std::to_string(kept.frames) + " whole frames written before it\n"));
    ASSERT_LT(kept.bytes.size(), all.bytes.size());
    EXPECT_TRUE(std::equal(kept.bytes.begin(), kept.bytes.end(), all.bytes.begin())) << "the kept frames are not the first ones";
    const std::string soundfile = SoundfileRead(cut, kept.bytes);
    if (soundfile == "missing") GTEST_SKIP() << "python3-soundfile is not installed; run scripts/setup";
    EXPECT_THAT(soundfile, ::testing::MatchesRegex("WAV(EX)? " + std::to_string(kept.frames) + " same"));
}

// ---- the writer itself -------------------------------------------------------

WAVEFORMATEXTENSIBLE WriterShape(USHORT channels, USHORT bits, USHORT validBits, bool isFloat) {
    return WavShape(channels, bits, validBits, isFloat, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
}

// Writes frames of f, expected to be expectedFrames; Finish's error.
std::string WriteFrames(const std::string& path, const WAVEFORMATEXTENSIBLE& f, uint64_t frames, uint64_t expectedFrames,
                        host::WavWriter& writer) {
    std::string error;
    EXPECT_TRUE(writer.Open(path, f, &error)) << error;
    writer.Expect(expectedFrames);
    std::vector<uint8_t> bytes(frames * f.Format.nBlockAlign);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 13 % 61);
    // In blocks of 5 frames, as a device delivers packets.
    for (size_t at = 0; at < bytes.size(); at += 5 * f.Format.nBlockAlign)
        if (!writer.Write(bytes.data() + at, std::min<size_t>(5 * f.Format.nBlockAlign, bytes.size() - at))) break;
    writer.Finish(&error);
    return error;
}

struct ShapeCase {
    const char* name;
    USHORT channels, bits, validBits;
    bool isFloat;
};

class HostRf64ChoiceTest : public ::testing::TestWithParam<ShapeCase> {};

// The expected size counts the header and the frames as the file stores
// them (24 valid bits in 32 as 3 bytes): at the threshold RF64, one byte
// below it RIFF, as without the hook.
TEST_P(HostRf64ChoiceTest, Rf64WhereHeaderAndFramesReachTheThreshold) {
    const ShapeCase& c = GetParam();
    const std::string dir = TestDirectory("choice");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE f = WriterShape(c.channels, c.bits, c.validBits, c.isFloat);
    const uint64_t frames = 1000;  // no pad byte after the data
    host::WavWriter today, below, at;
    ASSERT_EQ(WriteFrames(dir + "/today.wav", f, frames, frames, today), "");
    const uint64_t size = FileSize(dir + "/today.wav");
    {
        const Hook limit(kLimitHook, LimitForRf64From(size + 1));
        ASSERT_EQ(WriteFrames(dir + "/below.wav", f, frames, frames, below), "");
    }
    EXPECT_EQ(FileText(dir + "/below.wav"), FileText(dir + "/today.wav"));
    const Hook limit(kLimitHook, LimitForRf64From(size));
    ASSERT_EQ(WriteFrames(dir + "/at.wav", f, frames, frames, at), "");
    EXPECT_EQ(Container(dir + "/at.wav"), "RF64");
    const WholeFile today_ = ReadBack(dir + "/today.wav"), at_ = ReadBack(dir + "/at.wav");
    ASSERT_TRUE(at_.ok) << at_.error;
    EXPECT_EQ(at_.frames, frames);
    EXPECT_TRUE(at_.bytes == today_.bytes);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostRf64ChoiceTest,
                         ::testing::Values(ShapeCase{"Stereo16", 2, 16, 16, false}, ShapeCase{"Mono8", 1, 8, 8, false},
                                           ShapeCase{"Six24", 6, 24, 24, false},
                                           ShapeCase{"Stereo24In32", 2, 32, 24, false},
                                           ShapeCase{"StereoFloat", 2, 32, 32, true}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// One-byte frames end the data chunk on an odd size, which a pad byte
// follows: the file with it stays within the limit.
TEST(HostRf64StopTest, KeepsThePadByteWithinTheLimit) {
    const std::string dir = TestDirectory("stop");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE f = WriterShape(1, 8, 8, false);
    // Past the threshold's margin, so that the 10 frames expected keep it
    // RIFF.
    for (const uint64_t data : {kMiB + 1001, kMiB + 1002}) {
        const std::string path = dir + "/mono8-" + std::to_string(data) + ".wav";
        const Hook limit(kLimitHook, 44 + data);
        host::WavWriter writer;
        const std::string error = WriteFrames(path, f, kMiB + 3000, 10, writer);
        EXPECT_THAT(error, HasSubstr("it would pass " + std::to_string(44 + data) + " bytes")) << data;
        EXPECT_EQ(Container(path), "RIFF");
        EXPECT_TRUE(writer.Kept());
        EXPECT_LE(FileSize(path), 44 + data);
        EXPECT_EQ(writer.FramesKept(), data % 2 ? data - 1 : data);
        const WholeFile kept = ReadBack(path);
        EXPECT_TRUE(kept.ok) << kept.error;
        EXPECT_EQ(kept.frames, writer.FramesKept());
    }
}

}  // namespace
}  // namespace e2etest
