// The copy, bit-reversal and radix kernels of the FFT CPU builds 1-3 (and
// the copy and spectrum-product bodies) at counts 0 and -3, with their
// pointers at each byte offset 0-15 and every combination of small values of
// their other integers: nothing is read or written. Kernels with two counts
// are swept at each of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "primitives/fft_simd/sp_fft_simd.h"
#include "tests/primitives/support/build_cells.h"
#include "tests/primitives/support/length_sweep.h"

namespace sptest {
namespace {

struct SpFftSimdKernels {
#define SP_FFT_SIMD_MEMBER(builds, name, result, params) result(*name) params;
    SP_FFT_SIMD_LIST(SP_FFT_SIMD_MEMBER)
#undef SP_FFT_SIMD_MEMBER
};

const SpFftSimdKernels& fftSimdKernels(int build) {
    static const SpFftSimdKernels kBuilds[3] = {
        {SP_FFT_SIMD_LIST(SP_CELL_1)},
        {SP_FFT_SIMD_LIST(SP_CELL_2)},
        {SP_FFT_SIMD_LIST(SP_CELL_3)},
    };
    return kBuilds[build - 1];
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The slots of the counts of kernels with more than one: the column passes
// (span, blocks), the gathers and scatters (rows, cols after the stride),
// the blocked scatter passes (count after the row length) and the chunked
// copy (bytes only: its limit is no count).
std::vector<size_t> countSlots(const char* name) {
    if (startsWith(name, "spFftColumnsRadix8") && std::strstr(name, "Scatter") != nullptr) return {1};
    if (startsWith(name, "spFftColumns")) return {0, 1};
    if (startsWith(name, "spFftGather") || startsWith(name, "spFftScatter")) return {1, 2};
    return {0};
}

std::vector<SweepRow<SpFftSimdKernels>> fftSimdRows() {
#define SP_FFT_SIMD_SWEEP_ROW(builds, name, result, params) SP_SWEEP_ROW(SpFftSimdKernels, builds, name, result, params)
    std::vector<SweepRow<SpFftSimdKernels>> all = {SP_FFT_SIMD_LIST(SP_FFT_SIMD_SWEEP_ROW)};
#undef SP_FFT_SIMD_SWEEP_ROW
    std::vector<SweepRow<SpFftSimdKernels>> rows;
    for (const SweepRow<SpFftSimdKernels>& row : all) {
        const bool copy = startsWith(row.name, "spCopy") || startsWith(row.name, "spFftCopy") ||
                          startsWith(row.name, "spMulPackedSpectra");
        const bool stage = startsWith(row.name, "spFftBitReverse") || startsWith(row.name, "spFftRadix") ||
                           startsWith(row.name, "spFftColumns") || startsWith(row.name, "spFftGather") ||
                           startsWith(row.name, "spFftScatter");
        if (!copy && !stage) continue;
        for (size_t slot : countSlots(row.name)) {
            rows.push_back(row);
            rows.back().how.lengthSlot = slot;
        }
    }
    return rows;
}

TEST(FftSimdLengthSweep, NothingTouchedAtCountsZeroAndBelowWhateverTheOtherArguments) {
    const std::vector<SweepRow<SpFftSimdKernels>> rows = fftSimdRows();
    forEachKernelBuild<SpFftSimdKernels>(fftSimdKernels, [&](int, const SpFftSimdKernels& k) { sweepRows(rows, k); });
}

}  // namespace
}  // namespace sptest
