// WAV reading through the chunk walk and writing through libsndfile (see wav_io.h).
#include "tools/host/wav_io.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "portcls/portcls_guids.h"
#include "sim/host_files.h"
#include "stream/wave/wave_guids.h"
#include "tools/host/wav_chunks.h"

namespace host {

namespace {

// Blocks handed to libsndfile at once: it does not buffer writes itself,
// and the device delivers a packet (a few hundred bytes) at a time.
constexpr size_t kWriteBlockBytes = 64 * 1024;

// Speaker position bits of a channel mask and libsndfile's channel names,
// bit by bit (libsndfile names the first three LEFT, RIGHT and CENTER in
// extensible files).
constexpr int kSpeakerMap[] = {
    SF_CHANNEL_MAP_LEFT,           SF_CHANNEL_MAP_RIGHT,          SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,            SF_CHANNEL_MAP_REAR_LEFT,      SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,      SF_CHANNEL_MAP_SIDE_RIGHT,     SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_CENTER, SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,  SF_CHANNEL_MAP_TOP_REAR_CENTER, SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};
constexpr int kSpeakerCount = sizeof(kSpeakerMap) / sizeof(kSpeakerMap[0]);

ULONG DefaultMask(int channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

// The speaker positions an extensible file's channel mask names: its
// lowest set bits among the positions above, one a channel; 0 when it
// names fewer positions than the file has channels.
ULONG NamedMask(const WavFmt& f) {
    if (!f.extensible) return 0;
    ULONG mask = 0;
    int named = 0;
    for (int bit = 0; bit < kSpeakerCount && named < f.channels; bit++) {
        if (!(f.channelMask & (1u << bit))) continue;
        mask |= 1u << bit;
        named++;
    }
    return named == f.channels ? mask : 0;
}

const char kSampleFormats[] = "8, 16, 24 or 32-bit integer PCM, or 32 or 64-bit float";

constexpr uint16_t kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE;

WAVEFORMATEXTENSIBLE Extensible(int channels, int rate, int bits, bool isFloat, ULONG mask) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = (WORD)channels;
    f.Format.nSamplesPerSec = (DWORD)rate;
    f.Format.nBlockAlign = (WORD)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * (DWORD)rate;
    f.Format.wBitsPerSample = (WORD)bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = (WORD)bits;
    f.dwChannelMask = mask;
    SetWaveSubFormat(&f, isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM);
    return f;
}

// The file's format: an extensible integer file whose valid bits are
// fewer than its container keeps them (24 bits in 32, say).
WAVEFORMATEXTENSIBLE FileFormat(const WavFmt& fmt, int bits, bool isFloat) {
    const ULONG named = NamedMask(fmt);
    WAVEFORMATEXTENSIBLE f = Extensible(fmt.channels, (int)fmt.rate, bits, isFloat, named ? named : DefaultMask(fmt.channels));
    if (fmt.extensible && !isFloat && fmt.validBits > 0 && fmt.validBits < bits) f.Samples.wValidBitsPerSample = fmt.validBits;
    return f;
}

// The samples' container bits (a PCM sample's bits rounded up to whole
// bytes) and kind from the fmt chunk; 0 bits with *problem set for samples
// the host does not read, *problem naming the container for a fmt chunk
// that contradicts itself.
int SampleBits(const WavFmt& f, bool* isFloat, std::string* problem, bool* inContainer) {
    *isFloat = false;
    *inContainer = false;
    uint16_t kind = f.tag;
    if (f.tag == kTagExtensible) {
        if (!f.extensible) {
            *inContainer = true;
            *problem = "the fmt chunk is extensible (format tag 0xFFFE) and holds " + std::to_string(f.size) +
                       " bytes, fewer than the 40 of an extensible record";
            return 0;
        }
        kind = f.commonSubFormat ? f.subFormat : 0;
    }
    if (kind == kTagPcm && f.bits > 0 && f.bits <= 32) return (f.bits + 7) / 8 * 8;
    if (kind == kTagFloat) {
        *isFloat = true;
        if (f.bits == 32 || f.bits == 64) return f.bits;
        *inContainer = true;
        *problem = "the fmt chunk gives " + std::to_string(f.bits) + "-bit float samples (float samples are 32 or 64 bits)";
        return 0;
    }
    *problem = std::string("sample format not read (") + kSampleFormats + ")";
    return 0;
}

// The other containers named when refused, by their magic bytes at the
// start and, where given, at byte 8 (an IFF file's form type): those
// libsndfile reads without a decoder library that talks on stderr (an
// MPEG decoder prints its warnings there, so MPEG audio is not handed
// over).
struct Magic {
    const char* start;
    const char* atEight;
};
const Magic kNamedContainers[] = {
    {"FORM", "AIFF"}, {"FORM", "AIFC"}, {"FORM", "8SVX"}, {"FORM", "16SV"}, {".snd", ""},
    {"dns.", ""},     {"fLaC", ""},     {"OggS", ""},     {"caff", ""},     {"Creative Voice File", ""},
};

bool HoldsAt(int fd, off_t at, const char* bytes) {
    const size_t size = std::strlen(bytes);
    char head[32];
    return size <= sizeof(head) && pread(fd, head, size, at) == (ssize_t)size && std::memcmp(head, bytes, size) == 0;
}

// Why a file that is none of the four containers is not read, naming the
// kind of file it is where its magic bytes name one libsndfile reads.
std::string NotWavError(const std::string& path, int fd) {
    const std::string notWav = "not a WAV file (RIFF, RIFX, RF64 or Wave64)";
    const bool named = std::any_of(std::begin(kNamedContainers), std::end(kNamedContainers),
                                   [fd](const Magic& m) { return HoldsAt(fd, 0, m.start) && HoldsAt(fd, 8, m.atEight); });
    SF_INFO info = {};
    SNDFILE* file = named ? sf_open_fd(fd, SFM_READ, &info, SF_FALSE) : nullptr;
    if (file == nullptr) return path + ": " + notWav;
    SF_FORMAT_INFO name = {};
    name.format = info.format & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &name, sizeof(name));
    sf_close(file);
    return path + ": " + (name.name ? name.name + std::string(" is ") : "") + notWav;
}

std::string SystemError(const std::string& what, const std::string& path, int error) {
    return "cannot " + what + " " + path + ": " + std::strerror(error);
}

// The whole frames of the data chunk: its declared size, no more than the
// bytes after its header hold (a warning says so when it declares more). A
// data chunk that declares 0 bytes with bytes after it (a header never
// finished) and a file without a whole frame are refused with the reason.
bool CountFrames(const std::string& path, const WavLayout& layout, uint64_t block, uint64_t* frames,
                 std::string* warning, std::string* error) {
    if (layout.declaredBytes == 0 && layout.presentBytes >= block) {
        *error = path + ": " + layout.container + " file: the data chunk declares 0 bytes and " +
                 std::to_string(layout.presentBytes) +
                 " bytes follow it (a header never finished); not played, as where its audio ends is not known";
        return false;
    }
    *frames = std::min(layout.declaredBytes, layout.presentBytes) / block;
    if (layout.presentBytes < layout.declaredBytes)
        *warning = path + ": the data chunk declares " + std::to_string(layout.declaredBytes) + " bytes, the file holds " +
                   std::to_string(layout.presentBytes) + "; playing the whole frames present";
    if (*frames == 0) {
        *error = path + ": holds no audio frames";
        return false;
    }
    return true;
}

}  // namespace

