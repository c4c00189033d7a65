// The host program's own files: WAV files written and read back in every
// sample format it streams, WAV files that are not what they claim refused
// with a reason, a cut data chunk read up to what is there with a warning,
// output paths that cannot be written, outputs finished at once by a stop,
// a take kept where its rename is refused, names as long as the file system
// takes, paths as long as the system takes, a folder moved during the
// write, a shared folder's file only its owner may replace, and the JSON
// text of inspect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "portcls/portcls_guids.h"
#include "sim/host_files.h"
#include "stream/wave/wave_guids.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/wav_shape.h"
#include "tools/host/host_report.h"
#include "tools/host/wav_io.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;

WAVEFORMATEXTENSIBLE Shape(USHORT channels, USHORT bits, bool isFloat, ULONG mask) {
    return WavShape(channels, bits, bits, isFloat, mask);
}

// Bytes that are valid samples of any format (no NaN floats).
std::vector<uint8_t> Samples(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; i++) out[i] = (uint8_t)(i * 13 % 61);
    return out;
}

std::string Written(const std::string& path, const WAVEFORMATEXTENSIBLE& f, const std::vector<uint8_t>& data) {
    host::WavWriter writer;
    std::string error;
    EXPECT_TRUE(writer.Open(path, f, &error)) << error;
    // In uneven blocks of whole frames, as the device delivers them.
    size_t at = 0;
    for (size_t frames = 1; at < data.size(); frames = frames % 7 + 1) {
        const size_t n = std::min(frames * f.Format.nBlockAlign, data.size() - at);
        EXPECT_TRUE(writer.Write(data.data() + at, n));
        at += n;
    }
    EXPECT_TRUE(writer.Finish(&error)) << error;
    return path;
}

