// Detection under an emulated CPU model: run only by tools/run_cpu_models,
// which sets SP_CPU_MODEL_EXPECT and SP_CPU_MODEL_CACHE for the model (this
// program is not registered with ctest on its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "primitives/convert/entry_table_a.h"
#include "primitives/convert/sp_cpu.h"
#include "tests/primitives/support/dispatch.h"

namespace sptest {
namespace {

// SP_CPU_MODEL_EXPECT holds "type:index:status" of the model,
// SP_CPU_MODEL_CACHE the size the cache probe must find (0: none).
TEST(CpuModel, DetectionAndProbeMatchTheEmulatedModel) {
    const char* expect = std::getenv("SP_CPU_MODEL_EXPECT");
    ASSERT_NE(expect, nullptr) << "run through tools/run_cpu_models";
    unsigned type = 0, index = 0, status = 0;
    ASSERT_EQ(std::sscanf(expect, "%x:%u:%u", &type, &index, &status), 3) << expect;
    ScopedDispatchIndex keep(SP_BUILD_GEN);
    EXPECT_EQ((unsigned)spDetectCpu(), type);
    EXPECT_EQ((unsigned)spInitCpu(), status);
    EXPECT_EQ((unsigned)spDispatchIndex.load(), index);
    for (int b = (int)index + 1; b < SP_BUILD_COUNT; ++b) EXPECT_FALSE(cpuHasBuild(b)) << buildName(b);
    if (const char* cache = std::getenv("SP_CPU_MODEL_CACHE")) {
        EXPECT_EQ(spCacheProbe(), std::strtoull(cache, nullptr, 0));
    }
}

// The build spInitCpu chose runs on this processor: CPUID reports its
// instructions, and entries whose bodies use them (build 3's 24-bit reader
// inserts with SSE4.1, builds 2 and 3 copy unaligned blocks with SSSE3
// byte alignment) give the generic build's bytes instead of faulting.
TEST(CpuModel, InitChoosesABuildTheProcessorRuns) {
    ScopedDispatchIndex keep(SP_BUILD_GEN);
    spInitCpu();
    const int chosen = spDispatchIndex.load();
    ASSERT_TRUE(cpuHasBuild(chosen)) << buildName(chosen);
    std::printf("[ note     ] spInitCpu chose %s\n", buildName(chosen));

    constexpr int kLen = 1021;
    std::vector<uint8_t> packed(3 * kLen);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = (uint8_t)(i * 37 + 11);
    std::vector<float> samples(kLen), genericSamples(kLen);
    ASSERT_EQ(spI24ToF32(packed.data(), samples.data(), kLen), SP_STS_OK);
    // Source and destination off 16-byte alignment by different amounts.
    std::vector<float> source(kLen + 8), moved(kLen + 8), genericMoved(kLen + 8);
    for (int i = 0; i < kLen + 8; ++i) source[i] = (float)i * 0.25f - 100.0f;
    ASSERT_EQ(spMoveF32(source.data() + 1, moved.data() + 3, kLen), SP_STS_OK);
    {
        ScopedDispatchIndex generic(SP_BUILD_GEN);
        ASSERT_EQ(spI24ToF32(packed.data(), genericSamples.data(), kLen), SP_STS_OK);
        ASSERT_EQ(spMoveF32(source.data() + 1, genericMoved.data() + 3, kLen), SP_STS_OK);
    }
    EXPECT_EQ(std::memcmp(samples.data(), genericSamples.data(), kLen * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(moved.data(), genericMoved.data(), moved.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace sptest