std::string DirectoryError(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path + " is a directory" : "";
}

// ---- reading ----------------------------------------------------------------

WavReader::~WavReader() {
    if (m_Fd >= 0) close(m_Fd);
}

bool WavReader::OpenFile(const std::string& path, std::string* error) {
    m_Fd = sim::OpenRegularFile(path, error);
    if (m_Fd < 0) return false;
    const WavLayout layout = ReadWavLayout(m_Fd);
    if (layout.container.empty()) {
        *error = NotWavError(path, m_Fd);
        return false;
    }
    const std::string container = path + ": " + layout.container + " file: ";
    if (!layout.problem.empty()) {
        *error = container + layout.problem;
        return false;
    }
    bool isFloat = false, inContainer = false;
    std::string problem;
    const int bits = SampleBits(layout.fmt, &isFloat, &problem, &inContainer);
    const WavFmt& f = layout.fmt;
    if (bits == 0) *error = (inContainer ? container : path + ": ") + problem;
    else if (f.channels > 32) *error = path + ": channel count " + std::to_string(f.channels);
    else if (f.rate < 1000 || f.rate > 768000) *error = path + ": sample rate " + std::to_string(f.rate);
    if (!error->empty()) return false;
    if (!CountFrames(path, layout, (uint64_t)f.channels * (uint64_t)(bits / 8), &m_Frames, &m_Warning, error)) return false;
    m_Path = path;
    m_Format = FileFormat(f, bits, isFloat);
    m_NamesPositions = NamedMask(f) != 0;
    m_DataOffset = layout.dataOffset;
    // A big-endian file (RIFX) holds its samples in the other byte order
    // than the pin's buffer; 8-bit samples have none.
    m_SwapBytes = layout.bigEndian && bits > 8;
    return true;
}