// The temporary files in dir (whatever their name: the writer's are
// ".NAME.XXXXXXXX.tmp").
std::vector<std::string> Temporaries(const std::string& dir) {
    std::vector<std::string> found;
    DIR* listing = opendir(dir.c_str());
    EXPECT_NE(listing, nullptr) << dir;
    if (listing == nullptr) return found;
    for (dirent* entry; (entry = readdir(listing)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
    }
    closedir(listing);
    return found;
}

std::vector<uint8_t> ReadAll(host::WavReader& reader) {
    std::vector<uint8_t> out, block(1000);
    for (size_t n; (n = reader.Read(block.data(), block.size())) > 0;) out.insert(out.end(), block.begin(), block.begin() + n);
    EXPECT_FALSE(reader.Failed());
    return out;
}

struct RoundTripCase {
    const char* name;
    USHORT channels, bits;
    bool isFloat;
    ULONG mask;
    size_t frames;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class WavRoundTrip : public E2eTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(WavRoundTrip, ReadsBackWhatItWrote) {
    const RoundTripCase& c = GetParam();
    const std::string dir = TestDirectory("wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE f = Shape(c.channels, c.bits, c.isFloat, c.mask);
    const std::vector<uint8_t> data = Samples(c.frames * f.Format.nBlockAlign);
    host::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(Written(dir + "/x.wav", f, data), &error)) << error;
    EXPECT_EQ(reader.Warning(), "");
    EXPECT_EQ(reader.Frames(), c.frames);
    EXPECT_EQ(ReadAll(reader), data);
    EXPECT_EQ(memcmp(&reader.Format(), &f, sizeof(f)), 0) << "the format read back differs";
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty()) << "a temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(Shapes, WavRoundTrip,
                         ::testing::Values(RoundTripCase{"Stereo16", 2, 16, false, 0x3, 100},
                                           RoundTripCase{"Mono8OddData", 1, 8, false, 0x1, 7},
                                           RoundTripCase{"Six24", 6, 24, false, 0x3F, 10},
                                           RoundTripCase{"Quad24SideChannels", 4, 24, false, 0x603, 10},
                                           RoundTripCase{"Stereo32", 2, 32, false, 0x3, 10},
                                           RoundTripCase{"StereoFloat", 2, 32, true, 0x3, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that received nothing still leaves a whole WAV file; read back, it
// holds no frames to play, which the reader says.
TEST_F(E2eTest, AnEmptyWavIsWrittenWholeAndReadAsHoldingNoFrames) {
    const std::string dir = TestDirectory("wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = Written(dir + "/x.wav", Shape(2, 16, false, 0x3), {});
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 0);
    EXPECT_EQ(info.channels, 2);
    sf_close(file);
    host::WavReader reader;
    std::string error;
    EXPECT_FALSE(reader.Open(path, &error));
    EXPECT_EQ(error, path + ": holds no audio frames");
}

// A plain stereo 16-bit image of 4 frames (44-byte header), edited by each
// case, written to the test's directory.
std::vector<uint8_t> Plain() {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 52, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 16, 0, 0, 0};
    std::vector<uint8_t> data = Samples(16);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

std::string Saved(const std::vector<uint8_t>& image) {
    const std::string dir = TestDirectory("wav");
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string path = dir + "/in.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
    return path;
}

struct BadCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* reason;  // part of the error text
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class WavRefusal : public E2eTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(WavRefusal, NamesTheFileAndWhatIsWrong) {
    std::vector<uint8_t> image = Plain();
    GetParam().edit(image);
    const std::string path = Saved(image);
    host::WavReader reader;
    std::string error;
    EXPECT_FALSE(reader.Open(path, &error));
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Files, WavRefusal,
    ::testing::Values(BadCase{"NotRiff", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not"},
                      BadCase{"Cut", [](std::vector<uint8_t>& b) { b.resize(11); }, "not"},
                      BadCase{"NoChannels", [](std::vector<uint8_t>& b) { Put16(b, 22, 0); }, "hannel"},
                      BadCase{"ThirtyThreeChannels", [](std::vector<uint8_t>& b) { Put16(b, 22, 33); }, ""},
                      BadCase{"NoRate", [](std::vector<uint8_t>& b) { Put32(b, 24, 0); }, ""},
                      BadCase{"ALaw", [](std::vector<uint8_t>& b) { Put16(b, 20, 6); Put16(b, 34, 8); Put16(b, 32, 2);
                                                                     Put32(b, 28, 96000); }, "sample format"},
                      BadCase{"NoData", [](std::vector<uint8_t>& b) { b.resize(36); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptedCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    USHORT bits;
    bool isFloat;
    uint64_t frames;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class WavAccepted : public E2eTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(WavAccepted, ReadsInItsContainer) {
    const AcceptedCase& c = GetParam();
    std::vector<uint8_t> image = Plain();
    c.edit(image);
    host::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(Saved(image), &error)) << error;
    EXPECT_EQ(reader.Format().Format.wBitsPerSample, c.bits);
    EXPECT_EQ(WaveSubFormat(reader.Format()) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, c.isFloat);
    EXPECT_EQ(reader.Frames(), c.frames);
    EXPECT_EQ(ReadAll(reader), std::vector<uint8_t>(image.begin() + 44, image.begin() + 44 + c.frames * 4));
}

INSTANTIATE_TEST_SUITE_P(Files, WavAccepted,
                         ::testing::Values(AcceptedCase{"Plain16", [](std::vector<uint8_t>&) {}, 16, false, 4},
                                           AcceptedCase{"Float", [](std::vector<uint8_t>& b) { Put16(b, 20, 3); Put16(b, 22, 1);
                                                                                               Put16(b, 34, 32); }, 32, true, 4},
                                           AcceptedCase{"TwelveBits", [](std::vector<uint8_t>& b) { Put16(b, 34, 12); }, 16, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, ADataChunkClaimingMoreIsReadToTheWholeFramesPresentWithAWarning) {
    std::vector<uint8_t> image = Plain();
    Put32(image, 40, 0xFFFFFFFFu);  // as a streaming writer leaves it
    image.resize(image.size() - 3);
    host::WavReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(Saved(image), &error)) << error;
    EXPECT_EQ(ReadAll(reader).size(), 12u);  // 3 whole frames of 4 bytes
    EXPECT_THAT(reader.Warning(), HasSubstr("declares 4294967295 bytes, the file holds 13"));
}

TEST_F(E2eTest, ADirectoryIsNamedAsOneForReadingAndWriting) {
    const std::string dir = TestDirectory("wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    host::WavReader reader;
    host::WavWriter writer;
    std::string error;
    EXPECT_FALSE(reader.Open(dir, &error));
    EXPECT_EQ(error, dir + " is a directory");
    EXPECT_FALSE(writer.Open(dir, Shape(2, 16, false, 3), &error));
    EXPECT_EQ(error, dir + " is a directory");
}

// Paths that cannot take a WAV file are refused before anything is
// written, each with its reason (DIR stands for the test's folder).
struct UnwritableCase {
    const char* name;
    const char* path;
    const char* reason;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput : public E2eTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableOutput, IsRefusedWithItsReasonAndLeavesNothing) {
    const std::string dir = TestDirectory("unwritable");
    ASSERT_TRUE(host::MakeDirectories(dir));
    std::ofstream(dir + "/file.txt") << "not a folder";
    const auto inDir = [&](std::string text) {
        for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
        return text;
    };
    const std::string path = inDir(GetParam().path);
    std::string target;
    EXPECT_EQ(host::OutputPathError(path, &target), inDir(GetParam().reason));
    host::WavWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open(path, Shape(2, 16, false, 3), &error));
    EXPECT_EQ(error, inDir(GetParam().reason));
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty());
    EXPECT_THAT(Temporaries("."), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableOutput,
    ::testing::Values(
        UnwritableCase{"Empty", "", "cannot write \"\": an empty name names no file; name the WAV file to write"},
        UnwritableCase{"Dash", "-", "cannot write -: a WAV file is written to a named file, not to standard output"},
        UnwritableCase{"Directory", "DIR", "DIR is a directory"},
        UnwritableCase{"MissingFolder", "DIR/missing/x.wav",
                       "cannot write DIR/missing/x.wav: its folder DIR/missing: No such file or directory"},
        UnwritableCase{"FolderIsAFile", "DIR/file.txt/x.wav",
                       "cannot write DIR/file.txt/x.wav: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, AnUnfinishedWavIsRemoved) {
    const std::string dir = TestDirectory("wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    {
        host::WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(dir + "/x.wav", Shape(2, 16, false, 3), &error)) << error;
        writer.Write(Samples(64).data(), 64);
    }
    struct stat st;
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty()) << "a temporary file is left";
    EXPECT_NE(stat((dir + "/x.wav").c_str(), &st), 0);
}

// A stop that ends the process before its run ends: every open writer is
// finished from another thread with what it was given, a whole WAV in place
// of its file and no temporary beside it; what comes later is dropped.
TEST_F(E2eTest, OutputsFinishedAtOnceHoldWhatTheyWereGiven) {
    const std::string dir = TestDirectory("wav-now");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE f = Shape(2, 16, false, 3);
    const std::vector<uint8_t> given = Samples(4 * 1000);
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir + "/x.wav", f, &error)) << error;
    std::thread device([&] { EXPECT_TRUE(writer.Write(given.data(), given.size())); });
    device.join();
    std::thread([] { host::FinishOutputsNow(); }).join();
    EXPECT_FALSE(writer.Write(given.data(), given.size())) << "a write after the end was taken";
    EXPECT_EQ(writer.FramesKept(), given.size() / 4) << "the count is not of the frames the file holds";
    host::WavReader reader;
    ASSERT_TRUE(reader.Open(dir + "/x.wav", &error)) << error;
    EXPECT_EQ(reader.Warning(), "");
    EXPECT_EQ(ReadAll(reader), given);
    std::set<std::string> names;
    DIR* listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr);
    for (dirent* entry; (entry = readdir(listing)) != nullptr;) names.insert(entry->d_name);
    closedir(listing);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "x.wav"})) << "a temporary file is left";
}

TEST_F(E2eTest, TwoWritersOfOnePathDoNotShareATemporaryFile) {
    const std::string dir = TestDirectory("wav");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE f = Shape(2, 16, false, 3);
    host::WavWriter first, second;
    std::string error;
    ASSERT_TRUE(first.Open(dir + "/x.wav", f, &error)) << error;
    ASSERT_TRUE(second.Open(dir + "/x.wav", f, &error)) << error;
    const std::vector<uint8_t> a = Samples(400), b(800, 7);
    first.Write(a.data(), a.size());
    second.Write(b.data(), b.size());
    EXPECT_TRUE(first.Finish(&error)) << error;
    EXPECT_TRUE(second.Finish(&error)) << error;
    // The last one to finish is the file, whole.
    host::WavReader reader;
    ASSERT_TRUE(reader.Open(dir + "/x.wav", &error)) << error;
    EXPECT_EQ(ReadAll(reader), b);
}

// A rename into place the folder refuses at the end of a run (here the
// path became a folder meanwhile, which refuses it for any user): the take
// stays whole in its temporary, the one the error names.
TEST_F(E2eTest, ATakeWhoseRenameIsRefusedStaysInTheFileItsErrorNames) {
    const std::string dir = TestDirectory("wav-kept");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string path = dir + "/x.wav";
    const std::vector<uint8_t> given = Samples(4 * 500);
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, Shape(2, 16, false, 3), &error)) << error;
    EXPECT_TRUE(writer.Write(given.data(), given.size()));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_FALSE(writer.Finish(&error));
    const std::string said = "cannot replace " + path + ": Is a directory; the take is kept in " + dir + "/";
    ASSERT_EQ(error.rfind(said, 0), 0u) << error;
    const std::string kept = error.substr(said.size());
    EXPECT_THAT(Temporaries(dir), ::testing::ElementsAre(kept));
    host::WavReader reader;
    std::string unread;
    ASSERT_TRUE(reader.Open(dir + "/" + kept, &unread)) << unread;
    EXPECT_EQ(ReadAll(reader), given);
}

// Output names up to the file system's limit are written, though the
// temporary's would be longer: it takes as much of the name as fits,
// whole characters only, and keeps its leading "." and ".tmp" ending.
struct LongNameCase {
    const char* name;
    std::string out;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

class LongOutputName : public E2eTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongOutputName, IsWrittenThroughATemporaryThatFits) {
    const std::string dir = TestDirectory("wav-long");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const std::string& out = GetParam().out;
    const size_t limit = (size_t)pathconf(dir.c_str(), _PC_NAME_MAX);
    const std::vector<uint8_t> given = Samples(4 * 10);
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir + "/" + out, Shape(2, 16, false, 3), &error)) << error;
    const std::vector<std::string> temporaries = Temporaries(dir);
    ASSERT_EQ(temporaries.size(), 1u);
    const std::string& temporary = temporaries[0];
    EXPECT_LE(temporary.size(), limit);
    ASSERT_GT(temporary.size(), 14u);
    EXPECT_EQ(temporary[0], '.');
    const std::string part = temporary.substr(1, temporary.size() - 14);
    EXPECT_EQ(out.rfind(part, 0), 0u) << temporary << " does not start with a part of " << out;
    EXPECT_NE((unsigned char)out[part.size()] & 0xC0, 0x80) << "a character was cut: " << temporary;
    EXPECT_TRUE(writer.Write(given.data(), given.size()));
    EXPECT_TRUE(writer.Finish(&error)) << error;
    host::WavReader reader;
    ASSERT_TRUE(reader.Open(dir + "/" + out, &error)) << error;
    EXPECT_EQ(ReadAll(reader), given);
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty());
}

