// Fuzzes the WAV files play and the microphone read: any bytes. A refused
// file names itself in its reason; an accepted one holds at least one whole
// frame of a shape the wave pin can describe, the reader gives exactly the
// bytes it counts, and the microphone reader agrees with it: the same
// format, frames and warning where both take the file, the same reason
// where both refuse it, and only 64-bit float taken by one alone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/host/wav_io.h"

namespace {

// The input as a regular file of its own, named through /proc.
struct MemoryFile {
    explicit MemoryFile(const uint8_t* data, size_t size) {
        fd = memfd_create("wav", 0);
        if (fd < 0) abort();
        for (size_t done = 0; done < size;) {
            const ssize_t wrote = write(fd, data + done, size - done);
            if (wrote <= 0) abort();
            done += (size_t)wrote;
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
    int fd;
    std::string path;
};

// The play reader's view of a file: whether it took it, its format,
// frames and warning, and its reason when not.
struct Played {
    bool taken = false;
    WAVEFORMATEXTENSIBLE format = {};
    uint64_t frames = 0;
    std::string warning, error;
};

Played CheckPlayed(const std::string& path, size_t size) {
    Played played;
    host::WavReader reader;
    if (!reader.Open(path, &played.error)) {
        if (played.error.compare(0, path.size(), path) != 0) abort();
        return played;
    }
    const WAVEFORMATEXTENSIBLE& f = reader.Format();
    const size_t block = f.Format.nBlockAlign;
    if (reader.Frames() == 0 || block == 0 || f.Format.nChannels == 0 || f.Format.nChannels > 32) abort();
    if (reader.Bytes() > size) abort();
    std::vector<uint8_t> buffer(block * 64);
    uint64_t total = 0;
    for (size_t got; (got = reader.Read(buffer.data(), buffer.size())) > 0;) {
        if (got % block != 0) abort();
        total += got;
    }
    if (reader.Failed() || total != reader.Bytes()) abort();
    played = {true, f, reader.Frames(), reader.Warning(), ""};
    return played;
}

bool SameFormat(const WAVEFORMATEXTENSIBLE& a, const WAVEFORMATEXTENSIBLE& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The microphone reader takes what play takes, in the same format and as
// many frames with the same warning, as long as the file fits its limit;
// it also takes 64-bit float, which play refuses, and refuses the rest
// with play's reason.
void CheckMicrophone(const std::string& path, const Played& played) {
    constexpr size_t kMaxSamples = 1 << 20;
    WAVEFORMATEXTENSIBLE format = {};
    std::vector<int32_t> samples;
    std::string warning, error;
    if (!host::ReadWavSamples(path, kMaxSamples, &format, &samples, &warning, &error)) {
        if (error.compare(0, path.size(), path) != 0) abort();
        if (played.taken && played.frames * played.format.Format.nChannels <= kMaxSamples) abort();
        // Refused by both: for the same reason, but where play refused
        // 64-bit float the microphone may refuse the file's length.
        if (!played.taken && error != played.error && played.error.find("64-bit float") == std::string::npos) abort();
        return;
    }
    const uint16_t channels = format.Format.nChannels;
    if (channels == 0 || samples.empty() || samples.size() % channels != 0) abort();
    if (!played.taken) {
        if (format.Format.wBitsPerSample != 64 || played.error.find("64-bit float") == std::string::npos) abort();
        return;
    }
    if (!SameFormat(format, played.format) || samples.size() / channels != played.frames || warning != played.warning)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    CheckMicrophone(file.path, CheckPlayed(file.path, size));
    return 0;
}
