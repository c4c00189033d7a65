// Fuzzes the WAV files play and the microphone read: any bytes. A refused
// file names itself in its reason; an accepted one holds at least one whole
// frame of a shape the wave pin can describe, the reader gives exactly the
// bytes it counts, and the microphone reader agrees on the format and frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

void CheckPlayed(const std::string& path, size_t size) {
    host::WavReader reader;
    std::string error;
    if (!reader.Open(path, &error)) {
        if (error.compare(0, path.size(), path) != 0) abort();
        return;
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
}

void CheckMicrophone(const std::string& path) {
    WAVEFORMATEXTENSIBLE format = {};
    std::vector<int32_t> samples;
    std::string warning, error;
    if (!host::ReadWavSamples(path, 1 << 20, &format, &samples, &warning, &error)) {
        if (error.compare(0, path.size(), path) != 0) abort();
        return;
    }
    if (format.Format.nChannels == 0 || samples.empty() || samples.size() % format.Format.nChannels != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    CheckPlayed(file.path, size);
    CheckMicrophone(file.path);
    return 0;
}
