// The chunk layout of a WAV file as its header declares it, read in one
// walk over its chunks: which container it is, its fmt chunk's fields and
// where its data chunk's audio starts, how many bytes the chunk declares
// and how many the file holds after its header. The reader takes the
// samples from there and from nowhere else, so what this walk finds is
// what plays; a file whose chunks contradict each other or cannot be told
// apart is refused with what the walk saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The fmt chunk's fields (the extensible ones only where the chunk holds
// them).
struct WavFmt {
    uint64_t size = 0;  // the chunk's body as declared
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0;
    bool extensible = false;  // holds the 40 bytes of an extensible record
    uint16_t validBits = 0;
    uint32_t channelMask = 0;
    // The sub-format GUID's leading number, and whether the rest of it is
    // the common tail of the PCM and float sub-formats.
    uint16_t subFormat = 0;
    bool commonSubFormat = false;
};

struct WavLayout {
    std::string container;  // "RIFF", "RIFX", "RF64" or "Wave64"; empty: none of these
    bool bigEndian = false;  // RIFX: fields and samples
    bool hasFmt = false, hasData = false;
    WavFmt fmt;  // the first fmt chunk's
    // Where the data chunk's audio starts, its size as declared (for RF64
    // from the ds64 chunk) and the bytes from there to the end of the file.
    uint64_t dataOffset = 0, declaredBytes = 0, presentBytes = 0;
    // Why the chunks do not make one file that can be read, naming what
    // the file shows; empty when they do.
    std::string problem;
};

// Reads the layout of the file open on fd (its position is left as it
// was); a file too short for its container's header, or another kind of
// file, has an empty container.
WavLayout ReadWavLayout(int fd);

}  // namespace host
