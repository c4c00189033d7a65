// The filter kernels and the sampling and one-step bodies of CPU builds 1-3
// at lengths 0 and -3, with their pointers at each byte offset 0-15 and
// every combination of small values of their other integers (phases,
// factors, indexes, tap counts): nothing is read or written, the multirate
// kernels return the running index they were given, and the downsampling
// kernels write only an output count of 0 and the phase p - length.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/primitives/filter/cpu/filter_kernels.h"
#include "tests/primitives/support/length_sweep.h"

namespace sptest {
namespace {

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The block kernels (FIR direct and multirate, the IIR block stages), the
// sampling bodies and kernels and the one-sample FIR step.
std::vector<SweepRow<SpFilterKernels>> filterRows() {
#define SP_FILTER_SWEEP_ROW(builds, name, result, params) SP_SWEEP_ROW(SpFilterKernels, builds, name, result, params)
    std::vector<SweepRow<SpFilterKernels>> all = {SP_FILTER_CPU_LIST(SP_FILTER_SWEEP_ROW)};
#undef SP_FILTER_SWEEP_ROW
    std::vector<SweepRow<SpFilterKernels>> rows;
    for (SweepRow<SpFilterKernels> row : all) {
        const bool kernel = std::strstr(row.name, "Kernel") != nullptr;
        const bool fir = startsWith(row.name, "spFirDirect") || startsWith(row.name, "spFirMultirate");
        const bool sampling = startsWith(row.name, "spUpsample") || startsWith(row.name, "spDownsample");
        const bool oneStep = startsWith(row.name, "spFirOneDirect");
        const bool iirBlock = startsWith(row.name, "spIirBlock") || startsWith(row.name, "spIirBiquadBlock");
        if (!((kernel && fir) || sampling || oneStep || iirBlock)) continue;
        // Phases, output counts and the running index behind int pointers.
        row.how.intPointers = sampling || oneStep;
        if (startsWith(row.name, "spDownsample") && kernel) row.how.rule = SweepRule::kDownsample;
        if (startsWith(row.name, "spFirMultirate")) {
            row.how.rule = SweepRule::kIndex;
            // (count, numPhases, index, ...) for complex samples, else (count, index, ...).
            row.how.indexSlot = std::strstr(row.name, "Complex") != nullptr ? 2 : 1;
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(FilterLengthSweep, NothingTouchedAtLengthsZeroAndBelowWhateverTheOtherArguments) {
    const std::vector<SweepRow<SpFilterKernels>> rows = filterRows();
    forEachFilterBuild([&](int, const SpFilterKernels& k) { sweepRows(rows, k); });
}

}  // namespace
}  // namespace sptest
