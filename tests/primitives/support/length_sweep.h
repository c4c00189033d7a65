// Calls a CPU-build kernel at a length it never gets from its body (0 or
// negative) with every pointer argument at a chosen byte offset, each in its
// own area between canaries, and reports which areas the kernel changed. The
// arguments are made from the kernel's own signature, left to right: every
// pointer gets an area of kAreaBytes bytes (canary bytes, or kSourceByte
// behind a const pointer), the first int, int64_t or
// unsigned is the length, every later integer is kOtherInt (a scale factor,
// order, tap count or running index), floats and doubles are 1.0, 8- and
// 16-bit constants 1, a complex 16-bit constant (1, 0).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "primitives/vector/sp_vec_cpu_list.h"
#include "tests/primitives/support/sp_buffer.h"

namespace sptest {

class LengthSweepCall {
public:
    static constexpr size_t kAreaBytes = 64;
    static constexpr int kOtherInt = 7;
    // Bytes of the areas behind const pointers: a kernel that copies an
    // element it should not have read leaves them in its output.
    static constexpr uint8_t kSourceByte = 0x5A;

    // alignWritable: the areas behind non-const pointers (a sum or dot
    // product written through its typed pointer) sit at the offset rounded
    // down to their type's alignment.
    LengthSweepCall(int64_t len, size_t offset, bool alignWritable = false)
        : len_(len), offset_(offset), alignWritable_(alignWritable) {}

    // Calls fn once; returns its result (0 for void functions).
    template <class R, class... A>
    int64_t call(R (*fn)(A...)) {
        std::tuple<A...> args{make<A>()...};  // braces: made left to right
        if constexpr (std::is_void_v<R>) {
            std::apply(fn, args);
            return 0;
        } else if constexpr (std::is_pointer_v<R>) {
            std::apply(fn, args);
            return 0;
        } else {
            return (int64_t)std::apply(fn, args);
        }
    }

    // The pointer areas in argument order, and whether each was const.
    size_t areas() const { return areas_.size(); }
    bool isConst(size_t i) const { return constAreas_[i]; }
    // The first `bytes` of area i, then nothing else of it or its canaries,
    // equal `expect` (null: every byte is still the canary).
    ::testing::AssertionResult unchangedBut(size_t i, const uint8_t* expect, size_t bytes) const {
        const SpBuffer<uint8_t>& b = *areas_[i];
        ::testing::AssertionResult fence = b.checkCanaries();
        if (!fence) return ::testing::AssertionFailure() << "pointer argument " << i << ": " << fence.message();
        for (size_t k = 0; k < kAreaBytes; ++k) {
            uint8_t want = k < bytes && expect != nullptr ? expect[k] : constAreas_[i] ? kSourceByte : kCanaryByte;
            if (b.get(k) != want)
                return ::testing::AssertionFailure() << "pointer argument " << i << ": byte " << k << " is 0x"
                                                     << std::hex << int(b.get(k)) << ", want 0x" << int(want);
        }
        return ::testing::AssertionSuccess();
    }

private:
    template <class T>
    T make() {
        if constexpr (std::is_pointer_v<T>) {
            using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
            constexpr bool isConst = std::is_const_v<std::remove_pointer_t<T>>;
            size_t offset = offset_;
            if constexpr (!isConst && !std::is_void_v<Pointee>)
                if (alignWritable_) offset &= ~(alignof(Pointee) - 1);
            areas_.push_back(std::make_unique<SpBuffer<uint8_t>>(kAreaBytes, offset));
            constAreas_.push_back(isConst);
            areas_.back()->fillBytes(constAreas_.back() ? kSourceByte : kCanaryByte);
            return reinterpret_cast<T>(areas_.back()->bytes());
        } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t> || std::is_same_v<T, unsigned>) {
            if (lenTaken_) return T(kOtherInt);
            lenTaken_ = true;
            return T(len_);
        } else if constexpr (std::is_floating_point_v<T>) {
            return T(1);
        } else if constexpr (std::is_same_v<T, SpComplexI16>) {
            return SpComplexI16{1, 0};
        } else {
            static_assert(std::is_integral_v<T>, "no argument maker for this type");
            return T(1);
        }
    }