bool WavReader::Open(const std::string& path, std::string* error) {
    if (!OpenFile(path, error)) return false;
    // The wave pin takes 32-bit float at most; nothing here narrows a
    // sample.
    if (m_Format.Format.wBitsPerSample == 64) {
        *error = path + ": 64-bit float samples are not played as they are written (the wave pin takes integer PCM "
                        "or 32-bit float); convert the file to one of those";
        return false;
    }
    return true;
}

size_t WavReader::Read(uint8_t* out, size_t maxBytes) {
    const size_t block = m_Format.Format.nBlockAlign;
    if (m_Fd < 0 || m_Failed || block == 0) return 0;
    const uint64_t frames = std::min<uint64_t>(maxBytes / block, m_Frames - m_FramesRead);
    if (frames == 0) return 0;
    const size_t bytes = (size_t)(frames * block);
    for (size_t done = 0; done < bytes;) {
        const ssize_t got = pread(m_Fd, out + done, bytes - done, (off_t)(m_DataOffset + m_FramesRead * block + done));
        if (got <= 0) {
            m_Failed = true;
            return 0;
        }
        done += (size_t)got;
    }
    if (m_SwapBytes) {
        const size_t width = m_Format.Format.wBitsPerSample / 8;
        for (size_t at = 0; at + width <= bytes; at += width) std::reverse(out + at, out + at + width);
    }
    m_FramesRead += frames;
    return bytes;
}

namespace {

// A float sample as a 32-bit left-aligned integer: full scale is 1.0,
// nothing is normalised, what lies beyond full scale is clipped.
int32_t FloatSample(double value) {
    const double scaled = std::nearbyint(value * 2147483648.0);
    if (!(scaled > -2147483648.0)) return INT32_MIN;  // NaN too
    return scaled >= 2147483647.0 ? INT32_MAX : (int32_t)scaled;
}

// One sample of the pin's layout (little-endian, 8-bit unsigned) as a
// 32-bit left-aligned integer.
int32_t LeftAligned(const uint8_t* at, int bytes, bool isFloat) {
    uint64_t raw = 0;
    for (int i = 0; i < bytes; i++) raw |= (uint64_t)at[i] << (8 * i);
    if (isFloat && bytes == 4) {
        float value;
        const uint32_t word = (uint32_t)raw;
        std::memcpy(&value, &word, 4);
        return FloatSample(value);
    }
    if (isFloat) {
        double value;
        std::memcpy(&value, &raw, 8);
        return FloatSample(value);
    }
    if (bytes == 1) raw ^= 0x80;
    return (int32_t)(uint32_t)(raw << (32 - 8 * bytes));
}

// Whole seconds as hours, minutes and seconds ("46 min 36 s").
std::string Duration(uint64_t seconds) {
    std::string text;
    if (seconds >= 3600) text = std::to_string(seconds / 3600) + " h ";
    if (seconds >= 60) text += std::to_string(seconds / 60 % 60) + " min ";
    return text + std::to_string(seconds % 60) + " s";
}

// A file of more samples than are held, its length and the most at its
// rate and channel count as time: the file's rounded up, the limit down,
// so that the two never read the same.
std::string TooLongError(const std::string& path, uint64_t frames, size_t maxSamples, const WAVEFORMATEXTENSIBLE& f) {
    const uint64_t rate = f.Format.nSamplesPerSec, channels = f.Format.nChannels;
    const std::string shape = std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " +
                              std::to_string(rate) + " Hz";
    return path + ": lasts " + Duration((frames + rate - 1) / rate) + "; a microphone file of " + shape +
           " lasts at most " + Duration(maxSamples / channels / rate) + " (its samples are held in memory)";
}

}  // namespace

