// Calls a CPU-build kernel at a length it never gets from its body (0 or
// negative) with every pointer argument at a chosen byte offset, each in its
// own area between canaries, and reports which areas the kernel changed. The
// arguments are made from the kernel's own signature, left to right: every
// pointer gets an area of kAreaBytes bytes (canary bytes, or kSourceByte
// behind a const pointer); one integer is the length (the first int,
// int64_t, unsigned or uint64_t unless the row names another); every other
// integer, and for the rows that ask for it the first int behind every
// non-const int pointer (a phase, a running index, an output count), takes
// each of kOtherInts in turn, in every combination; floats and doubles are 1.0, 8- and 16-bit constants 1,
// a complex 16-bit constant (1, 0).
//
// Under AddressSanitizer every area and its canaries are poisoned for the
// call, apart from the bytes the row's rule lets the kernel use, so a kernel
// that reads or writes anything else, inside its areas or outside, stops
// the test with a report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SP_SWEEP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SP_SWEEP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SP_SWEEP_POISON(p, n) ((void)(p), (void)(n))
#define SP_SWEEP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "primitives/vector/sp_vec_cpu_list.h"
#include "tests/primitives/support/sp_buffer.h"

namespace sptest {

// What a kernel may leave behind at a length of 0 or less.
enum class SweepRule {
    kNothing,     // no byte of any area read or written
    kZeroResult,  // a sum or dot product: zero bytes at the start of its one writable area
    kIndex,       // nothing read or written, the running index returned unchanged
    kDownsample,  // output count 0 and phase p - length in the last two int areas
};

// Values of the integers other than the length: phases 0 and 1, small
// counts, offsets and factors, and one below zero.
inline const std::vector<int64_t>& kOtherInts() {
    static const std::vector<int64_t> values = {-1, 0, 1, 2, 7};
    return values;
}

template <class T>
constexpr bool isSweepInt() {
    return std::is_same_v<T, int> || std::is_same_v<T, int64_t> || std::is_same_v<T, unsigned> ||
           std::is_same_v<T, uint64_t>;
}
template <class T>
constexpr bool isIntSlotPointer() {
    return std::is_same_v<T, int*>;
}

// Integer slots of a signature: integer parameters, and non-const int
// pointers when they carry integers in and out.
template <class... A>
constexpr size_t intSlots(bool intPointers) {
    return ((isSweepInt<A>() || (intPointers && isIntSlotPointer<A>()) ? 1u : 0u) + ... + 0u);
}

class LengthSweepCall {
public:
    static constexpr size_t kAreaBytes = 64;
    // Bytes of the areas behind const pointers: a kernel that copies an
    // element it should not have read leaves them in its output.
    static constexpr uint8_t kSourceByte = 0x5A;

    // slotValues: one value per integer slot in argument order, the
    // length's included. alignWritable: the areas behind non-const typed
    // pointers (a sum or dot product written through its typed pointer) sit
    // at the offset rounded down to their type's alignment; int areas always
    // do. intPointers: non-const int pointers lead to one integer each
    // rather than to an array.
    LengthSweepCall(std::vector<int64_t> slotValues, size_t offset, bool alignWritable, bool intPointers)
        : slots_(std::move(slotValues)), offset_(offset), alignWritable_(alignWritable), intPointers_(intPointers) {}

    // Whether every value fits its parameter's type (no negative unsigned).
    template <class R, class... A>
    bool fits(R (*)(A...)) {
        size_t slot = 0;
        bool ok = true;
        auto see = [&](bool isInt, bool isUnsigned) {
            if (!isInt) return;
            if (isUnsigned && slots_[slot] < 0) ok = false;
            ++slot;
        };
        (see(isSweepInt<A>() || (intPointers_ && isIntSlotPointer<A>()), std::is_unsigned_v<A>), ...);
        return ok;
    }

    // Calls fn once, with every area poisoned but the bytes `rule` lets it
    // use (resultBytes of a zero result); returns fn's result (0 for void
    // and pointer results).
    template <class R, class... A>
    int64_t call(R (*fn)(A...), SweepRule rule, size_t resultBytes) {
        std::tuple<A...> args{make<A>()...};  // braces: made left to right
        for (const auto& a : areas_) before_.push_back(*a);
        for (size_t i = 0; i < areas_.size(); ++i) SP_SWEEP_POISON(areas_[i]->data(), areas_[i]->size());
        for (size_t i = 0; i < areas_.size(); ++i) {
            const size_t bytes = allowedBytes(i, rule, resultBytes);
            if (bytes != 0) SP_SWEEP_UNPOISON(areas_[i]->data() + start_[i], bytes);
        }
        int64_t result = 0;
        if constexpr (std::is_void_v<R> || std::is_pointer_v<R>) {
            std::apply(fn, args);
        } else {
            result = (int64_t)std::apply(fn, args);
        }
        for (const auto& a : areas_) SP_SWEEP_UNPOISON(a->data(), a->size());
        return result;
    }

