// WAV chunk layouts (see wav_chunks.h).
#include "tools/host/wav_chunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tools/host/wav_container_ids.h"

namespace host {

namespace {

// Chunks looked at before the walk gives up (a file of empty chunks).
constexpr int kMaxChunks = 4096;

// Reads bytes at an offset of a file that may be shorter.
class FileBytes {
public:
    explicit FileBytes(int fd) : m_Fd(fd) {
        struct stat st;
        m_Size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    uint64_t Size() const { return m_Size; }
    bool Read(uint64_t at, void* out, size_t bytes) const {
        return at + bytes <= m_Size && pread(m_Fd, out, bytes, (off_t)at) == (ssize_t)bytes;
    }

private:
    int m_Fd;
    uint64_t m_Size;
};

uint64_t Number(const uint8_t* bytes, size_t width, bool bigEndian) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value |= (uint64_t)bytes[bigEndian ? width - 1 - i : i] << (8 * i);
    return value;
}

// One chunk header: its four-letter code (for Wave64 the GUID's first four
// bytes, when its tail is the common one), the body's offset and size.
struct Chunk {
    char id[5] = {};
    uint64_t body = 0, size = 0;
};

// The container's shape: its header size and how a chunk header reads.
struct Container {
    bool bigEndian = false, wave64 = false;
    uint64_t first = 12;  // the first chunk's offset
};

bool ReadChunk(const FileBytes& file, const Container& c, uint64_t at, Chunk* chunk) {
    uint8_t header[24];
    const size_t headerBytes = c.wave64 ? 24 : 8;
    if (!file.Read(at, header, headerBytes)) return false;
    std::memcpy(chunk->id, header, 4);
    if (c.wave64) {
        if (std::memcmp(header + 4, kW64ChunkGuidTail, sizeof(kW64ChunkGuidTail)) != 0) std::memset(chunk->id, '?', 4);
        const uint64_t whole = Number(header + 16, 8, false);  // the header included
        chunk->size = whole >= 24 ? whole - 24 : 0;
    } else {
        chunk->size = Number(header + 4, 4, c.bigEndian);
    }
    chunk->body = at + headerBytes;
    return true;
}

uint64_t NextChunk(const Container& c, const Chunk& chunk) {
    const uint64_t align = c.wave64 ? 8 : 2;
    return chunk.body + (chunk.size + align - 1) / align * align;
}

// The container from the file's first bytes; false for none of the four.
bool ReadContainer(const FileBytes& file, WavLayout* layout, Container* c) {
    uint8_t head[40];
    if (file.Read(0, head, 40) && std::memcmp(head, kW64RiffGuid, 16) == 0 && std::memcmp(head + 24, "wave", 4) == 0 &&
        std::memcmp(head + 28, kW64ChunkGuidTail, sizeof(kW64ChunkGuidTail)) == 0) {
        layout->container = "Wave64";
        c->wave64 = true;
        c->first = 40;
        return true;
    }
    if (!file.Read(0, head, 12) || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
    if (std::memcmp(head, "RIFF", 4) == 0) layout->container = "RIFF";
    else if (std::memcmp(head, "RIFX", 4) == 0) layout->container = "RIFX";
    else if (std::memcmp(head, "RF64", 4) == 0) layout->container = "RF64";
    else return false;
    c->bigEndian = layout->container == "RIFX";
    return true;
}

// The ds64 chunk's data size (after the RIFF size).
uint64_t Ds64DataBytes(const FileBytes& file, const Chunk& chunk) {
    uint8_t sizes[16];
    return chunk.size >= 16 && file.Read(chunk.body, sizes, 16) ? Number(sizes + 8, 8, false) : 0;
}

void ReadFmt(const FileBytes& file, const Container& c, const Chunk& chunk, WavLayout* layout) {
    uint8_t fmt[8];
    layout->hasFmt = true;
    if (chunk.size < 8 || !file.Read(chunk.body, fmt, 8)) return;
    layout->channels = (uint32_t)Number(fmt + 2, 2, c.bigEndian);
    layout->rate = (uint32_t)Number(fmt + 4, 4, c.bigEndian);
}

}  // namespace

WavLayout ReadWavLayout(int fd) {
    const FileBytes file(fd);
    WavLayout layout;
    Container c;
    if (!ReadContainer(file, &layout, &c)) return WavLayout();
    uint64_t ds64Data = 0;
    Chunk chunk;
    uint64_t at = c.first;
    for (int n = 0; n < kMaxChunks && ReadChunk(file, c, at, &chunk); n++, at = NextChunk(c, chunk)) {
        const std::string id(chunk.id);
        if (id == "ds64" && layout.container == "RF64" && n == 0) {
            layout.hasDs64 = true;
            ds64Data = Ds64DataBytes(file, chunk);
        } else if (id == "fmt " && !layout.hasFmt) {
            ReadFmt(file, c, chunk, &layout);
        } else if (id == "data" && !layout.hasData) {
            layout.hasData = true;
            layout.dataBeforeFmt = !layout.hasFmt;
            if (layout.container == "RF64" && chunk.size == kRf64SizeInDs64) chunk.size = ds64Data;
            layout.declaredBytes = chunk.size;
            layout.presentBytes = file.Size() - chunk.body;
        }
        // The data chunk's size may run past the end: nothing follows it.
        if (layout.hasData && layout.hasFmt) break;
        if (chunk.size > file.Size()) break;
    }
    return layout;
}

}  // namespace host