bool ReadWavSamples(const std::string& path, size_t maxSamples, WAVEFORMATEXTENSIBLE* format,
                    std::vector<int32_t>* samples, std::string* warning, std::string* error) {
    WavReader reader;
    if (!reader.OpenFile(path, error)) return false;
    *warning = reader.Warning();
    const WAVEFORMATEXTENSIBLE& f = reader.Format();
    const uint64_t count = reader.Frames() * f.Format.nChannels;
    if (count > maxSamples) {
        *error = TooLongError(path, reader.Frames(), maxSamples, f);
        return false;
    }
    std::vector<uint8_t> bytes((size_t)reader.Bytes());
    if (reader.Read(bytes.data(), bytes.size()) != bytes.size()) {
        *error = path + ": cannot read the samples";
        return false;
    }
    const int width = f.Format.wBitsPerSample / 8;
    const bool isFloat = WaveSubFormat(f) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    samples->resize((size_t)count);
    for (size_t i = 0; i < samples->size(); i++) (*samples)[i] = LeftAligned(&bytes[i * width], width, isFloat);
    *format = f;
    return true;
}

// ---- writing ----------------------------------------------------------------

namespace {

// libsndfile's sub-type for samples of format f, or 0; pack: samples of at
// most 24 valid bits in 32-bit containers, written as 24-bit PCM.
int WriteSubtype(const WAVEFORMATEXTENSIBLE& f, bool* pack) {
    const bool isFloat = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && WaveSubFormat(f) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const WORD valid = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? f.Samples.wValidBitsPerSample : f.Format.wBitsPerSample;
    *pack = false;
    switch (f.Format.wBitsPerSample) {
        case 8: return isFloat ? 0 : SF_FORMAT_PCM_U8;
        case 16: return isFloat ? 0 : SF_FORMAT_PCM_16;
        case 24: return isFloat ? 0 : SF_FORMAT_PCM_24;
        case 32:
            if (isFloat) return SF_FORMAT_FLOAT;
            *pack = valid > 0 && valid <= 24;
            return *pack ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
        default: return 0;
    }
}

// The most bytes a RIFF file holds: its size fields count 32 bits.
constexpr uint64_t kRiffLimitBytes = 0xFFFFFFFFull;
// How far below that limit an output's expected size makes it RF64: the
// room an estimate may fall short by.
constexpr uint64_t kRf64MarginBytes = 1024 * 1024;

// Test hooks, unset in normal runs: UACHOST_TEST_RIFF_LIMIT_BYTES lowers
// the most bytes a RIFF output holds, and with it the size from which an
// output is RF64 (kRf64MarginBytes below the byte after it), so that the
// choice and the stop are seen with files of a few MB; UACHOST_TEST_EXPECTED_FRAMES
// makes every output expect that many frames whatever its run, as an
// estimate that falls short. Read at each output's start.
uint64_t TestHookValue(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

uint64_t RiffLimitBytes() {
    const uint64_t lowered = TestHookValue("UACHOST_TEST_RIFF_LIMIT_BYTES");
    return lowered > 0 && lowered < kRiffLimitBytes ? lowered : kRiffLimitBytes;
}

uint64_t Rf64FromBytes(uint64_t riffLimit) {
    return riffLimit + 1 > kRf64MarginBytes ? riffLimit + 1 - kRf64MarginBytes : 0;
}

uint64_t ExpectedFrames(uint64_t frames) {
    return std::getenv("UACHOST_TEST_EXPECTED_FRAMES") ? TestHookValue("UACHOST_TEST_EXPECTED_FRAMES") : frames;
}

// The bytes of a file written to memory, counted, not kept.
struct CountedBytes {
    sf_count_t at = 0, length = 0;
};

// The header libsndfile writes for info: what it writes when it opens a
// file to write, before any sample.
sf_count_t HeaderBytes(SF_INFO info) {
    SF_VIRTUAL_IO io = {};
    io.get_filelen = [](void* c) { return static_cast<CountedBytes*>(c)->length; };
    io.seek = [](sf_count_t offset, int whence, void* c) {
        CountedBytes& file = *static_cast<CountedBytes*>(c);
        file.at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.at : file.length) + offset;
        return file.at;
    };
    io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
    io.write = [](const void*, sf_count_t count, void* c) {
        CountedBytes& file = *static_cast<CountedBytes*>(c);
        file.at += count;
        file.length = std::max(file.length, file.at);
        return count;
    };
    io.tell = [](void* c) { return static_cast<CountedBytes*>(c)->at; };
    CountedBytes file;
    SNDFILE* header = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (header == nullptr) return 0;
    const sf_count_t bytes = file.at;
    sf_close(header);
    return bytes;
}

// The size of a file of info's format holding frames: its header and the
// frames' bytes as the file stores them.
uint64_t ExpectedBytes(const SF_INFO& info, uint64_t frames) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const uint64_t sampleBytes =
        subtype == SF_FORMAT_PCM_U8 ? 1 : subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 4;
    return (uint64_t)HeaderBytes(info) + frames * sampleBytes * (uint64_t)info.channels;
}

}  // namespace

