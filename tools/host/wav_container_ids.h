// The identifiers of the WAV containers the host reads: the four-letter
// codes of RIFF, RIFX and RF64, and the GUIDs by which Wave64 names its
// header and chunks (each a four-letter code followed by a common tail,
// bytes as stored in the file).
#pragma once

#include <cstdint>

namespace host {

constexpr uint8_t kW64RiffGuid[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                      0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
// "wave", "fmt " and "data" are followed by this tail.
constexpr uint8_t kW64ChunkGuidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// RF64's 32-bit size fields say "see the ds64 chunk" with this value.
constexpr uint32_t kRf64SizeInDs64 = 0xFFFFFFFFu;

}  // namespace host