    int64_t len_;
    size_t offset_;
    bool alignWritable_;
    bool lenTaken_ = false;
    std::vector<std::unique_ptr<SpBuffer<uint8_t>>> areas_;
    std::vector<bool> constAreas_;
};

// What a kernel may leave behind at a length of 0 or less.
enum class SweepRule {
    kNothing,     // no byte of any area written
    kZeroResult,  // a sum or dot product: zero bytes at the start of its one writable area
    kIndex,       // nothing written, the running index returned unchanged
};

// Whether the first integer parameter (the length) is unsigned.
template <class... A>
constexpr bool unsignedLength() {
    bool found = false, isUnsigned = false;
    auto see = [&](bool isInt, bool u) {
        if (isInt && !found) found = true, isUnsigned = u;
    };
    (see(std::is_same_v<A, int> || std::is_same_v<A, int64_t> || std::is_same_v<A, unsigned>,
         std::is_same_v<A, unsigned>),
     ...);
    return isUnsigned;
}

// Checks one call of fn at len and offset under rule; a negative length
// of an unsigned parameter is no value of its type and is not called.
template <class R, class... A>
::testing::AssertionResult sweepOne(R (*fn)(A...), int64_t len, size_t offset, SweepRule rule, size_t resultBytes) {
    if (len < 0 && unsignedLength<A...>()) return ::testing::AssertionSuccess();
    LengthSweepCall c(len, offset, rule == SweepRule::kZeroResult);
    const int64_t result = c.call(fn);
    static const uint8_t zeros[LengthSweepCall::kAreaBytes] = {};
    for (size_t i = 0; i < c.areas(); ++i) {
        const size_t bytes = !c.isConst(i) && rule == SweepRule::kZeroResult ? resultBytes : 0;
        ::testing::AssertionResult r = c.unchangedBut(i, zeros, bytes);
        if (!r) return r;
    }
    if (rule == SweepRule::kIndex && result != LengthSweepCall::kOtherInt)
        return ::testing::AssertionFailure() << "returned index " << result << ", want " << LengthSweepCall::kOtherInt;
    return ::testing::AssertionSuccess();
}

// One row of a sweep table: the kernel's name, its rule (with the bytes of
// a zero result) and a caller of sweepOne for one build's function.
template <class Kernels>
struct SweepRow {
    const char* name;
    SweepRule rule;
    size_t resultBytes;
    ::testing::AssertionResult (*run)(const Kernels&, int64_t len, size_t offset, SweepRule rule, size_t resultBytes);
};

// Builds the rows of an X-macro list X(builds, name, result, params) for
// the names keep(name) accepts, each with rule(name).
#define SP_SWEEP_ROW(Kernels, builds, name, result, params)                                              \
    {#name, ::sptest::SweepRule::kNothing, 0,                                                            \
     [](const Kernels& k, int64_t len, size_t offset, ::sptest::SweepRule rule, size_t resultBytes) {    \
         return ::sptest::sweepOne(k.name, len, offset, rule, resultBytes);                              \
     }},

// Sets the rule of the rows named in `names` (name, result bytes).
struct SweepResultRow {
    const char* name;
    size_t resultBytes;
};
template <class Kernels>
void setZeroResults(std::vector<SweepRow<Kernels>>& rows, const std::vector<SweepResultRow>& names) {
    for (SweepRow<Kernels>& row : rows)
        for (const SweepResultRow& n : names)
            if (std::strcmp(row.name, n.name) == 0) row.rule = SweepRule::kZeroResult, row.resultBytes = n.resultBytes;
}

// Runs every row at lengths 0 and -3 and byte offsets 0-15 on one build.
template <class Kernels>
void sweepRows(const std::vector<SweepRow<Kernels>>& rows, const Kernels& k) {
    for (const SweepRow<Kernels>& row : rows)
        for (int64_t len : {int64_t{0}, int64_t{-3}})
            for (size_t offset = 0; offset < 16; ++offset)
                EXPECT_TRUE(row.run(k, len, offset, row.rule, row.resultBytes)) << row.name << " at length " << len << ", offset " << offset;
}

}  // namespace sptest
