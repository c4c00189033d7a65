// The chunk layout of a WAV file as its header declares it, read apart
// from libsndfile: which container it is, whether its fmt and data chunks
// are there and in which order, the fmt chunk's channels and rate, and how
// many data bytes the data chunk declares against how many the file holds
// after the chunk's header. The reader uses it to say why a file yields
// fewer frames than it declares, or none, and why libsndfile refused one.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct WavLayout {
    std::string container;  // "RIFF", "RIFX", "RF64" or "Wave64"; empty: none of these
    bool hasFmt = false, hasData = false, hasDs64 = false;
    bool dataBeforeFmt = false;
    uint32_t channels = 0, rate = 0;  // the fmt chunk's
    // The data chunk's size as declared (for RF64 from the ds64 chunk),
    // and the bytes from the end of its header to the end of the file.
    uint64_t declaredBytes = 0, presentBytes = 0;
};

// Reads the layout of the file open on fd (its position is left as it
// was); a file too short for its container's header, or another kind of
// file, has an empty container.
WavLayout ReadWavLayout(int fd);

}  // namespace host