namespace {

// The writers between Open and their end, for FinishOutputsNow. Never
// destroyed: a stop may look at them while the process exits.
struct OpenWriters {
    std::timed_mutex lock;  // guards writers; taken before a writer's own
    std::vector<WavWriter*> writers;
};

OpenWriters& Writers() {
    static OpenWriters* open = new OpenWriters;
    return *open;
}

// How long FinishOutputsNow waits for a writer's lock before it says that
// it waits for that file's write.
constexpr std::chrono::milliseconds kLockWait{200};

}  // namespace

WavWriter::~WavWriter() {
    Unlist();
    std::lock_guard<std::timed_mutex> hold(m_Lock);
    Discard();
}

void WavWriter::List() {
    std::lock_guard<std::timed_mutex> hold(Writers().lock);
    Writers().writers.push_back(this);
}

void WavWriter::Unlist() {
    std::lock_guard<std::timed_mutex> hold(Writers().lock);
    std::vector<WavWriter*>& writers = Writers().writers;
    writers.erase(std::remove(writers.begin(), writers.end(), this), writers.end());
}

void WavWriter::Discard() {
    if (m_File) sf_close(m_File);
    m_File = nullptr;
    m_Output.Discard();
}

namespace {

// Whether this process may replace a file in a shared folder that neither
// it nor the folder owns (the capability root has, which some users are
// given alone).
bool MayOverrideOwners() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

}  // namespace

std::string OutputPathError(const std::string& path, std::string* target) {
    // A WAV file's header is completed when it ends, so it goes to a
    // named file that replaces the old one whole, never to a stream.
    if (path.empty()) return "cannot write \"\": an empty name names no file; name the WAV file to write";
    if (path == "-") return "cannot write -: a WAV file is written to a named file, not to standard output";
    std::string error = DirectoryError(path);
    if (!error.empty() || !sim::ReplacementTarget(path, target, &error)) return error;
    // The replacement is a new file renamed over the old one, which the
    // folder's permission alone would allow: the file's own is asked too,
    // so that what the shell's ">" leaves alone is left alone.
    const std::string dir = sim::DirectoryOf(*target);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "cannot write " + path + ": its folder " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "cannot write " + path + ": " + dir + " is not a folder";
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "cannot write " + path + ": cannot create a file in " + dir + ": " + std::strerror(errno);
    if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return "cannot write " + path + ": " + std::strerror(errno) + " (left as it is)";
    // In a shared folder (the sticky bit, as the system's temporary folder
    // has) only the file's owner, the folder's or a user who may override
    // both replaces a file, however open its own mode: the rename at the
    // end would be refused after the whole run.
    struct stat file;
    if ((st.st_mode & S_ISVTX) && stat(target->c_str(), &file) == 0 && file.st_uid != geteuid() &&
        st.st_uid != geteuid() && !MayOverrideOwners())
        return "cannot write " + path + ": in the shared folder " + dir + " only its owner may replace it (left as it is)";
    return "";
}

bool WavWriter::Open(const std::string& path, const WAVEFORMATEXTENSIBLE& f, std::string* error) {
    std::string target;
    *error = OutputPathError(path, &target);
    if (!error->empty()) return false;
    m_Path = path;
    if (!SetFormat(f, error)) return false;
    std::unique_lock<std::timed_mutex> hold(m_Lock);
    if (m_Output.Create(target) < 0) {
        const int reason = errno;
        struct stat st;
        const std::string dir = sim::DirectoryOf(target);
        // A directory that exists but takes no new file is named as the
        // cause, not the file the user gave.
        *error = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                     ? "cannot write " + path + ": cannot create a file in " + dir + ": " + std::strerror(reason)
                     : SystemError("write", path, reason);
        return false;
    }
    m_Done = false;
    hold.unlock();
    List();
    return true;
}

