// Every vector kernel and body of CPU builds 1-3 at lengths 0 and -3, with
// its pointers at each byte offset 0-15 and every combination of small
// values of its other integers: nothing is read or written, apart from the
// sum kernels, which write a zero sum.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/primitives/support/length_sweep.h"
#include "tests/primitives/vector/builds/vec_kernels.h"

namespace sptest {
namespace {

std::vector<SweepRow<SpVecKernels>> vectorRows() {
#define SP_VEC_SWEEP_ROW(builds, name, result, params) SP_SWEEP_ROW(SpVecKernels, builds, name, result, params)
    std::vector<SweepRow<SpVecKernels>> all = {SP_VEC_CPU_LIST(SP_VEC_SWEEP_ROW)};
#undef SP_VEC_SWEEP_ROW
    // Routines without a length: the four-lane division step, the factor
    // helper and the scaled roundings.
    static const char* const kNoLength[] = {"spDivStepF32", "spScaleFactorF32", "spRoundScaledF64ToI32",
                                            "spRoundScaledComplexF64ToI32"};
    auto in = [](const char* name, auto& names) {
        for (const char* n : names)
            if (std::strcmp(n, name) == 0) return true;
        return false;
    };
    std::vector<SweepRow<SpVecKernels>> rows;
    for (const SweepRow<SpVecKernels>& row : all)
        if (!in(row.name, kNoLength)) rows.push_back(row);
    // Sums and dot products of an empty vector are zero: the result's bytes.
    setZeroResults(rows, {{"spSumF32FastKernel", 8}, {"spSumF32AccurateKernel", 8}, {"spSumF64Kernel", 8},
                          {"spSumI16Kernel", 8}, {"spSumComplexF32FastKernel", 16},
                          {"spSumComplexF32AccurateKernel", 16}, {"spSumComplexF64Kernel", 16},
                          {"spSumComplexI16Kernel", 16}, {"spDotProductF32Kernel", 4},
                          {"spDotProductF32ToF64Kernel", 8}, {"spDotProductF32ComplexF32ToF64Kernel", 16},
                          {"spDotProductComplexF32ToF64Kernel", 16}, {"spDotProductF32ComplexF32Kernel", 8},
                          {"spDotProductComplexF32Kernel", 8}, {"spDotProductF64Kernel", 8},
                          {"spDotProductF64ComplexF64Kernel", 16}, {"spDotProductComplexF64Kernel", 16},
                          {"spDotProductI32ScaledKernel", 4}, {"spDotProductI32ComplexI32ScaledKernel", 8},
                          {"spDotProductComplexI32ScaledKernel", 8}, {"spDotProductI16I32ScaledKernel", 4},
                          {"spDotProductI16ToI64Kernel", 8}, {"spDotProductI16ComplexI16ToI64Kernel", 16},
                          {"spDotProductComplexI16ToI64Kernel", 16}, {"spDotProductI16ToI64AltKernel", 8}});
    return rows;
}

TEST(VecLengthSweep, NothingTouchedAtLengthsZeroAndBelowButAZeroSum) {
    const std::vector<SweepRow<SpVecKernels>> rows = vectorRows();
    forEachVecBuild([&](int, const SpVecKernels& k) { sweepRows(rows, k); });
}

}  // namespace
}  // namespace sptest
