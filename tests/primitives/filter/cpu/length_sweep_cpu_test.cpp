// The filter kernels of CPU builds 1-3 at lengths 0 and -3, with their
// pointers at each byte offset 0-15: nothing is written, and the multirate
// kernels return the running index they were given.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/primitives/filter/cpu/filter_kernels.h"
#include "tests/primitives/support/length_sweep.h"

namespace sptest {
namespace {

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The block kernels: FIR direct and multirate, the IIR block stages and
// the upsampling kernels.
std::vector<SweepRow<SpFilterKernels>> filterRows() {
#define SP_FILTER_SWEEP_ROW(builds, name, result, params) SP_SWEEP_ROW(SpFilterKernels, builds, name, result, params)
    std::vector<SweepRow<SpFilterKernels>> all = {SP_FILTER_CPU_LIST(SP_FILTER_SWEEP_ROW)};
#undef SP_FILTER_SWEEP_ROW
    std::vector<SweepRow<SpFilterKernels>> rows;
    for (SweepRow<SpFilterKernels> row : all) {
        const bool kernel = std::strstr(row.name, "Kernel") != nullptr;
        const bool fir = startsWith(row.name, "spFirDirect") || startsWith(row.name, "spFirMultirate");
        // Of the sampling kernels, those whose count alone bounds what they
        // write: a downsampling kernel carries its phase and output count in
        // caller memory at every length, spUpsampleKernel and
        // spUpsampleKernel16 zero the totalOut outputs they are given.
        const bool sampling = startsWith(row.name, "spUpsample") && std::strcmp(row.name, "spUpsampleKernel") != 0 &&
                              std::strcmp(row.name, "spUpsampleKernel16") != 0;
        const bool iirBlock = startsWith(row.name, "spIirBlock") || startsWith(row.name, "spIirBiquadBlock");
        if (!(kernel && (fir || sampling)) && !iirBlock) continue;
        if (startsWith(row.name, "spFirMultirate")) row.rule = SweepRule::kIndex;
        rows.push_back(row);
    }
    return rows;
}

TEST(FilterLengthSweep, NothingWrittenAtLengthsZeroAndBelow) {
    const std::vector<SweepRow<SpFilterKernels>> rows = filterRows();
    forEachFilterBuild([&](int, const SpFilterKernels& k) { sweepRows(rows, k); });
}

}  // namespace
}  // namespace sptest