bool WavWriter::SetFormat(const WAVEFORMATEXTENSIBLE& f, std::string* error) {
    std::lock_guard<std::timed_mutex> hold(m_Lock);
    if (m_File != nullptr || m_Written != 0) {
        *error = "cannot write " + m_Path + ": its format is set before the first sample";
        return false;
    }
    bool pack = false;
    if (WriteSubtype(f, &pack) == 0) {
        *error = "cannot write " + m_Path + ": " + std::to_string(f.Format.wBitsPerSample) + "-bit samples";
        return false;
    }
    m_Format = f;
    m_Pack = pack;
    return true;
}

bool WavWriter::Begin() {
    if (m_File != nullptr) return true;
    const WAVEFORMATEXTENSIBLE& f = m_Format;
    bool pack = false;
    const int subtype = WriteSubtype(f, &pack);
    const bool plain = f.Format.nChannels <= 2 && f.Format.wBitsPerSample <= 16;
    SF_INFO info = {};
    info.samplerate = (int)f.Format.nSamplesPerSec;
    info.channels = f.Format.nChannels;
    info.format = (plain ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | subtype;
    const uint64_t riffLimit = RiffLimitBytes();
    m_ExpectedFrames = ExpectedFrames(m_ExpectedFrames);
    const bool rf64 = ExpectedBytes(info, m_ExpectedFrames) >= Rf64FromBytes(riffLimit);
    if (rf64) info.format = SF_FORMAT_RF64 | subtype;
    m_File = sf_open_fd(m_Output.Fd(), SFM_WRITE, &info, SF_FALSE);
    if (m_File == nullptr) {
        m_Error = "cannot write " + m_Path + ": " + sf_strerror(nullptr);
        return false;
    }
    // libsndfile has written the header: the samples start here.
    m_DataStart = lseek(m_Output.Fd(), 0, SEEK_CUR);
    m_FileLimit = rf64 ? UINT64_MAX : riffLimit;
    // An RF64 file stays one whatever its size (libsndfile could write a
    // small one as RIFF at its end).
    if (rf64) sf_command(m_File, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_FALSE);
    std::vector<int> map;
    for (int bit = 0; bit < kSpeakerCount; bit++)
        if (f.dwChannelMask & (1u << bit)) map.push_back(kSpeakerMap[bit]);
    if ((rf64 || !plain) && map.size() == f.Format.nChannels)
        sf_command(m_File, SFC_SET_CHANNEL_MAP_INFO, map.data(), (int)(map.size() * sizeof(int)));
    return true;
}

bool WavWriter::Write(const uint8_t* data, size_t bytes) {
    std::lock_guard<std::timed_mutex> hold(m_Lock);
    if (m_Output.Fd() < 0 || !m_Error.empty() || !Begin()) return false;
    if (m_Pack) {
        // The top three bytes of each little-endian 32-bit sample: the
        // valid bits and the zero bits below them, nothing lost.
        for (size_t i = 0; i + 4 <= bytes; i += 4) m_Buffer.insert(m_Buffer.end(), data + i + 1, data + i + 4);
    } else {
        m_Buffer.insert(m_Buffer.end(), data, data + bytes);
    }
    m_Written += bytes;
    return m_Buffer.size() < kWriteBlockBytes || Flush();
}

namespace {

// Test hook: every block is held this long before it is written, as on
// a disk that stalls (UACHOST_TEST_WRITE_DELAY_MS; unset in normal runs).
std::chrono::milliseconds TestWriteDelay() {
    static const long ms = [] {
        const char* text = std::getenv("UACHOST_TEST_WRITE_DELAY_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace

// The bytes of m_Buffer the file takes: all of them, or the whole frames
// that keep a RIFF file within its limit (with the pad byte that follows
// a data chunk of odd size).
size_t WavWriter::BytesThatFit() const {
    const uint64_t end = (uint64_t)m_DataStart + m_DataBytes;
    if (m_FileLimit == UINT64_MAX || end + m_Buffer.size() + 1 <= m_FileLimit) return m_Buffer.size();
    const uint64_t block = (uint64_t)m_Format.Format.nChannels * (m_Pack ? 3 : m_Format.Format.wBitsPerSample / 8);
    const uint64_t room = m_FileLimit > end ? m_FileLimit - end : 0;
    uint64_t frames = std::min<uint64_t>(room / block, m_Buffer.size() / block);
    if (frames > 0 && frames * block == room && (m_DataBytes + room) % 2 == 1) frames--;
    return (size_t)(frames * block);
}

bool WavWriter::Flush() {
    if (!m_Buffer.empty() && TestWriteDelay().count() > 0) std::this_thread::sleep_for(TestWriteDelay());
    const size_t fit = BytesThatFit();
    errno = 0;
    if (fit > 0 && sf_write_raw(m_File, m_Buffer.data(), (sf_count_t)fit) != (sf_count_t)fit)
        m_Error = errno ? SystemError("write", m_Path, errno) : "cannot write " + m_Path + ": " + sf_strerror(m_File);
    else if (fit < m_Buffer.size())
        m_Error = "cannot write " + m_Path + ": it would pass " + std::to_string(m_FileLimit) +
                  " bytes, the most a RIFF WAV file holds (it was begun as one for the " +
                  std::to_string(m_ExpectedFrames) + " frames expected)";
    m_DataBytes += fit;
    m_Buffer.clear();
    return m_Error.empty();
}

// Completes the header and renames the file into place; false when either
// fails. The file is removed, but for a whole one whose rename alone was
// refused (a folder made read-only during the run): it stays, and the
// error names it as what holds the take.
bool WavWriter::CloseFile() {
    // sf_close writes the final header sizes from the file's length;
    // close(2) reports what the file system could not store.
    const int closed = sf_close(m_File);
    m_File = nullptr;
    std::string reason, kept;
    if (closed != 0) reason = sf_error_number(closed);
    else if (m_Output.Commit(&reason, &kept)) return true;
    if (!kept.empty()) m_Error += (m_Error.empty() ? "" : "; ") + reason + "; the take is kept in " + kept;
    else if (m_Error.empty()) m_Error = "cannot write " + m_Path + ": " + reason;
    return false;
}

// After a write the file system refused: cuts the file after its last
// whole frame, so that the header closes over the frames that are there.
bool WavWriter::CutToWholeFrames() {
    bool pack = false;
    WriteSubtype(m_Format, &pack);
    const off_t block = (off_t)m_Format.Format.nChannels * (pack ? 3 : m_Format.Format.wBitsPerSample / 8);
    struct stat st;
    if (block <= 0 || fstat(m_Output.Fd(), &st) != 0 || st.st_size < m_DataStart) return false;
    const off_t frames = (st.st_size - m_DataStart) / block;
    if (ftruncate(m_Output.Fd(), m_DataStart + frames * block) != 0) return false;
    m_FramesKept = (uint64_t)frames;
    return true;
}

// Writes out what was given, completes the header and renames the file
// into place; the first error of the run stays in m_Error. After a write
// that failed, the whole frames written before it are kept the same way.
void WavWriter::Close() {
    if (m_Done) return;
    m_Done = true;
    if (m_Output.Fd() < 0) {
        if (m_Error.empty()) m_Error = "cannot write " + m_Path + ": not open";
        return;
    }
    if (m_Error.empty() && Begin()) Flush();
    if (m_File != nullptr) {
        const bool failed = !m_Error.empty();
        if (!failed) m_FramesKept = m_Format.Format.nBlockAlign ? m_Written / m_Format.Format.nBlockAlign : 0;
        if (!failed || CutToWholeFrames()) m_Kept = CloseFile() && failed;
    }
    Discard();
}

bool WavWriter::Finish(std::string* error) {
    {
        std::lock_guard<std::timed_mutex> hold(m_Lock);
        Close();
        *error = m_Error;
    }
    // One that failed stays listed until it is destroyed: a stop that ends
    // the process before its caller has said why still names it.
    if (error->empty()) Unlist();
    return error->empty();
}

void FinishOutputsNow(void (*waiting)(const char* path), void (*failed)(const char* error)) {
    OpenWriters& open = Writers();
    std::lock_guard<std::timed_mutex> list(open.lock);
    for (WavWriter* writer : open.writers) {
        // A writer inside a write is waited for: its file is ended with
        // what it holds, never passed over and deleted.
        if (!writer->m_Lock.try_lock_for(kLockWait)) {
            if (waiting) waiting(writer->m_Path.c_str());
            writer->m_Lock.lock();
        }
        writer->Close();
        if (failed && !writer->m_Error.empty()) failed(writer->m_Error.c_str());
        writer->m_Lock.unlock();
    }
}

}  // namespace host
