// The host program as a user runs it (RunHost, as main does): the kinds of
// path --out may name, the header of play's output (the device's stream,
// not the client's), 24-bit files through a device that carries 24 bits in
// 32-bit containers, the microphone file checked against the capture
// stream, stdout that holds only the command's output, and one clear
// message with exit 1 for each kind of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "portcls/portcls_guids.h"
#include "stream/wave/wave_guids.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/host_run.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUac2Device = E2E_SOURCE_DIR "/tests/fixtures/usb/uac2_async_device.txt";
const std::string kChipCSpeaker = E2E_SOURCE_DIR "/tests/fixtures/uac1/chip_c_speaker.txt";


WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT container, USHORT valid, ULONG mask) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = (WORD)(channels * container / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = container;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = valid;
    f.dwChannelMask = mask;
    SetWaveSubFormat(&f, KSDATAFORMAT_SUBTYPE_PCM);
    return f;
}

// Bytes of frames that do not repeat and use every bit of a sample.
std::vector<uint8_t> Noise(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = 0x12345678;
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    return out;
}

void WriteWav(const std::string& path, const WAVEFORMATEXTENSIBLE& f, const std::vector<uint8_t>& data) {
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, f, &error)) << error;
    writer.Write(data.data(), data.size());
    ASSERT_TRUE(writer.Finish(&error)) << error;
}

struct WavFile {
    WAVEFORMATEXTENSIBLE format = {};
    std::vector<uint8_t> data;
};

WavFile ReadWav(const std::string& path) {
    WavFile file;
    host::WavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, &error)) << error;
    file.format = reader.Format();
    file.data.resize((size_t)reader.Bytes());
    file.data.resize(reader.Read(file.data.data(), file.data.size()));
    return file;
}

// Samples (interleaved) in a file of libsndfile's format at 48 kHz, written
// by libsndfile itself: doubles (full scale 1.0) or 32-bit left-aligned
// integers, which libsndfile stores exactly in every sub-type when their
// low bits are zero.
template <typename Sample>
void WriteSndfile(const std::string& path, int format, int channels, const std::vector<Sample>& samples) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const sf_count_t frames = (sf_count_t)samples.size() / channels;
    if constexpr (std::is_same_v<Sample, double>) {
        EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    } else {
        EXPECT_EQ(sf_writef_int(file, samples.data(), frames), frames);
    }
    sf_close(file);
}

// A plain 16-bit WAV file of seconds of silence whose samples are a hole in
// the file (they take no disk).
void WriteLongSilence(const std::string& path, USHORT channels, ULONG rate, uint32_t seconds) {
    const uint32_t block = channels * 2u, data = seconds * rate * block;
    std::string header;
    const auto number = [&header](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) header += (char)(value >> (8 * i));
    };
    header += "RIFF";
    number(36 + data, 4);
    header += "WAVEfmt ";
    number(16, 4);
    number(1, 2);
    number(channels, 2);
    number(rate, 4);
    number(rate * block, 4);
    number(block, 2);
    number(16, 2);
    header += "data";
    number(data, 4);
    std::ofstream(path, std::ios::binary) << header;
    ASSERT_EQ(truncate(path.c_str(), (off_t)header.size() + data), 0) << path << ": " << std::strerror(errno);
}

// Names in dir other than "." and "..".
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