// "é" is two bytes: 125 of them and "x.wav" make 255, and the temporary's
// 241 bytes of it would end inside a character.
std::string Accents(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += "\xC3\xA9";
    return text;
}

INSTANTIATE_TEST_SUITE_P(Names, LongOutputName,
                         ::testing::Values(LongNameCase{"Of250", std::string(246, 'n') + ".wav"},
                                           LongNameCase{"Of255", std::string(251, 'n') + ".wav"},
                                           LongNameCase{"Of255InTwoByteCharacters", Accents(125) + "x.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an output's folder, held from the start ---------------------------------

// The output's folder moved during the write (and maybe a new folder put
// at its path, or the moved one already holding a file of that name): the
// take is never lost nor written over that file, and the error names
// where it is by the folder's path now.
struct MovedCase {
    const char* name;
    bool newFolderAtPath;   // mkdir at the old path after the move
    bool nameTakenThere;    // the moved folder holds x.wav before the end
    bool keptInTemporary;   // else written as x.wav in the moved folder
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MovedFolder : public E2eTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(MovedFolder, KeepsTheTakeWhereItsErrorSays) {
    const MovedCase& c = GetParam();
    const std::string dir = TestDirectory("moved");
    ASSERT_TRUE(host::MakeDirectories(dir + "/mid"));
    char here[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), here), nullptr);
    const std::string path = dir + "/mid/x.wav", moved = std::string(here) + "/mid2";
    const std::vector<uint8_t> given = Samples(4 * 500);
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, Shape(2, 16, false, 3), &error)) << error;
    EXPECT_TRUE(writer.Write(given.data(), given.size()));
    ASSERT_EQ(rename((dir + "/mid").c_str(), moved.c_str()), 0);
    if (c.newFolderAtPath) {
        ASSERT_EQ(mkdir((dir + "/mid").c_str(), 0755), 0);
    }
    if (c.nameTakenThere) std::ofstream(moved + "/x.wav") << "theirs";
    EXPECT_FALSE(writer.Finish(&error)) << "the take is not at " << path;
    const std::string said = "cannot write " + path + ": its folder was moved during the run" +
                             (c.nameTakenThere ? " and holds a file of that name" : "") + "; the take is kept in ";
    ASSERT_EQ(error.rfind(said, 0), 0u) << error;
    const std::string kept = error.substr(said.size());
    const std::vector<std::string> temporaries = Temporaries(moved);
    if (c.keptInTemporary) {
        ASSERT_THAT(temporaries, ::testing::SizeIs(1));
        EXPECT_EQ(kept, moved + "/" + temporaries[0]);
        std::ifstream theirs(moved + "/x.wav");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs") << "a file nobody named was replaced";
    } else {
        EXPECT_THAT(temporaries, ::testing::IsEmpty());
        EXPECT_EQ(kept, moved + "/x.wav");
    }
    host::WavReader reader;
    std::string unread;
    ASSERT_TRUE(reader.Open(kept, &unread)) << unread;
    EXPECT_EQ(ReadAll(reader), given);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a file appeared at the path whose folder moved away";
}

