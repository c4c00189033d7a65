// Inputs and checks of the bit-pinned kernel tests: the LCG that both the
// tests and tools/gen_primitive_golden.py draw their inputs from, the hash
// of output bit patterns, and the golden cases of golden_data.h (generated
// by that tool from a model of each kernel's order of operations).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/primitives/support/golden_data.h"

namespace sptest {

// x <- 6364136223846793005 x + 1442695040888963407 (mod 2^64); a value is
// the top 24 bits k as (k - 2^23) / 2^23, exact in single precision.
class GoldenLcg {
public:
    explicit GoldenLcg(uint64_t seed) : s_(seed) {}
    float next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return (float)((double)(int64_t)((s_ >> 40) - (1u << 23)) / 8388608.0);
    }
    std::vector<float> floats(size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = next();
        return v;
    }

private:
    uint64_t s_;
};

// The output floats against the named golden case: the FNV-1a 64 hash of
// their bytes, the bits of the first four, the count.
inline ::testing::AssertionResult matchesGolden(const char* name, const std::vector<float>& out) {
    for (const SpGoldenCase& c : kSpGoldenCases) {
        if (std::strcmp(c.name, name) != 0) continue;
        if (out.size() != c.count) return ::testing::AssertionFailure() << name << ": " << out.size() << " outputs";
        uint64_t h = 0xcbf29ce484222325ull;
        for (float v : out) {
            uint8_t b[4];
            std::memcpy(b, &v, 4);
            for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
        }
        for (size_t i = 0; i < 4 && i < out.size(); ++i) {
            uint32_t bits;
            std::memcpy(&bits, &out[i], 4);
            if (bits != c.first[i])
                return ::testing::AssertionFailure() << name << ": output " << i << " has bits 0x" << std::hex << bits
                                                     << ", the model 0x" << c.first[i];
        }
        if (h != c.hash)
            return ::testing::AssertionFailure() << name << ": hash 0x" << std::hex << h << ", the model's 0x" << c.hash;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no golden case " << name;
}

}  // namespace sptest
