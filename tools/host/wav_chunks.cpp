// WAV chunk layouts (see wav_chunks.h).
#include "tools/host/wav_chunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/host/wav_container_ids.h"

namespace host {

namespace {

// Reads bytes at an offset of a file that may be shorter, through a window
// of the file: a walk over many small chunks reads it once.
class FileBytes {
public:
    explicit FileBytes(int fd) : m_Fd(fd) {
        struct stat st;
        m_Size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    uint64_t Size() const { return m_Size; }
    bool Read(uint64_t at, void* out, size_t bytes) {
        if (bytes > m_Size || at > m_Size - bytes) return false;
        if (bytes == 0) return true;
        if (bytes > kWindowBytes) return pread(m_Fd, out, bytes, (off_t)at) == (ssize_t)bytes;
        if (at < m_WindowAt || at + bytes > m_WindowAt + m_Window.size()) {
            m_WindowAt = at;
            m_Window.resize((size_t)std::min<uint64_t>(kWindowBytes, m_Size - at));
            if (pread(m_Fd, m_Window.data(), m_Window.size(), (off_t)at) != (ssize_t)m_Window.size()) {
                m_Window.clear();
                return false;
            }
        }
        std::memcpy(out, m_Window.data() + (at - m_WindowAt), bytes);
        return true;
    }

private:
    static constexpr size_t kWindowBytes = 64 * 1024;
    int m_Fd;
    uint64_t m_Size;
    uint64_t m_WindowAt = 0;
    std::vector<uint8_t> m_Window;
};

uint64_t Number(const uint8_t* bytes, size_t width, bool bigEndian) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value |= (uint64_t)bytes[bigEndian ? width - 1 - i : i] << (8 * i);
    return value;
}

// One chunk header: its four-letter code (for Wave64 the GUID's first four
// bytes, when its tail is the common one, else "????"), where it starts,
// the body's offset and size, and for Wave64 the size field itself (which
// counts the 24-byte header).
struct Chunk {
    char id[5] = {};
    uint64_t at = 0, body = 0, size = 0, sizeField = 0;
};

// The container's shape: its header size and how a chunk header reads.
struct Container {
    bool bigEndian = false, wave64 = false;
    uint64_t first = 12;  // the first chunk's offset
    uint64_t HeaderBytes() const { return wave64 ? 24 : 8; }
    uint64_t Align() const { return wave64 ? 8 : 2; }
};

constexpr uint64_t kW64HeaderBytes = 24;

bool ReadChunk(FileBytes& file, const Container& c, uint64_t at, Chunk* chunk) {
    uint8_t header[24];
    if (!file.Read(at, header, c.HeaderBytes())) return false;
    std::memcpy(chunk->id, header, 4);
    if (c.wave64) {
        if (std::memcmp(header + 4, kW64ChunkGuidTail, sizeof(kW64ChunkGuidTail)) != 0) std::memset(chunk->id, '?', 4);
        chunk->sizeField = Number(header + 16, 8, false);
        chunk->size = chunk->sizeField >= kW64HeaderBytes ? chunk->sizeField - kW64HeaderBytes : 0;
    } else {
        chunk->size = Number(header + 4, 4, c.bigEndian);
    }
    chunk->at = at;
    chunk->body = at + c.HeaderBytes();
    return true;
}

// Whether a chunk header could start at this offset: four printable
// characters, or for Wave64 a GUID with the common tail.
bool LooksLikeChunk(FileBytes& file, const Container& c, uint64_t at) {
    uint8_t header[24];
    if (!file.Read(at, header, c.HeaderBytes())) return false;
    if (c.wave64) return std::memcmp(header + 4, kW64ChunkGuidTail, sizeof(kW64ChunkGuidTail)) == 0;
    return std::all_of(header, header + 4, [](uint8_t ch) { return ch >= 0x20 && ch <= 0x7E; });
}

// The container from the file's first bytes; false for none of the four.
bool ReadContainer(FileBytes& file, WavLayout* layout, Container* c) {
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
    c->bigEndian = layout->bigEndian = layout->container == "RIFX";
    return true;
}

// A chunk id's four bytes as text: printable ASCII as it is, a backslash
// doubled, any other byte (a control character, a lone byte of a
// multi-byte character, a NUL) as \xHH, so that a line stays readable and
// names every byte.
std::string IdText(const char* id) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        const unsigned char ch = (unsigned char)id[i];
        if (ch == '\\') {
            text += "\\\\";
        } else if (ch >= 0x20 && ch <= 0x7E) {
            text += (char)ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", ch);
            text += escaped;
        }
    }
    return text;
}

std::string Name(const Chunk& chunk) {
    const std::string id(chunk.id, 4);
    if (id == "fmt ") return "the fmt chunk";
    if (id == "data" || id == "ds64") return "the " + id + " chunk";
    return id == "????" ? "a chunk" : "the '" + IdText(chunk.id) + "' chunk";
}

// Whether the chunk's body runs past the end of the file.
bool Cut(const FileBytes& file, const Chunk& chunk) { return chunk.size > file.Size() - chunk.body; }