INSTANTIATE_TEST_SUITE_P(Folders, MovedFolder,
                         ::testing::Values(MovedCase{"Moved", false, false, false},
                                           MovedCase{"MovedThenReplaced", true, false, false},
                                           MovedCase{"MovedOntoTheSameName", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file replaced without a caller that keeps a take (the registry
// image's way): the folder moved, the file still goes there when its name
// is free, and the error says where.
TEST_F(E2eTest, AReplacementWhoseFolderMovedSaysWhereItWasWritten) {
    const std::string dir = TestDirectory("moved-image");
    ASSERT_TRUE(host::MakeDirectories(dir + "/state"));
    sim::Replacement file;
    ASSERT_GE(file.Create(dir + "/state/registry.txt"), 0) << std::strerror(errno);
    ASSERT_EQ(write(file.Fd(), "image\n", 6), 6);
    ASSERT_EQ(rename((dir + "/state").c_str(), (dir + "/state2").c_str()), 0);
    std::string error;
    EXPECT_FALSE(file.Commit(&error));
    char here[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), here), nullptr);
    EXPECT_EQ(error, "cannot write " + dir + "/state/registry.txt: its folder was moved during the run; it was written to " +
                         here + "/state2/registry.txt");
    std::ifstream image(dir + "/state2/registry.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), {}), "image\n");
}

// A stop that ends the process after the folder moved: the temporary is
// removed where the folder is now, not looked for at its old path.
TEST_F(E2eTest, AStopAfterTheFolderMovedRemovesTheTemporaryThere) {
    const std::string dir = TestDirectory("moved-stop");
    ASSERT_TRUE(host::MakeDirectories(dir + "/mid"));
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(dir + "/mid/x.wav", Shape(2, 16, false, 3), &error)) << error;
    ASSERT_EQ(rename((dir + "/mid").c_str(), (dir + "/mid2").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/mid").c_str(), 0755), 0);
    ASSERT_THAT(Temporaries(dir + "/mid2"), ::testing::SizeIs(1));
    sim::RemoveTemporaries();
    EXPECT_THAT(Temporaries(dir + "/mid2"), ::testing::IsEmpty());
    EXPECT_THAT(Temporaries(dir + "/mid"), ::testing::IsEmpty());
}

// Absolute paths up to the system's limit (4,095 bytes), their names up to
// the file system's (255): written, though the temporary's own path, the
// folder and a name of up to 255 bytes, passes the limit.
struct LongPathCase {
    const char* name;
    size_t path, leaf;  // bytes of the whole path and of its last name
};

void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }

class LongOutputPath : public E2eTest, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongOutputPath, IsWritten) {
    const LongPathCase& c = GetParam();
    char here[PATH_MAX];
    const std::string top = TestDirectory("long-path");
    ASSERT_TRUE(host::MakeDirectories(top));
    ASSERT_NE(realpath(top.c_str(), here), nullptr);
    std::string folder = here;
    const size_t folderBytes = c.path - c.leaf - 1;
    ASSERT_LT(folder.size() + 2, folderBytes) << "the test's folder is too deep for the case";
    while (folderBytes - folder.size() > 201) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    }
    folder += "/" + std::string(folderBytes - folder.size() - 1, 'e');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    const std::string out = folder + "/" + std::string(c.leaf - 4, 'n') + ".wav";
    ASSERT_EQ(out.size(), c.path);
    std::string target;
    EXPECT_EQ(host::OutputPathError(out, &target), "");
    const std::vector<uint8_t> given = Samples(4 * 10);
    host::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(out, Shape(2, 16, false, 3), &error)) << error;
    EXPECT_TRUE(writer.Write(given.data(), given.size()));
    EXPECT_TRUE(writer.Finish(&error)) << error;
    host::WavReader reader;
    ASSERT_TRUE(reader.Open(out, &error)) << error;
    EXPECT_EQ(ReadAll(reader), given);
}

