// Inputs and checks of the bit-pinned kernel tests: the LCG that both the
// tests and tools/gen_primitive_golden.py draw their inputs from, the hash
// of output bit patterns, and the golden cases of golden_data.h (generated
// by that tool from a model of each kernel's order of operations).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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
    uint64_t raw() { return s_ = s_ * 6364136223846793005ull + 1442695040888963407ull; }
    std::vector<float> floats(size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = next();
        return v;
    }

private:
    uint64_t s_;
};

inline std::string goldenHex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)v);
    return text;
}

// The outputs as 32-bit words (float bits, integers sign-extended) against
// the named golden case: the FNV-1a 64 hash of their bytes, the first four
// words, the count.
inline ::testing::AssertionResult matchesGoldenWords(const char* name, const std::vector<uint32_t>& out) {
    for (const SpGoldenCase& c : kSpGoldenCases) {
        if (std::strcmp(c.name, name) != 0) continue;
        if (out.size() != c.count) return ::testing::AssertionFailure() << name << ": " << out.size() << " outputs";
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint32_t w : out)
            for (int i = 0; i < 4; ++i) h = (h ^ ((w >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
        for (size_t i = 0; i < 4 && i < out.size(); ++i)
            if (out[i] != c.first[i])
                return ::testing::AssertionFailure() << name << ": output " << i << " is " << goldenHex(out[i])
                                                     << ", the model's " << goldenHex(c.first[i]);
        if (h != c.hash)
            return ::testing::AssertionFailure() << name << ": hash " << goldenHex(h) << ", the model's " << goldenHex(c.hash);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no golden case " << name;
}

inline ::testing::AssertionResult matchesGolden(const char* name, const std::vector<float>& out) {
    std::vector<uint32_t> words(out.size());
    if (!out.empty()) std::memcpy(words.data(), out.data(), 4 * out.size());
    return matchesGoldenWords(name, words);
}

template <typename Int>
::testing::AssertionResult matchesGoldenInts(const char* name, const std::vector<Int>& out) {
    std::vector<uint32_t> words;
    for (Int v : out) words.push_back((uint32_t)(int32_t)v);
    return matchesGoldenWords(name, words);
}

}  // namespace sptest
