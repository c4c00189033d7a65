// The conversion kernels of CPU builds 1-3 at lengths 0 and -3, with their
// pointers at each byte offset 0-15 and every combination of small values of
// their other integers (rounding modes, scale factors): nothing is read or
// written.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/primitives/support/cpu_kernels.h"
#include "tests/primitives/support/length_sweep.h"

namespace sptest {
namespace {

std::vector<SweepRow<SpCpuKernels>> conversionRows() {
#define SP_CPU_SWEEP_ROW(builds, name, result, params) SP_SWEEP_ROW(SpCpuKernels, builds, name, result, params)
    std::vector<SweepRow<SpCpuKernels>> all = {SP_CPU_LIST(SP_CPU_SWEEP_ROW)};
#undef SP_CPU_SWEEP_ROW
    std::vector<SweepRow<SpCpuKernels>> rows;
    for (const SweepRow<SpCpuKernels>& row : all)
        if (std::strstr(row.name, "Kernel") != nullptr) rows.push_back(row);
    return rows;
}

TEST(CpuLengthSweep, NothingTouchedAtLengthsZeroAndBelow) {
    const std::vector<SweepRow<SpCpuKernels>> rows = conversionRows();
    forEachCpuBuild([&](int, const SpCpuKernels& k) { sweepRows(rows, k); });
}

}  // namespace
}  // namespace sptest