    // The bytes at the start of area i that `rule` lets the kernel read and
    // write: a zero result's bytes in the writable area; the output count
    // and the phase, the last two int areas, of a downsampling kernel.
    size_t allowedBytes(size_t i, SweepRule rule, size_t resultBytes) const {
        if (rule == SweepRule::kZeroResult && !constAreas_[i]) return resultBytes;
        if (rule == SweepRule::kDownsample && intAreas_[i] && i + 2 >= areas_.size()) return sizeof(int);
        return 0;
    }

    // The value area i held on entry, as an int.
    int entryInt(size_t i) const {
        int v;
        std::memcpy(&v, before_[i].data() + start_[i], sizeof v);
        return v;
    }

    size_t areas() const { return areas_.size(); }
    bool isConst(size_t i) const { return constAreas_[i]; }
    bool isIntArea(size_t i) const { return intAreas_[i]; }
    const std::vector<int64_t>& slots() const { return slots_; }

    // Area i (its canaries included) is as before the call, apart from its
    // first `bytes` bytes, which hold `expect`.
    ::testing::AssertionResult unchangedBut(size_t i, const uint8_t* expect, size_t bytes) const {
        const std::vector<uint8_t>& now = *areas_[i];
        for (size_t k = 0; k < now.size(); ++k) {
            const long at = (long)k - (long)start_[i];
            const uint8_t want = at >= 0 && (size_t)at < bytes ? expect[at] : before_[i][k];
            if (now[k] != want) {
                ::testing::AssertionResult r = ::testing::AssertionFailure();
                r << "pointer argument " << i << ": ";
                if (at < 0) r << "canary " << -at << " bytes before the area";
                else if ((size_t)at >= kAreaBytes) r << "canary " << at - (long)kAreaBytes << " bytes after the area";
                else r << "byte " << at;
                return r << " is " << hexByte(now[k]) << ", want " << hexByte(want);
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    static constexpr size_t kFence = 64;

    static std::string hexByte(uint8_t b) {
        static const char digits[] = "0123456789abcdef";
        return std::string("0x") + digits[b >> 4] + digits[b & 15];
    }

    template <class T>
    T make() {
        if constexpr (std::is_pointer_v<T>) {
            using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
            constexpr bool isConst = std::is_const_v<std::remove_pointer_t<T>>;
            const bool intSlot = intPointers_ && isIntSlotPointer<T>();
            size_t offset = offset_;
            if constexpr (!isConst && !std::is_void_v<Pointee>)
                if (alignWritable_ || intSlot) offset &= ~(alignof(Pointee) - 1);
            // kFence canary bytes, 64 bytes of room for the offset, the area
            // and kFence more; the area starts `offset` past a 64-byte boundary.
            auto storage = std::make_unique<std::vector<uint8_t>>(kFence + 64 + 64 + kAreaBytes + kFence, kCanaryByte);
            uintptr_t base = ((uintptr_t)storage->data() + kFence + 63) & ~(uintptr_t)63;
            const size_t start = base + offset - (uintptr_t)storage->data();
            std::memset(storage->data() + start, isConst ? kSourceByte : kCanaryByte, kAreaBytes);
            uint8_t* p = storage->data() + start;
            if (intSlot) {
                const int v = (int)slots_[slot_++];
                std::memcpy(p, &v, sizeof v);
            }
            areas_.push_back(std::move(storage));
            start_.push_back(start);
            constAreas_.push_back(isConst);
            intAreas_.push_back(intSlot);
            return reinterpret_cast<T>(p);
        } else if constexpr (isSweepInt<T>()) {
            return T(slots_[slot_++]);
        } else if constexpr (std::is_floating_point_v<T>) {
            return T(1);
        } else if constexpr (std::is_same_v<T, SpComplexI16>) {
            return SpComplexI16{1, 0};
        } else {
            static_assert(std::is_integral_v<T>, "no argument maker for this type");
            return T(1);
        }
    }

    std::vector<int64_t> slots_;
    size_t offset_;
    bool alignWritable_;
    bool intPointers_;
    size_t slot_ = 0;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> areas_;
    std::vector<size_t> start_;
    std::vector<bool> constAreas_;
    std::vector<bool> intAreas_;
    std::vector<std::vector<uint8_t>> before_;
};

// How one kernel is swept: its rule (with the bytes of a zero result, or
// the integer slot of the returned index) and the integer slot of its
// length.
struct SweepHow {
    SweepRule rule = SweepRule::kNothing;
    size_t resultBytes = 0;  // kZeroResult
    size_t indexSlot = 1;    // kIndex
    size_t lengthSlot = 0;
    bool intPointers = false;  // int pointers carry one integer each
};

// Checks one call of fn at len and offset with the other integer slots at
// `others`; a combination with a value its parameter's type cannot hold (a
// negative unsigned) is not called.
template <class R, class... A>
::testing::AssertionResult sweepOne(R (*fn)(A...), int64_t len, const std::vector<int64_t>& others, size_t offset,
                                    const SweepHow& how) {
    std::vector<int64_t> slots = others;
    slots.insert(slots.begin() + (std::ptrdiff_t)how.lengthSlot, len);
    LengthSweepCall c(slots, offset, how.rule == SweepRule::kZeroResult, how.intPointers);
    if (!c.fits(fn)) return ::testing::AssertionSuccess();
    const int64_t result = c.call(fn, how.rule, how.resultBytes);
    static const uint8_t zeros[LengthSweepCall::kAreaBytes] = {};
    size_t intSeen = 0, intAreas = 0;
    for (size_t i = 0; i < c.areas(); ++i) intAreas += c.isIntArea(i) ? 1 : 0;
    for (size_t i = 0; i < c.areas(); ++i) {
        ::testing::AssertionResult r = ::testing::AssertionSuccess();
        if (how.rule == SweepRule::kDownsample && c.isIntArea(i) && intSeen++ + 2 >= intAreas) {
            // The output count (0), then the phase (p - length).
            const int want = intSeen == intAreas ? (int)(c.entryInt(i) - len) : 0;
            uint8_t bytes[sizeof want];
            std::memcpy(bytes, &want, sizeof want);
            r = c.unchangedBut(i, bytes, sizeof want);
        } else {
            r = c.unchangedBut(i, zeros, c.allowedBytes(i, how.rule, how.resultBytes));
        }
        if (!r) return r;
    }
    if (how.rule == SweepRule::kIndex && result != c.slots()[how.indexSlot])
        return ::testing::AssertionFailure() << "returned index " << result << ", want " << c.slots()[how.indexSlot];
    return ::testing::AssertionSuccess();
}

// Every combination of kOtherInts() over n slots, in order.
inline std::vector<std::vector<int64_t>> otherIntCombinations(size_t n) {
    std::vector<std::vector<int64_t>> all(1);
    for (size_t s = 0; s < n; ++s) {
        std::vector<std::vector<int64_t>> next;
        for (const auto& head : all)
            for (int64_t v : kOtherInts()) {
                next.push_back(head);
                next.back().push_back(v);
            }
        all.swap(next);
    }
    return all;
}

// Checks fn at lengths 0 and -3, byte offsets 0-15 and every combination
// of the other integers; stops at the first failure.
template <class R, class... A>
::testing::AssertionResult sweepKernel(R (*fn)(A...), const SweepHow& how) {
    const size_t slots = intSlots<A...>(how.intPointers);
    if (slots == 0) return ::testing::AssertionFailure() << "no integer argument to sweep";
    if (fn == nullptr) return ::testing::AssertionSuccess();
    const std::vector<std::vector<int64_t>> others = otherIntCombinations(slots - 1);
    for (int64_t len : {int64_t{0}, int64_t{-3}})
        for (size_t offset = 0; offset < 16; ++offset)
            for (const std::vector<int64_t>& o : others) {
                ::testing::AssertionResult r = sweepOne(fn, len, o, offset, how);
                if (!r) {
                    r << " (length " << len << ", offset " << offset << ", other integers";
                    for (int64_t v : o) r << " " << v;
                    return r << ")";
                }
            }
    return ::testing::AssertionSuccess();
}

// One row of a sweep table: the kernel's name, how it is swept and a caller
// of sweepKernel for one build's function.
template <class Kernels>
struct SweepRow {
    const char* name;
    SweepHow how;
    ::testing::AssertionResult (*run)(const Kernels&, const SweepHow& how);
};

// Builds the rows of an X-macro list X(builds, name, result, params).
#define SP_SWEEP_ROW(Kernels, builds, name, result, params)                                             \
    {#name, ::sptest::SweepHow{},                                                                       \
     [](const Kernels& k, const ::sptest::SweepHow& how) { return ::sptest::sweepKernel(k.name, how); }},

// Finds the row named `name` (every name is in the table once).
template <class Kernels>
SweepRow<Kernels>& sweepRowNamed(std::vector<SweepRow<Kernels>>& rows, const char* name) {
    for (SweepRow<Kernels>& row : rows)
        if (std::strcmp(row.name, name) == 0) return row;
    ADD_FAILURE() << "no sweep row " << name;
    static SweepRow<Kernels> none{};
    return none;
}

// Sets the rule of the rows named in `names` (name, result bytes).
struct SweepResultRow {
    const char* name;
    size_t resultBytes;
};
template <class Kernels>
void setZeroResults(std::vector<SweepRow<Kernels>>& rows, const std::vector<SweepResultRow>& names) {
    for (const SweepResultRow& n : names) {
        SweepHow& how = sweepRowNamed(rows, n.name).how;
        how.rule = SweepRule::kZeroResult;
        how.resultBytes = n.resultBytes;
    }
}

// Runs every row on one build.
template <class Kernels>
void sweepRows(const std::vector<SweepRow<Kernels>>& rows, const Kernels& k) {
    for (const SweepRow<Kernels>& row : rows) EXPECT_TRUE(row.run(k, row.how)) << row.name;
}

}  // namespace sptest
