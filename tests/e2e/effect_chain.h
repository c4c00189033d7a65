// The render path of chip family C's effects speaker, composed from the
// driver's own objects outside the driver: the headphone node (its
// virtualizer set up as the node sets it up from stored room and mode, the
// two limiters; it keeps every channel, as the surround node follows), the
// surround node (the floor added, the fold-down to the front pair, the
// virtualizer, the two limiters), the engine's 16-bit conversions and the
// stereo render stream's own limiter. Run feeds it the engine's blocks of
// one transfer each and gives back the speaker's stereo frames, so a test
// can compare what the device received bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace e2etest {

// What the driver starts with when the switches and values were stored
// before the start: the switches are latched by the first block, whose
// fade lies in the lead-in's silence.
struct EffectSettings {
    bool surround = false;
    bool headphone = false;
    unsigned room = 1;  // the headphone virtualizer's defaults
    unsigned mode = 0;
};

class EffectChain {
public:
    // An engine of `channels` 16-bit channels at `rate` Hz, fed in blocks of
    // `blockFrames`.
    EffectChain(const EffectSettings& settings, unsigned channels, unsigned rate, unsigned blockFrames);
    ~EffectChain();
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;

    // The speaker's interleaved stereo frames for the engine's interleaved
    // input (whole blocks; a partial last block is left out).
    std::vector<int16_t> Run(const std::vector<int16_t>& input);

private:
    struct Objects;
    std::unique_ptr<Objects> m_Objects;
};

}  // namespace e2etest
