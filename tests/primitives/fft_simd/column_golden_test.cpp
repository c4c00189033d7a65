// The radix-4 and radix-8 column passes of every CPU build, forward and
// inverse, bit for bit against the golden outputs of a model of their
// butterflies (tools/gen_primitive_golden.py): two blocks of span 8 in
// SpGroupedComplex rows with arbitrary twiddles.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "primitives/fft_simd/sp_fft_simd.h"
#include "tests/primitives/support/dispatch.h"
#include "tests/primitives/support/golden_bits.h"
#include "tests/primitives/support/sp_buffer.h"

namespace sptest {
namespace {

using ColumnPass = void (*)(float* data, const float* twiddles, int span, int blocks);

// Adapts a pass that takes (source, destination, span, blocks, twiddles) to ColumnPass by handing
// it the same buffer as source and destination, so it runs in place.
template <void (*Pass)(const float*, float*, int, int, const float*)>
void outOfPlaceSignature(float* data, const float* tw, int span, int blocks) { Pass(data, data, span, blocks, tw); }
template <void (*Pass)(float*, float*, int, int, const float*)>
void inPlaceSignature(float* data, const float* tw, int span, int blocks) { Pass(data, data, span, blocks, tw); }

// One golden check: radix sizes the buffers, seed fixes the inputs, and pass is the adapted
// kernel.
struct ColumnCase {
    int build;
    const char* golden;
    int radix;
    uint64_t seed;
    ColumnPass pass;
};

// Four cases for build b, pasting suffix s onto each kernel name; radix-4 passes go through
// outOfPlaceSignature, radix-8 through inPlaceSignature.
#define SP_COLUMN_CASES(b, s)                                                                              \
    {b, "columns4Fwd", 4, 0x45008, outOfPlaceSignature<spFftColumnsRadix4Fwd##s>},                         \
        {b, "columns4Inv", 4, 0x45009, outOfPlaceSignature<spFftColumnsRadix4Inv##s>},                     \
        {b, "columns8Fwd", 8, 0x45010, inPlaceSignature<spFftColumnsRadix8Fwd##s>},                        \
        {b, "columns8Inv", 8, 0x45011, inPlaceSignature<spFftColumnsRadix8Inv##s>},

const ColumnCase kColumnCases[] = {SP_COLUMN_CASES(1, _Sse3) SP_COLUMN_CASES(2, _Ssse3) SP_COLUMN_CASES(3, _Sse41)};

TEST(ColumnPassGolden, RadixFourAndEightMatchTheModelBitForBit) {
    const int span = 8, blocks = 2;
    for (const ColumnCase& c : kColumnCases) {
        // A build this CPU lacks is skipped with a note instead of failing the test.
        if (!cpuHasBuild(c.build)) {
            std::printf("[ note     ] %s: not supported by this CPU, skipped\n", buildName(c.build));
            continue;
        }
        SCOPED_TRACE(buildName(c.build));
        GoldenLcg rnd(c.seed);
        // Data is drawn before twiddles from one generator, so the order matters; radix 4 gives
        // 2*4*8*2 = 128 data floats and 2*3*8 = 48 twiddle floats.
        SpBuffer<float> data(rnd.floats(2 * c.radix * span * blocks), 0);
        SpBuffer<float> tw(rnd.floats(2 * (c.radix - 1) * span), 0);
        c.pass(data.data(), tw.data(), span, blocks);
        EXPECT_TRUE(matchesGolden(c.golden, data.values()));
    }
}

}  // namespace
}  // namespace sptest