std::string CutProblem(const FileBytes& file, const Chunk& chunk) {
    return Name(chunk) + " declares " + std::to_string(chunk.size) + " bytes and the file ends " +
           std::to_string(file.Size() - chunk.body) + " bytes into it";
}

// The most of a fmt chunk kept to compare with another: far more than
// any fmt record holds.
constexpr uint64_t kFmtBytesKept = 1024;

// What the walk keeps between chunks.
struct Walk {
    FileBytes& file;
    const Container& c;
    WavLayout& layout;
    std::vector<uint8_t> fmtBytes;
    uint64_t fmtAt = 0, dataAt = 0;
    bool ds64 = false;  // a ds64 chunk before the data chunk (RF64)
    uint64_t ds64DataBytes = 0;
};

void ParseFmt(const std::vector<uint8_t>& b, bool big, WavFmt* f) {
    f->tag = (uint16_t)Number(&b[0], 2, big);
    f->channels = (uint16_t)Number(&b[2], 2, big);
    f->rate = (uint32_t)Number(&b[4], 4, big);
    f->blockAlign = (uint16_t)Number(&b[12], 2, big);
    f->bits = (uint16_t)Number(&b[14], 2, big);
    f->extensible = f->tag == 0xFFFE && b.size() >= 40;
    if (!f->extensible) return;
    static const uint8_t kSubFormatTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    f->validBits = (uint16_t)Number(&b[18], 2, big);
    f->channelMask = (uint32_t)Number(&b[20], 4, big);
    const uint64_t leading = Number(&b[24], 4, big);
    f->subFormat = (uint16_t)leading;
    f->commonSubFormat = leading <= 0xFFFF && Number(&b[28], 2, big) == 0 && Number(&b[30], 2, big) == 0x10 &&
                         std::memcmp(&b[32], kSubFormatTail, sizeof(kSubFormatTail)) == 0;
}

bool ReadFmt(Walk& w, const Chunk& chunk) {
    std::vector<uint8_t> bytes((size_t)std::min(chunk.size, kFmtBytesKept));
    if (Cut(w.file, chunk) || !w.file.Read(chunk.body, bytes.data(), bytes.size())) {
        w.layout.problem = CutProblem(w.file, chunk);
        return false;
    }
    if (w.layout.hasFmt) {
        if (chunk.size == w.layout.fmt.size && bytes == w.fmtBytes) return true;
        w.layout.problem = "two fmt chunks that differ, at bytes " + std::to_string(w.fmtAt) + " and " +
                           std::to_string(chunk.at) + "; not played, as which one describes the audio is not known";
        return false;
    }
    if (chunk.size < 16) {
        w.layout.problem = "the fmt chunk holds " + std::to_string(chunk.size) + " bytes, fewer than the 16 of its fields";
        return false;
    }
    w.layout.hasFmt = true;
    w.layout.fmt.size = chunk.size;
    w.fmtBytes = bytes;
    w.fmtAt = chunk.at;
    ParseFmt(bytes, w.c.bigEndian, &w.layout.fmt);
    return true;
}

// The ds64 chunk: its sizes and the table that follows them (a count and
// 12 bytes an entry).
bool ReadDs64(Walk& w, const Chunk& chunk) {
    constexpr uint64_t kSizesBytes = 28, kEntryBytes = 12;
    uint8_t sizes[kSizesBytes];
    if (chunk.size < kSizesBytes) {
        w.layout.problem = "the ds64 chunk holds " + std::to_string(chunk.size) + " bytes, fewer than the " +
                           std::to_string(kSizesBytes) + " of its sizes and table count";
        return false;
    }
    if (Cut(w.file, chunk) || !w.file.Read(chunk.body, sizes, kSizesBytes)) {
        w.layout.problem = CutProblem(w.file, chunk);
        return false;
    }
    const uint64_t entries = Number(sizes + 24, 4, false);
    if (entries * kEntryBytes > chunk.size - kSizesBytes) {
        w.layout.problem = "the ds64 chunk's table counts " + std::to_string(entries) + " entries of " +
                           std::to_string(kEntryBytes) + " bytes and the chunk holds " +
                           std::to_string(chunk.size - kSizesBytes) + " bytes after its sizes";
        return false;
    }
    w.ds64 = true;
    w.ds64DataBytes = Number(sizes + 8, 8, false);
    return true;
}