INSTANTIATE_TEST_SUITE_P(Paths, LongOutputPath,
                         ::testing::Values(LongPathCase{"Of4082WithANameOf236", 4082, 236},
                                           LongPathCase{"Of4090WithANameOf244", 4090, 244},
                                           LongPathCase{"Of4095WithANameOf255", 4095, 255},
                                           LongPathCase{"Of4095WithANameOf236", 4095, 236}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shared folder (mode 1777): the rename at the end would be refused for
// a user who owns neither the file nor the folder, however open the
// file's mode, so the check before the run refuses it; the file's owner,
// the folder's, and root pass. The user runs in a child process as uid
// 65534, which only root can start.
struct StickyCase {
    const char* name;
    uid_t fileOwner, folderOwner;
    mode_t folderMode;
    bool refused;
};

void PrintTo(const StickyCase& c, std::ostream* os) { *os << c.name; }

class SharedFolder : public E2eTest, public ::testing::WithParamInterface<StickyCase> {};

constexpr uid_t kUserWithoutRoot = 65534;

// OutputPathError for path as uid, from a child process.
std::string OutputPathErrorAs(uid_t uid, const std::string& path) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string said = "cannot become the user";
        if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
            std::string target;
            said = host::OutputPathError(path, &target);
        }
        if (write(pipeFds[1], said.data(), said.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string said;
    char block[512];
    for (ssize_t n; (n = read(pipeFds[0], block, sizeof(block))) > 0;) said.append(block, (size_t)n);
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return said;
}

TEST_P(SharedFolder, RefusesBeforeTheRunWhatOnlyItsOwnerMayReplace) {
    const StickyCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make; run as root to try it";
    // Under the system's temporary folder, which every user may search:
    // the test's own folder may lie below one the user cannot enter (a
    // clone under /root).
    char made[] = "/tmp/uachost-shared.XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr) << std::strerror(errno);
    const std::string dir = made;
    struct RemoveAtEnd {
        std::string dir;
        ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
    } removeAtEnd{dir};
    const std::string shared = dir + "/tmp", path = shared + "/o.wav";
    ASSERT_TRUE(host::MakeDirectories(shared));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    std::ofstream(path) << "theirs";
    ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const std::string said = OutputPathErrorAs(kUserWithoutRoot, path);
    if (said == "cannot become the user") GTEST_SKIP() << "uid 65534 cannot be taken here";
    EXPECT_EQ(said, c.refused ? "cannot write " + path + ": in the shared folder " + shared +
                                    " only its owner may replace it (left as it is)"
                              : "");
    std::string target;
    EXPECT_EQ(host::OutputPathError(path, &target), "") << "root may replace it";
}

INSTANTIATE_TEST_SUITE_P(Folders, SharedFolder,
                         ::testing::Values(StickyCase{"AnotherUsersFile", 0, 0, 01777, true},
                                           StickyCase{"TheUsersOwnFile", kUserWithoutRoot, 0, 01777, false},
                                           StickyCase{"InTheUsersOwnFolder", 0, kUserWithoutRoot, 01777, false},
                                           StickyCase{"WithoutTheStickyBit", 0, 0, 0777, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Json, KeepsKeyOrderEscapesAndReplacesBytesThatAreNotUtf8) {
    host::Json j = host::Json::object();
    j["b"] = "q\"\\\n\x01";
    j["a"] = host::Json::array({-3, nullptr});
    j["e"] = host::Json::object();
    j["p"] = "dir\xff";
    EXPECT_EQ(host::DumpJson(j),
              "{\n  \"b\": \"q\\\"\\\\\\n\\u0001\",\n  \"a\": [\n    -3,\n    null\n  ],\n  \"e\": {},\n"
              "  \"p\": \"dir\xEF\xBF\xBD\"\n}\n");
}

}  // namespace
}  // namespace e2etest