mode_t Kind(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// ---- the kinds of path --out names ------------------------------------------

enum class PathKind { Nothing, Regular, Link, DanglingLink, Fifo, Socket, CharacterDevice, Dash };

struct OutCase {
    const char* name;
    PathKind kind;
    int code;
    const char* reason;     // part of stderr for a refusal
    const char* written;    // the file that gets the WAV ("" for none)
};

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

class OutputPathTest : public ::testing::TestWithParam<OutCase> {};

// Makes what the case's path names, in dir; the path.
std::string MakePath(PathKind kind, const std::string& dir) {
    const std::string path = dir + "/out.wav";
    switch (kind) {
        case PathKind::Nothing: break;
        case PathKind::Regular: std::ofstream(path) << "old contents"; break;
        case PathKind::Link:
            std::ofstream(dir + "/target.wav") << "old contents";
            EXPECT_EQ(symlink("target.wav", path.c_str()), 0);
            break;
        case PathKind::DanglingLink: EXPECT_EQ(symlink("target.wav", path.c_str()), 0); break;
        case PathKind::Fifo: EXPECT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case PathKind::Socket: {
            // Bound through the directory's descriptor: a socket's address
            // is too short for the whole path.
            const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/out.wav", d);
            EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
            close(s);
            close(d);
            break;
        }
        case PathKind::CharacterDevice:
            // A node of the null device in the test's own directory: a
            // write through it would go nowhere.
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return "";
            break;
        case PathKind::Dash: return "-";
    }
    return path;
}

TEST_P(OutputPathTest, RegularFilesAndLinksAreReplacedWholeAndAnythingElseIsRefusedUntouched) {
    const OutCase& c = GetParam();
    const std::string dir = TestDirectory("out");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = MakePath(c.kind, dir);
    if (path.empty()) GTEST_SKIP() << "no character device node can be made here: " << std::strerror(errno);
    const std::set<std::string> before = Entries(dir);
    const mode_t kindBefore = Kind(path);
    const bool dashBefore = Kind("-") != 0;

    const HostRun run = RunUachost({"--quiet", "play", "--tone", "1000:-20:0.05", "--out", path});
    EXPECT_EQ(run.code, c.code) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr(c.reason));
    if (c.kind == PathKind::Dash && !dashBefore) {
        EXPECT_EQ(Kind("-"), 0u) << "a file named - was made";
        unlink("-");
    }
    if (*c.written != 0) {
        const WavFile wav = ReadWav(dir + "/" + c.written);
        EXPECT_EQ(wav.format.Format.nChannels, 2);
        EXPECT_GT(wav.data.size(), 0u);
    }
    // A link stays a link and anything refused keeps its kind.
    if (c.kind != PathKind::Nothing && c.kind != PathKind::Regular) {
        EXPECT_EQ(Kind(path), kindBefore);
    }
    // Nothing is left beside the output but the output itself.
    std::set<std::string> expected = before;
    if (*c.written != 0) expected.insert(c.written);
    EXPECT_EQ(Entries(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OutputPathTest,
    ::testing::Values(OutCase{"Nothing", PathKind::Nothing, 0, "", "out.wav"},
                      OutCase{"RegularFile", PathKind::Regular, 0, "", "out.wav"},
                      OutCase{"LinkToAFile", PathKind::Link, 0, "", "target.wav"},
                      OutCase{"LinkToNothing", PathKind::DanglingLink, 0, "", "target.wav"},
                      OutCase{"Fifo", PathKind::Fifo, 1, "out.wav: it is a FIFO, not a regular file", ""},
                      OutCase{"Socket", PathKind::Socket, 1, "out.wav: it is a socket, not a regular file", ""},
                      OutCase{"CharacterDevice", PathKind::CharacterDevice, 1,
                              "out.wav: it is a character device, not a regular file", ""},
                      OutCase{"Dash", PathKind::Dash, 1, "cannot write -: a WAV file is written to a named file", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostProgramTest, AReplacedOutputFileKeepsItsMode) {
    const std::string dir = TestDirectory("out-mode");
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::ofstream(dir + "/out.wav") << "old contents";
    ASSERT_EQ(chmod((dir + "/out.wav").c_str(), 0600), 0);
    const HostRun run = RunUachost({"--quiet", "play", "--tone", "1000:-20:0.05", "--out", dir + "/out.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    struct stat st;
    ASSERT_EQ(stat((dir + "/out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir), std::set<std::string>{"out.wav"});
}

// ---- play's output describes the device's bytes -----------------------------

TEST(HostProgramTest, PlayOutputOfAnEightChannelClientIntoAStereoStreamIsAStereoFileOfTheReceivedFrames) {
    const std::string dir = TestDirectory("wire");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const HostRun run = RunUachost({"--device", kChipCSpeaker, "--quiet", "play", "--tone", "1000:-20:0.5", "--out", dir + "/out.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    ASSERT_THAT(run.out, HasSubstr("played 24000 frames of 8 ch 48000 Hz"));
    unsigned long long lead = 0, signal = 0, tail = 0;
    const char* at = std::strstr(run.out.c_str(), "received ");
    ASSERT_NE(at, nullptr);
    ASSERT_EQ(std::sscanf(at, "received %llu frames of lead-in silence, %llu played frames and %llu", &lead, &signal, &tail), 3);
    // Read by libsndfile itself, nothing of the host's reader.
    SF_INFO info = {};
    SNDFILE* file = sf_open((dir + "/out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ((unsigned long long)info.frames, lead + signal + tail);
    // The tone is on the two channels the speaker keeps.
    std::vector<short> samples((size_t)(info.frames * info.channels));
    const sf_count_t read = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    ASSERT_EQ(info.channels, 2);
    ASSERT_EQ(read, info.frames);
    short peak = 0;
    for (size_t i = 2 * lead; i < 2 * (lead + signal); i++) peak = std::max<short>(peak, (short)std::abs(samples[i]));
    EXPECT_NEAR(peak, 3277, 60) << "-20 dBFS is a peak of 3277";
}

// ---- 24 bits in 32-bit containers --------------------------------------------

struct Wide24Case {
    const char* name;
    USHORT container;  // of the file played: 24, or 32 with 24 valid bits
};

void PrintTo(const Wide24Case& c, std::ostream* os) { *os << c.name; }

class Wide24Test : public ::testing::TestWithParam<Wide24Case> {};

TEST_P(Wide24Test, PlaysBitExactOnADeviceOfTwentyFourBitsInFourBytesAndIsWrittenAsTwentyFourBitPcm) {
    const std::string dir = TestDirectory("wide24");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const USHORT container = GetParam().container;
    const size_t frames = 9600;
    std::vector<uint8_t> data = Noise(frames * 2 * container / 8);
    if (container == 32)
        for (size_t i = 0; i < data.size(); i += 4) data[i] = 0;  // 24 valid bits, left-aligned
    WriteWav(dir + "/in.wav", Pcm(2, 48000, container, 24, 0x3), data);
    ASSERT_EQ(ReadWav(dir + "/in.wav").format.Samples.wValidBitsPerSample, 24) << "valid bits not read";

    const HostRun run = RunUachost({"--device", kUac2Device, "--speed", "high", "--quiet", "play", "--wav", dir + "/in.wav",
                             "--out", dir + "/out.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("played 9600 frames of 2 ch 48000 Hz 24/32 bit PCM"));
    const WavFile out = ReadWav(dir + "/out.wav");
    EXPECT_EQ(out.format.Format.wBitsPerSample, 24) << "24 valid bits in 32 are written as 24-bit PCM";
    // The file's samples as 3 bytes each: the played ones after the lead-in.
    std::vector<uint8_t> played;
    for (size_t i = 0; i < data.size(); i += container / 8)
        played.insert(played.end(), data.begin() + (ptrdiff_t)(i + container / 8 - 3), data.begin() + (ptrdiff_t)(i + container / 8));
    size_t lead = 0;
    while (lead + 6 <= out.data.size() && std::all_of(out.data.begin() + (ptrdiff_t)lead, out.data.begin() + (ptrdiff_t)lead + 6,
                                                       [](uint8_t b) { return b == 0; }))
        lead += 6;
    ASSERT_GE(out.data.size(), lead + played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), out.data.begin() + (ptrdiff_t)lead)) << "not bit-exact";
}

INSTANTIATE_TEST_SUITE_P(Files, Wide24Test,
                         ::testing::Values(Wide24Case{"ThreeBytePcm", 24}, Wide24Case{"ExtensibleValid24In32", 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostProgramTest, ARecordingOfTwentyFourBitsInFourBytesIsTheMicrophoneFileBitExactAsTwentyFourBitPcm) {
    const std::string dir = TestDirectory("wide24");
    ASSERT_TRUE(host::MakeDirectories(dir));
    // The device's capture stream runs at 192 kHz.
    const std::vector<uint8_t> data = Noise(19200 * 2 * 3);
    WriteWav(dir + "/mic.wav", Pcm(2, 192000, 24, 24, 0x3), data);
    const HostRun run = RunUachost({"--device", kUac2Device, "--speed", "high", "--mic-wav", dir + "/mic.wav", "--quiet",
                             "record", "--seconds", "0.1", "--out", dir + "/rec.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("recorded 19200 frames of 2 ch 192000 Hz 24/32 bit PCM"));
    const WavFile rec = ReadWav(dir + "/rec.wav");
    EXPECT_EQ(rec.format.Format.wBitsPerSample, 24);
    EXPECT_EQ(rec.format.Format.nSamplesPerSec, 192000u);
    EXPECT_TRUE(rec.data == data) << "not bit-exact";
    EXPECT_EQ(run.err, "") << "no warning: the file lasts the recording";
}

// ---- stdout holds the command's output ----------------------------------------

TEST(HostProgramTest, StdoutOfShowAndPlayHoldsOnlyTheCommandsOutput) {
    const std::string dir = TestDirectory("stdout");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const HostRun show = RunUachost({"show"});
    EXPECT_EQ(show.code, 0) << Describe(show);
    EXPECT_THAT(show.out, ::testing::StartsWith("device 0x1209:0x7a01"));
    EXPECT_THAT(show.out, ::testing::EndsWith("render mute (node 0): off\n"));
    EXPECT_EQ(show.err, "");
    const HostRun play = RunUachost({"--quiet", "play", "--tone", "1000:-20:0.05", "--out", dir + "/x.wav"});
    EXPECT_EQ(play.code, 0) << Describe(play);
    EXPECT_THAT(play.out, ::testing::MatchesRegex("played [^\n]*written to [^\n]*x\\.wav\n"));
    EXPECT_EQ(play.err, "");
    // Asked for, the report goes to stderr.
    const HostRun verbose = RunUachost({"--verbose", "show"});
    EXPECT_EQ(verbose.out, show.out);
    EXPECT_THAT(verbose.err, HasSubstr("live pool by tag: none\n"));
}

// ---- bad input: one clear message, exit 1 ------------------------------------

struct MessageCase {
    const char* name;
    std::vector<std::string> args;  // "DIR/" is the test's directory
    std::string message;            // the whole line after "uachost: ", or its start
    // The line a user without root gets, where the system answers that
    // user otherwise (root passes the permission checks).
    const char* messageWithoutRoot = nullptr;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class HostMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(HostMessageTest, OneClearLineAndExitOne) {
    const MessageCase& c = GetParam();
    const std::string dir = TestDirectory("messages");
    ASSERT_TRUE(host::MakeDirectories(dir));
    // Microphone files: 0.1 s of mono at 32 kHz, stereo and mono at 48 kHz.
    WriteWav(dir + "/mono32k.wav", Pcm(1, 32000, 16, 16, 0x4), Noise(3200 * 2));
    WriteWav(dir + "/stereo.wav", Pcm(2, 48000, 16, 16, 0x3), Noise(4800 * 4));
    WriteWav(dir + "/mono.wav", Pcm(1, 48000, 16, 16, 0x4), Noise(4800 * 2));
    WriteSndfile(dir + "/double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, std::vector<double>{0.5, -0.5});
    WriteSndfile(dir + "/sound.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, std::vector<double>{0.5, -0.5});
    // Bytes that pass for MPEG audio, and the magic of AIFF before bytes
    // that hold none.
    std::ofstream(dir + "/m.wav", std::ios::binary) << std::string("\xff\xfb\x90\x00", 4) + std::string(400, '\0');
    std::ofstream(dir + "/broken.aiff", std::ios::binary) << std::string("FORM\0\0\0\x04" "AIFF", 12) + std::string(40, 'x');
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (size_t at; (at = a.find("DIR/")) != std::string::npos;) a.replace(at, 3, dir);
        args.push_back(a);
    }
    // 576,000,044 bytes, though sparse: made only for the case that names it.
    if (std::find(args.begin(), args.end(), dir + "/long.wav") != args.end())
        WriteLongSilence(dir + "/long.wav", 2, 48000, 50 * 60);
    // A state the command names exists before it, as a user's would: the
    // refused command leaves it byte for byte, and writes nothing else.
    std::string image;
    if (std::find(args.begin(), args.end(), dir + "/state") != args.end()) {
        ASSERT_EQ(RunUachost({"--state", dir + "/state", "show"}).code, 0);
        image = FileText(dir + "/state/registry.txt");
    }
    const std::set<std::string> before = Entries(dir);
    const HostRun run = RunUachost(args);
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_EQ(Entries(dir), before) << "something was written";
    if (!image.empty()) {
        EXPECT_EQ(FileText(dir + "/state/registry.txt"), image) << "the state changed";
    }
    std::string message = c.messageWithoutRoot != nullptr && geteuid() != 0 ? c.messageWithoutRoot : c.message;
    for (size_t at; (at = message.find("DIR/")) != std::string::npos;) message.replace(at, 3, dir);
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);)
        if (line.rfind("Run uachost --help", 0) != 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << Describe(run);
    EXPECT_THAT(lines[0], ::testing::StartsWith("uachost: " + message));
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, HostMessageTest,
    ::testing::Values(
        MessageCase{"MissingDeviceFile", {"--device", "DIR/nosuch.txt", "show"},
                    "cannot open DIR/nosuch.txt: No such file or directory"},
        MessageCase{"VolumeWithAUnit", {"--state", "DIR/state", "set", "--volume", "-6dB"},
                    "--volume: wants a level in dB from -200 to 200 as a plain number (-6, no unit), got -6dB"},
        MessageCase{"VolumeNan", {"--state", "DIR/state", "set", "--volume", "nan"}, "--volume: wants a level in dB"},
        MessageCase{"VolumeInfinite", {"--state", "DIR/state", "set", "--volume", "-inf"}, "--volume: wants a level in dB"},
        MessageCase{"TonePeakAboveFullScale", {"play", "--tone", "1000:3", "--out", "DIR/x.wav"},
                    "--tone: DBFS is the peak level below full scale and must be at most 0, got 3"},
        MessageCase{"RoomOutOfRange", {"--state", "DIR/state", "set", "--room", "5"}, "--room: Value 5 not in range 0 to 2"},
        // Root passes the check of the folder before the run, and the
        // writer's new file is refused; any other user is refused before.
        MessageCase{"OutInADirectoryThatTakesNoFile", {"play", "--tone", "1000:-20:0.05", "--out", "/proc/version"},
                    "cannot write /proc/version: cannot create a file in /proc:",
                    "--out: cannot write /proc/version: cannot create a file in /proc: Permission denied (nothing was run)"},
        MessageCase{"SetWithoutState", {"set", "--volume", "-3"},
                    "set stores its values in a state directory: without --state DIR nothing is kept"},
        MessageCase{"MisspelledOption", {"--state", "DIR/state", "set", "--volum", "-3"},
                    "unknown option --volum (did you mean --volume?)"},
        MessageCase{"MisspelledGlobalOption", {"--quite", "show"}, "unknown option --quite (did you mean --quiet?)"},
        MessageCase{"MisspelledCommand", {"shwo"},
                    "unknown command shwo (did you mean show?); the commands: demo, show, play, record, set, inspect"},
        MessageCase{"HelpOnNoCommand", {"help", "nonsense"},
                    "no help on nonsense; the commands: demo, show, play, record, set, inspect"},
        MessageCase{"NoSuchNode", {"--state", "DIR/state", "set", "--node", "7", "--volume", "-6"},
                    "--node 7: the built-in headset has no volume node 7; its volume nodes: 1, 3; nothing was set"},
        MessageCase{"NodeOfAnotherKind", {"--state", "DIR/state", "set", "--node", "1", "--mute", "1"},
                    "--node 1: the built-in headset has no mute node 1; its mute nodes: 0, 2; nothing was set"},
        // A file where the path wants a folder, and a name longer than a
        // folder takes: what stands in the way, or the system's reason (not
        // "No such file or directory"), the same for every user.
        MessageCase{"StateDirectoryNotMade", {"--state", "DIR/mono.wav/state", "show"},
                    "cannot create the state directory DIR/mono.wav/state: DIR/mono.wav exists and is not a directory"},
        MessageCase{"StateDirectoryNameTooLong", {"--state", "DIR/" + std::string(256, 's'), "show"},
                    "cannot create the state directory DIR/" + std::string(256, 's') + ": File name too long"},
        MessageCase{"DoubleFloatFile", {"play", "--wav", "DIR/double.wav", "--out", "DIR/x.wav"},
                    "DIR/double.wav: 64-bit float samples are not played as they are written"},
        MessageCase{"AiffFile", {"play", "--wav", "DIR/sound.aiff", "--out", "DIR/x.wav"},
                    "DIR/sound.aiff: AIFF (Apple/SGI) is not a WAV file (RIFF, RIFX, RF64 or Wave64)"},
        // Not "File does not exist or is not a regular file" after a
        // decoder's warning: no library sees a file of no container the
        // host names.
        MessageCase{"MpegLikeBytes", {"play", "--wav", "DIR/m.wav", "--out", "DIR/x.wav"},
                    "DIR/m.wav: not a WAV file (RIFF, RIFX, RF64 or Wave64)"},
        MessageCase{"MpegLikeMicrophoneFile",
                    {"--mic-wav", "DIR/m.wav", "record", "--seconds", "0.1", "--out", "DIR/x.wav"},
                    "DIR/m.wav: not a WAV file (RIFF, RIFX, RF64 or Wave64)"},
        MessageCase{"AiffMagicWithoutAnAiffFile", {"play", "--wav", "DIR/broken.aiff", "--out", "DIR/x.wav"},
                    "DIR/broken.aiff: not a WAV file (RIFF, RIFX, RF64 or Wave64)"},
        // Not "more than 268435456 samples": the limit as time at the
        // file's rate and channel count.
        MessageCase{"MicrophoneFileTooLong",
                    {"--mic-wav", "DIR/long.wav", "record", "--seconds", "0.1", "--out", "DIR/x.wav"},
                    "DIR/long.wav: lasts 50 min 0 s; a microphone file of 2 channels at 48000 Hz lasts at most 46 min "
                    "36 s (its samples are held in memory)"},
        MessageCase{"MicrophoneRate", {"--mic-wav", "DIR/mono32k.wav", "record", "--seconds", "0.1", "--out", "DIR/x.wav"},
                    "--mic-wav DIR/mono32k.wav is 32000 Hz; HeadSetIn00Wave offers 48000, 44100 Hz (nothing converts the rate)"},
        MessageCase{"ToneAtHalfTheRate", {"play", "--tone", "24000:-20:0.1", "--out", "DIR/x.wav"},
                    "--tone: HZ must be below half of the stream's rate: HeadSetOut00Wave runs at 48000 Hz, got 24000"},
        MessageCase{"VolumeAboveTheRange", {"--state", "DIR/state", "set", "--volume", "10"},
                    "--volume 10.00 dB is outside volume node 1's range, -60.00 dB to 0.00 dB in steps of 1.00 dB; "
                    "nothing was set"},
        MessageCase{"VolumeBelowTheRange", {"--state", "DIR/state", "set", "--volume", "-100"},
                    "--volume -100.00 dB is outside volume node 1's range, -60.00 dB to 0.00 dB in steps of 1.00 dB; "
                    "nothing was set"},
        MessageCase{"FileNamedWithoutItsOption", {"play", "music.wav"},
                    "play takes no argument music.wav (did you mean --wav music.wav?)"},
        MessageCase{"MicrophoneFileForPlay", {"--mic-wav", "DIR/mono.wav", "play", "--tone", "440", "--out", "DIR/x.wav"},
                    "--mic-wav DIR/mono.wav is what the microphone sends to a recording; play records nothing"},
        MessageCase{"MicrophoneFileForShow", {"show", "--mic-wav", "DIR/mono.wav"},
                    "--mic-wav DIR/mono.wav is what the microphone sends to a recording; show records nothing"},
        MessageCase{"MicrophoneChannels", {"--mic-wav", "DIR/stereo.wav", "record", "--seconds", "0.1", "--out", "DIR/x.wav"},
                    "--mic-wav DIR/stereo.wav has 2 channels, the capture stream 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostProgramTest, AMicrophoneFileThatEndsBeforeTheRecordingWarnsOnceWithTheFrame) {
    const std::string dir = TestDirectory("mic");
    ASSERT_TRUE(host::MakeDirectories(dir));
    WriteWav(dir + "/mono.wav", Pcm(1, 48000, 16, 16, 0x4), Noise(4800 * 2));
    const HostRun run =
        RunUachost({"--mic-wav", dir + "/mono.wav", "--quiet", "record", "--seconds", "0.2", "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, 0) << Describe(run);
    EXPECT_EQ(run.err, "uachost: warning: --mic-wav " + dir + "/mono.wav ended at frame 4800 of the 9600 recorded; "
                       "the microphone sent silence after it\n");
    const WavFile rec = ReadWav(dir + "/x.wav");
    ASSERT_EQ(rec.data.size(), 9600u * 2);
    EXPECT_EQ(std::vector<uint8_t>(rec.data.begin(), rec.data.begin() + 9600), Noise(4800 * 2));
    EXPECT_EQ(std::vector<uint8_t>(rec.data.begin() + 9600, rec.data.end()), std::vector<uint8_t>(9600, 0));
}

TEST(HostProgramTest, AMonoMicrophoneFileFeedsEveryChannelOfAStereoStream) {
    const std::string dir = TestDirectory("mic");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::vector<uint8_t> mono = Noise(19200 * 3);
    WriteWav(dir + "/mono.wav", Pcm(1, 192000, 24, 24, 0x4), mono);
    const HostRun run = RunUachost({"--device", kUac2Device, "--speed", "high", "--mic-wav", dir + "/mono.wav", "--quiet",
                             "record", "--seconds", "0.1", "--out", dir + "/x.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    const WavFile rec = ReadWav(dir + "/x.wav");
    ASSERT_EQ(rec.data.size(), mono.size() * 2);
    for (size_t frame = 0; frame < 19200; frame++)
        for (size_t channel = 0; channel < 2; channel++)
            ASSERT_EQ(memcmp(&rec.data[frame * 6 + channel * 3], &mono[frame * 3], 3), 0) << "frame " << frame;
}

// The class 2.0 fixture records at 192 kHz by default; a 48 kHz file
// chooses its 48 kHz format.
TEST(HostProgramTest, AMicrophoneFileChoosesTheCaptureFormatOfItsRate) {
    const std::string dir = TestDirectory("mic-rate");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::vector<uint8_t> mono = Noise(4800 * 3);
    WriteWav(dir + "/mono.wav", Pcm(1, 48000, 24, 24, 0x4), mono);
    const HostRun run = RunUachost({"--device", kUac2Device, "--mic-wav", dir + "/mono.wav", "--quiet", "record",
                                    "--seconds", "0.1", "--out", dir + "/x.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("recorded 4800 frames of 2 ch 48000 Hz 24/32 bit PCM"));
    const WavFile rec = ReadWav(dir + "/x.wav");
    EXPECT_EQ(rec.format.Format.nSamplesPerSec, 48000u);
    ASSERT_EQ(rec.data.size(), mono.size() * 2);
    for (size_t frame = 0; frame < 4800; frame++)
        for (size_t channel = 0; channel < 2; channel++)
            ASSERT_EQ(memcmp(&rec.data[frame * 6 + channel * 3], &mono[frame * 3], 3), 0) << "frame " << frame;
}

// ---- answers that are not bad input ----------------------------------------------

TEST(HostProgramTest, HelpPrintsWhatDashDashHelpPrints) {
    const HostRun help = RunUachost({"help"}), option = RunUachost({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, option.out);
    EXPECT_THAT(help.out, HasSubstr("Subcommands:"));
    const HostRun play = RunUachost({"help", "play"}), playOption = RunUachost({"play", "--help"});
    EXPECT_EQ(play.code, 0);
    EXPECT_EQ(play.out, playOption.out);
    EXPECT_THAT(play.out, HasSubstr("Usage: uachost play"));
}

// A device without a render filter, and a stream that fails to run: the
// device or filter named, the status once, with the step that failed.
TEST(HostProgramTest, AFailedPlayNamesTheDeviceOrFilterAndItsStatusOnce) {
    const std::string dir = TestDirectory("failed-play");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string microphone = dir + "/microphone.txt";
    {
        std::ifstream in(E2E_SOURCE_DIR "/tests/fixtures/uac1/class_example_microphone.hex");
        std::ofstream out(microphone);
        out << in.rdbuf() << "string 0x50: GENERIC-UAC1\n";
    }
    const HostRun none = RunUachost({"--device", microphone, "play", "--tone", "1000:-20:0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(none.code, host::kExitDriverFailure) << Describe(none);
    EXPECT_EQ(none.err, "uachost: " + microphone + " has no render wave filter: STATUS_NOT_FOUND (0xC0000225)\n");
    const HostRun failed = RunUachost({"--device", E2E_SOURCE_DIR "/tests/e2e/devices/uac2_two_settings_zero.txt", "play",
                                       "--tone", "1000:-20:0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(failed.code, host::kExitDriverFailure) << Describe(failed);
    EXPECT_EQ(failed.err, "uachost: HPOut00Wave: the stream of 2 ch 192000 Hz 24/32 bit PCM mask 0x3 did not start "
                          "(KSSTATE_RUN): STATUS_INVALID_PARAMETER (0xC000000D)\n");
    EXPECT_EQ(Entries(dir), std::set<std::string>{"microphone.txt"});
}

// ---- files read as written ------------------------------------------------------

struct ContainerCase {
    const char* name;
    int format;  // libsndfile's container, sub-type and byte order
    USHORT bits;
    bool isFloat;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class FileAsWritten : public ::testing::TestWithParam<ContainerCase> {};

// 32-bit left-aligned samples as the wave pin takes them in a sub-type:
// little-endian, 8-bit unsigned, float as IEEE single (full scale 1.0).
std::vector<uint8_t> PinBytes(const std::vector<int32_t>& samples, USHORT bits, bool isFloat) {
    std::vector<uint8_t> out;
    for (int32_t x : samples) {
        const float f = (float)(x / 2147483648.0);
        uint32_t v = (uint32_t)x >> (32 - bits);
        if (isFloat) std::memcpy(&v, &f, 4);
        for (int i = 0; i < bits / 8; i++) out.push_back((uint8_t)(v >> (8 * i)));
        if (bits == 8) out.back() ^= 0x80;
    }
    return out;
}

// Each container and byte order libsndfile reads: the reader hands the
// pin the samples as written, or the file is refused with the reason.
TEST_P(FileAsWritten, ReadsTheSamplesAsWritten) {
    const ContainerCase& c = GetParam();
    const std::string dir = TestDirectory("as-written");
    ASSERT_TRUE(host::MakeDirectories(dir));
    // Values each sub-type holds exactly: 8 significant bits.
    std::vector<int32_t> samples;
    for (int i = 0; i < 64; i++) samples.push_back((int32_t)((uint32_t)((i * 37) % 255 - 127) << 24));
    const std::string path = dir + "/" + c.name;
    if (c.isFloat) {
        std::vector<double> values;
        for (int32_t x : samples) values.push_back(x / 2147483648.0);
        WriteSndfile(path, c.format, 2, values);
    } else {
        WriteSndfile(path, c.format, 2, samples);
    }
    host::WavReader reader;
    std::string error;
    if (c.bits == 64) {
        EXPECT_FALSE(reader.Open(path, &error));
        EXPECT_THAT(error, HasSubstr(path + ": 64-bit float samples are not played as they are written"));
        return;
    }
    ASSERT_TRUE(reader.Open(path, &error)) << error;
    EXPECT_EQ(reader.Format().Format.wBitsPerSample, c.bits);
    EXPECT_EQ(WaveSubFormat(reader.Format()) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, c.isFloat);
    std::vector<uint8_t> read(samples.size() * c.bits / 8 + 16);
    read.resize(reader.Read(read.data(), read.size()));
    EXPECT_EQ(read, PinBytes(samples, c.bits, c.isFloat));
}

#define CONTAINER_CASES(NAME, CONTAINER)                                                             \
    ContainerCase{NAME "U8", CONTAINER | SF_FORMAT_PCM_U8, 8, false},                                \
        ContainerCase{NAME "Pcm16", CONTAINER | SF_FORMAT_PCM_16, 16, false},                        \
        ContainerCase{NAME "Pcm24", CONTAINER | SF_FORMAT_PCM_24, 24, false},                        \
        ContainerCase{NAME "Pcm32", CONTAINER | SF_FORMAT_PCM_32, 32, false},                        \
        ContainerCase{NAME "Float", CONTAINER | SF_FORMAT_FLOAT, 32, true},                          \
        ContainerCase{NAME "Double", CONTAINER | SF_FORMAT_DOUBLE, 64, true}

INSTANTIATE_TEST_SUITE_P(Files, FileAsWritten,
                         ::testing::Values(CONTAINER_CASES("Wav", SF_FORMAT_WAV), CONTAINER_CASES("Wavex", SF_FORMAT_WAVEX),
                                           CONTAINER_CASES("Rf64", SF_FORMAT_RF64), CONTAINER_CASES("W64", SF_FORMAT_W64),
                                           ContainerCase{"RifxPcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 16, false},
                                           ContainerCase{"RifxPcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 24, false},
                                           ContainerCase{"RifxPcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32 | SF_ENDIAN_BIG, 32, false},
                                           ContainerCase{"RifxFloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#undef CONTAINER_CASES

// A big-endian file through the device: what the device received is the
// file's samples, bit for bit.
TEST(HostProgramTest, ARifxFilePlaysBitExact) {
    const std::string dir = TestDirectory("rifx");
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::vector<int32_t> samples;
    for (int i = 0; i < 2 * 4800; i++) samples.push_back((int32_t)((uint32_t)((i * 7919) % 65535 - 32767) << 16));
    WriteSndfile(dir + "/in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2, samples);
    const HostRun run = RunUachost({"--quiet", "play", "--wav", dir + "/in.wav", "--out", dir + "/out.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("4800 played frames"));
    const WavFile out = ReadWav(dir + "/out.wav");
    const std::vector<uint8_t> played = PinBytes(samples, 16, false);
    EXPECT_NE(std::search(out.data.begin(), out.data.end(), played.begin(), played.end()), out.data.end())
        << "the device did not receive the file's samples";
}

// A float microphone file at -26 dBFS records at -26 dBFS: its samples are
// taken as written, not normalised to full scale.
TEST(HostProgramTest, AFloatMicrophoneFileRecordsAtItsOwnLevel) {
    const std::string dir = TestDirectory("float-mic");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const double peak = std::pow(10.0, -26.0 / 20);
    std::vector<double> samples;
    for (int i = 0; i < 4800; i++) samples.push_back(peak * std::sin(2 * M_PI * 440 * i / 48000.0));
    WriteSndfile(dir + "/mic.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, samples);
    const HostRun run = RunUachost({"--mic-wav", dir + "/mic.wav", "--quiet", "record", "--seconds", "0.1", "--out",
                                    dir + "/rec.wav"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    const WavFile rec = ReadWav(dir + "/rec.wav");
    ASSERT_EQ(rec.format.Format.wBitsPerSample, 16);
    int highest = 0;
    for (size_t i = 0; i + 2 <= rec.data.size(); i += 2)
        highest = std::max(highest, std::abs((int)(int16_t)(rec.data[i] | rec.data[i + 1] << 8)));
    EXPECT_NEAR(highest, peak * 32768, 1.0) << "-26 dBFS is a 16-bit peak of 1642";
}

// ---- what happened, said as it happened ------------------------------------------

// A set whose image cannot be written says nothing was stored, and does not
// say it was.
TEST(HostProgramTest, ASetNotStoredIsNotReportedAsStored) {
    const std::string dir = TestDirectory("not-stored");
    ASSERT_TRUE(host::MakeDirectories(dir));
    ASSERT_TRUE(LinkIntoAFileAsAFolder(dir));
    const HostRun run = RunUachost({"--state", dir, "set", "--volume", "-3"});
    EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
    EXPECT_THAT(run.out, Not(HasSubstr("stored"))) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr(dir + "/registry.txt: Not a directory"));
}

// A command that needs a filter the device lacks prints the driver's lines
// that say why it has none, and so does show.
TEST(HostProgramTest, AMissingFilterComesWithTheDriversReason) {
    const std::string dir = TestDirectory("missing-filter");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string device = E2E_SOURCE_DIR "/tests/e2e/devices/uac1_headset_render_8_bytes.txt";
    const HostRun run = RunUachost({"--device", device, "play", "--tone", "1000:-20:0.1", "--out", dir + "/x.wav"});
    EXPECT_EQ(run.code, host::kExitDriverFailure) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("driver: interface 1: none of its formats can be streamed; the interface gets no wave "
                                   "filter\nuachost: " + device + " has no render wave filter: STATUS_NOT_FOUND"));
    const HostRun show = RunUachost({"--device", device, "show"});
    EXPECT_EQ(show.code, 0) << Describe(show);
    EXPECT_THAT(show.err, HasSubstr("driver: interface 1: none of its formats can be streamed; the interface gets no wave "
                                    "filter\n"));
}

// ---- each line true and readable ----------------------------------------------------

// The program as a user starts it, its standard output going to a file in
// dir or to stdoutTo (/dev/full: a disk with no space left).
HostRun RunProgram(const std::vector<std::string>& args, const std::string& dir, const std::string& stdoutTo) {
    const std::string out = stdoutTo.empty() ? dir + "/run.out" : stdoutTo, err = dir + "/run.err";
    std::vector<std::string> words = {UACHOST_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return {-1, "", "not started"};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), stdoutTo.empty() ? FileText(out) : "",
            FileText(err)};
}

// A RIFF file of 16-bit stereo at 48 kHz whose fmt chunk is followed by a
// chunk of id declaring 0xFFFFFFF0 bytes, of which 8 are there: it hides
// the data chunk.
void WriteChunkPastTheEnd(const std::string& path, const std::string& id) {
    const std::string fmt("\x01\x00\x02\x00\x80\xBB\x00\x00\x00\xEE\x02\x00\x04\x00\x10\x00", 16);
    const std::string body = "WAVEfmt " + std::string("\x10\0\0\0", 4) + fmt + id + "\xF0\xFF\xFF\xFF" + "12345678";
    const uint32_t size = (uint32_t)body.size();
    std::ofstream(path, std::ios::binary) << "RIFF" << std::string(reinterpret_cast<const char*>(&size), 4) << body;
}

// A quarter second of silence, then a quarter second of a 1 kHz tone
// (16-bit stereo at 48 kHz).
std::vector<uint8_t> SilenceThenTone() {
    std::vector<uint8_t> data(48000);
    const std::vector<uint8_t> tone = host::ToneBytes(Pcm(2, 48000, 16, 16, 0x3), 1000, -20, 0.25);
    data.insert(data.end(), tone.begin(), tone.end());
    return data;
}

struct LineCase {
    const char* name;
    void (*prepare)(const std::string& dir);
    std::vector<std::string> args;  // "DIR/" is the test's directory, "SRC/" the source tree
    const char* stdoutTo;           // "": a file
    int code;
    std::string err;  // the whole of stderr
    std::string out;  // a line of stdout
    // What the line says, checked against what is there.
    void (*check)(const std::string& dir);
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::string ExpandLine(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("DIR/")) != std::string::npos;) text.replace(at, 3, dir);
    for (size_t at; (at = text.find("SRC/")) != std::string::npos;) text.replace(at, 3, E2E_SOURCE_DIR);
    return text;
}

class HostLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(HostLineTest, SaysWhatHappened) {
    const LineCase& c = GetParam();
    const std::string dir = TestDirectory("lines");
    ASSERT_TRUE(host::MakeDirectories(dir));
    if (c.prepare != nullptr) c.prepare(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(ExpandLine(a, dir));
    const HostRun run = RunProgram(args, dir, c.stdoutTo);
    EXPECT_EQ(run.code, c.code) << Describe(run);
    EXPECT_EQ(run.err, ExpandLine(c.err, dir));
    EXPECT_THAT(run.out, HasSubstr(ExpandLine(c.out, dir)));
    if (c.check != nullptr) c.check(dir);
}

const LineCase kLineCases[] = {
    // The reason is in the JSON, and the status on stderr too.
    {"InspectOfADeviceThatDoesNotStart", nullptr, {"--device", "SRC/tests/fixtures/uac1/headset.hex", "inspect"}, "",
     host::kExitDriverFailure,
     "uachost: the driver did not start SRC/tests/fixtures/uac1/headset.hex: STATUS_UNSUCCESSFUL (0xC0000001)\n",
     "\"startStatus\": \"STATUS_UNSUCCESSFUL (0xC0000001)\"", nullptr},
    // Silence throughout: nothing shows where the played frames begin, so
    // the line gives no split (not "0 frames of lead-in").
    {"AnAllSilentTake",
     [](const std::string& dir) { WriteWav(dir + "/silence.wav", Pcm(2, 48000, 16, 16, 0x3), std::vector<uint8_t>(96000)); },
     {"--quiet", "play", "--wav", "DIR/silence.wav", "--out", "DIR/out.wav"}, "", host::kExitOk, "",
     "the device (endpoint 0x01) received 26880 frames, all silence: 24000 played frames and 2880 frames of lead-in "
     "silence and drain tail, which silence does not tell apart, written to DIR/out.wav\n",
     [](const std::string& dir) { EXPECT_EQ(ReadWav(dir + "/out.wav").data.size(), 26880u * 4); }},
    // Silence, then sound: the split is told, the file's own silent start
    // counted as played.
    {"ASilentStartThenSound",
     [](const std::string& dir) { WriteWav(dir + "/half.wav", Pcm(2, 48000, 16, 16, 0x3), SilenceThenTone()); },
     {"--quiet", "play", "--wav", "DIR/half.wav", "--out", "DIR/out.wav"}, "", host::kExitOk, "",
     "received 720 frames of lead-in silence, 24000 played frames and 2160 frames of drain tail, written to DIR/out.wav\n",
     [](const std::string& dir) {
         const std::vector<uint8_t> played = SilenceThenTone(), received = ReadWav(dir + "/out.wav").data;
         ASSERT_EQ(received.size(), 26880u * 4);
         EXPECT_TRUE(std::equal(played.begin(), played.end(), received.begin() + 720 * 4)) << "not after 720 frames";
         EXPECT_TRUE(std::all_of(received.begin(), received.begin() + 720 * 4, [](uint8_t b) { return b == 0; }));
     }},
    // Stored, though the line that says so was lost: stderr says it.
    {"SetWhoseStandardOutputFails", nullptr, {"--state", "DIR/state", "set", "--volume", "-6"}, "/dev/full",
     host::kExitBadInput,
     "uachost: standard output failed; the values are stored all the same: volume (node 1): -6.00 dB, stored in "
     "DIR/state\nuachost: cannot write standard output: No space left on device\n",
     "",
     [](const std::string& dir) {
         EXPECT_THAT(RunUachost({"--state", dir + "/state", "show"}).out, HasSubstr("render volume (node 1): -6.00 dB\n"));
     }},
    // A BEL and a lone byte of a multi-byte character, escaped.
    {"ChunkIdOfControlAndNonAsciiBytes",
     [](const std::string& dir) { WriteChunkPastTheEnd(dir + "/in.wav", "\xCA\x07\xCA\x07"); },
     {"play", "--wav", "DIR/in.wav", "--out", "DIR/out.wav"}, "", host::kExitBadInput,
     "uachost: DIR/in.wav: RIFF file: the '\\xca\\x07\\xca\\x07' chunk at byte 36 declares 4294967280 bytes and the "
     "file ends 8 bytes into it; no data chunk comes before it\n",
     "", nullptr},
    // A NUL (the id's every byte is named), a backslash (doubled, so that
    // an escape is never ambiguous) and DEL.
    {"ChunkIdOfNulBackslashAndDelete",
     [](const std::string& dir) { WriteChunkPastTheEnd(dir + "/in.wav", std::string("a\0\\\x7F", 4)); },
     {"play", "--wav", "DIR/in.wav", "--out", "DIR/out.wav"}, "", host::kExitBadInput,
     "uachost: DIR/in.wav: RIFF file: the 'a\\x00\\\\\\x7f' chunk at byte 36 declares 4294967280 bytes and the file "
     "ends 8 bytes into it; no data chunk comes before it\n",
     "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Lines, HostLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