// RF64: the chunk's size becomes the one the ds64 chunk gives, so that
// the walk goes on after its audio.
bool ReadData(Walk& w, Chunk& chunk) {
    if (w.layout.hasData) {
        w.layout.problem = "two data chunks, at bytes " + std::to_string(w.dataAt) + " and " + std::to_string(chunk.at) +
                           "; not played, as which one holds the audio is not known";
        return false;
    }
    w.layout.hasData = true;
    w.dataAt = chunk.at;
    w.layout.dataOffset = chunk.body;
    w.layout.declaredBytes = chunk.size;
    w.layout.presentBytes = w.file.Size() - chunk.body;
    if (w.layout.container != "RF64") return true;
    if (!w.ds64) {
        w.layout.problem = "no ds64 chunk before the data chunk (it holds the file's sizes)";
        return false;
    }
    if (chunk.size == kRf64SizeInDs64) {
        w.layout.declaredBytes = chunk.size = w.ds64DataBytes;
    } else if (chunk.size != w.ds64DataBytes) {
        w.layout.problem = "the data chunk declares " + std::to_string(chunk.size) + " bytes and the ds64 chunk " +
                           std::to_string(w.ds64DataBytes) + "; not played, as where its audio ends is not known";
        return false;
    }
    return true;
}

// A chunk of a size the container does not pad to without its padding: the
// chunk after it starts where the padding should be. Said when the padded
// offset holds no chunk header and the unpadded one does.
bool PaddingMissing(Walk& w, const Chunk& chunk) {
    const uint64_t unpadded = chunk.body + chunk.size, padded = (unpadded + w.c.Align() - 1) / w.c.Align() * w.c.Align();
    if (padded == unpadded || LooksLikeChunk(w.file, w.c, padded) || !LooksLikeChunk(w.file, w.c, unpadded)) return false;
    w.layout.problem = Name(chunk) + " at byte " + std::to_string(chunk.at) + " declares " + std::to_string(chunk.size) +
                       " bytes and lacks the padding to a multiple of " + std::to_string(w.c.Align()) +
                       " bytes that must follow it: the next chunk starts at byte " + std::to_string(unpadded) +
                       ", not " + std::to_string(padded);
    return true;
}

// A chunk that runs past the end of the file before the fmt or data chunk
// was found: where it starts, what it declares and what is missing.
std::string HidingProblem(const Walk& w, const Chunk& chunk) {
    const char* missing = w.layout.hasFmt ? "data" : w.layout.hasData ? "fmt" : "fmt or data";
    return Name(chunk) + " at byte " + std::to_string(chunk.at) + " declares " + std::to_string(chunk.size) +
           " bytes and the file ends " + std::to_string(w.file.Size() - chunk.body) + " bytes into it; no " + missing +
           " chunk comes before it";
}

// One chunk of the walk; false ends it (layout.problem says why, when it
// is a problem).
bool TakeChunk(Walk& w, Chunk& chunk) {
    const std::string id(chunk.id);
    if (w.c.wave64 && chunk.sizeField < kW64HeaderBytes) {
        // After both chunks this is what follows the audio (zeros, say).
        if (w.layout.hasFmt && w.layout.hasData) return false;
        w.layout.problem = Name(chunk) + " at byte " + std::to_string(chunk.at) + " gives its size as " +
                           std::to_string(chunk.sizeField) + " bytes, less than its own " +
                           std::to_string(kW64HeaderBytes) + "-byte header";
        return false;
    }
    if (id == "ds64" && w.layout.container == "RF64" && !w.ds64 && !w.layout.hasData) {
        if (!ReadDs64(w, chunk)) return false;
    } else if (id == "fmt ") {
        if (!ReadFmt(w, chunk)) return false;
    } else if (id == "data") {
        if (!ReadData(w, chunk)) return false;
    }
    // The data chunk's size may run past the end: nothing follows it. A
    // chunk that runs past the end before both are found hides where they
    // would be: it is named, not taken as the end of a file that lacks one.
    if (Cut(w.file, chunk)) {
        if (!w.layout.hasFmt || !w.layout.hasData) w.layout.problem = HidingProblem(w, chunk);
        return false;
    }
    // Past both chunks the walk looks only for a second one of either.
    return (w.layout.hasFmt && w.layout.hasData) || !PaddingMissing(w, chunk);
}

// Why the chunks found do not make a file that can be read; empty when
// they do.
std::string MissingChunk(const WavLayout& l, const Walk& w) {
    if (!l.hasFmt) return "no fmt chunk";
    if (l.fmt.channels == 0) return "the fmt chunk gives 0 channels";
    if (l.fmt.rate == 0) return "the fmt chunk gives a sample rate of 0 Hz";
    if (!l.hasData) return "no data chunk";
    // RF64 files have been read with their fmt chunk after the data chunk;
    // the other containers keep the order their format sets.
    if (w.dataAt < w.fmtAt && l.container != "RF64") return "the data chunk comes before the fmt chunk, which must come first";
    return "";
}

}  // namespace

WavLayout ReadWavLayout(int fd) {
    FileBytes file(fd);
    WavLayout layout;
    Container c;
    if (!ReadContainer(file, &layout, &c)) return WavLayout();
    Walk w{file, c, layout, {}};
    Chunk chunk;
    for (uint64_t at = c.first; ReadChunk(file, c, at, &chunk); at = chunk.body + (chunk.size + c.Align() - 1) / c.Align() * c.Align())
        if (!TakeChunk(w, chunk)) break;
    if (layout.problem.empty()) layout.problem = MissingChunk(layout, w);
    return layout;
}

}  // namespace host
