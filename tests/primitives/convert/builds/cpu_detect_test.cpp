// CPU classification and build selection on recorded CPUID register sets
// and on this processor; the MXCSR and x87 routines.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "primitives/convert/sp_cpu.h"
#include "tests/primitives/support/cpuid_fake.h"
#include "tests/primitives/support/dispatch.h"
#include "tests/primitives/support/mxcsr.h"

namespace sptest {
namespace {

// Feature bits that makeCpu copies unchanged into the EDX register of the recorded leaf 1.
constexpr uint32_t kSse = 1u << 25, kSse2 = 1u << 26;                                  // leaf 1 EDX
// Feature bits that makeCpu copies unchanged into ECX of leaf 1. The detection rows mix them to
// reach each build.
constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kSse41 = 1u << 19, kSse42 = 1u << 20;  // leaf 1 ECX

// Describes one recorded processor for makeCpu. Aggregate initialisation fills the fields in
// order. Rows that stop after edx therefore keep two cores, max leaf 0xB, long mode on and top
// extended leaf 0x80000008.
struct CpuDesc {
    bool accepted;
    uint32_t family, model, extModel, extFamily;
    uint32_t ecx, edx;
    uint32_t cores = 2;
    uint32_t maxLeaf = 0xB;
    bool longMode = true;
    uint32_t extMax = 0x80000008u;
};

CpuidSet makeCpu(const CpuDesc& d) {
    CpuidSet s;
    // Leaf 0 carries both the vendor and the highest standard leaf. A maxLeaf below 4 lets
    // detection see that leaf 4 is out of range.
    s.set(0, d.accepted ? acceptedVendorLeaf0(d.maxLeaf) : otherVendorLeaf0(d.maxLeaf));
    // Packs the leaf 1 signature with stepping fixed at 3. For family 6, model 7, extModel 1 it
    // gives 0x10000 | 0x600 | 0x70 | 3 = 0x10673, which the rows name model 23.
    uint32_t sig = (d.extFamily << 20) | (d.extModel << 16) | (d.family << 8) | (d.model << 4) | 3;
    // Only the signature, ECX and EDX vary per row. The EBX word holds 0x10 in bits 16-23, as the
    // HTT query below expects.
    s.set(1, SpCpuidRecord{sig, 0x00100800u, d.ecx, d.edx});
    // Leaf 4 EAX bits 26-31 hold cores minus one. With 4 cores this stores 3 << 26, and
    // spCpuCoreCount reads 4 back.
    s.set(4, SpCpuidRecord{(d.cores - 1) << 26, 0, 0, 0});
    s.set(0x80000000u, SpCpuidRecord{d.extMax, 0, 0, 0});
    // The long mode bit is EDX bit 29 of leaf 0x80000001. It is recorded even when extMax stops
    // below that leaf, so the queries must check extMax themselves.
    s.set(0x80000001u, SpCpuidRecord{0, 0, 0, d.longMode ? (1u << 29) : 0u});
    return s;
}

// One expected outcome: the type from spDetectCpu, plus the dispatch index and status from
// spInitCpu.
struct DetectRow {
    const char* name;
    CpuDesc cpu;
    int32_t type, index, status;
};

TEST(CpuDetection, RecordedProcessorsGiveTypeIndexAndStatus) {
    // all is the four ECX features and base is SSE plus SSE2 in EDX. Rows subtract single bits
    // from these to test each fallback.
    const uint32_t all = kSse3 | kSsse3 | kSse41 | kSse42, base = kSse | kSse2;
    // Model rules apply only to the accepted vendor. The same F6 M15 signature from another vendor
    // falls to the feature rule (SSSE3, 0x43) with status 20. Four cores give 0x22 only when max
    // leaf reaches 4; with max leaf 3 the type is 0x21, as for two cores.
    const std::vector<DetectRow> rows = {
        {"F6 M15, 2 cores", {true, 6, 15, 0, 0, kSse3 | kSsse3, base, 2}, 0x21, 2, 0},
        {"F6 M15, 4 cores", {true, 6, 15, 0, 0, kSse3 | kSsse3, base, 4}, 0x22, 2, 0},
        {"F6 M15, 4 cores, no leaf 4", {true, 6, 15, 0, 0, kSse3 | kSsse3, base, 4, 3}, 0x21, 2, 0},
        {"F6 M23", {true, 6, 7, 1, 0, kSse3 | kSsse3 | kSse41, base}, 0x44, 3, 0},
        // The model rule wins over a better feature.
        {"F6 M23 with SSE4.2", {true, 6, 7, 1, 0, all, base}, 0x44, 3, 0},
        // Model rules hold only where CPUID reports their build's
        // instructions; otherwise the feature rules decide.
        {"F6 M23 without SSE4.1", {true, 6, 7, 1, 0, kSse3 | kSsse3, base}, 0x43, 2, 0},
        {"F6 M23 without SSSE3", {true, 6, 7, 1, 0, kSse3 | kSse41, base}, 0x44, 1, 0},
        {"F6 M26", {true, 6, 10, 1, 0, all, base}, 0x23, 3, 0},
        {"F6 M26 without SSE4.1", {true, 6, 10, 1, 0, kSse3 | kSsse3 | kSse42, base}, 0x45, 2, 0},
        {"F6 M15 without SSSE3", {true, 6, 15, 0, 0, kSse3, base}, 0x42, 1, 0},
        {"F6 M28", {true, 6, 12, 1, 0, kSse3 | kSsse3, base}, 0x24, 2, 0},
        {"F6 M28 without SSSE3", {true, 6, 12, 1, 0, kSse3, base}, 0x42, 1, 0},
        {"F15 ext family 0", {true, 15, 4, 0, 0, kSse3, base}, 0x42, 1, 0},
        // The family rule wins over a better feature.
        {"F15 ext family 0 with SSSE3", {true, 15, 6, 0, 0, kSse3 | kSsse3, base}, 0x42, 1, 0},
        {"F15 ext family 0 without SSE3", {true, 15, 2, 0, 0, 0, base}, 0x41, 0, 0},
        {"F15 ext family 1", {true, 15, 1, 0, 1, kSse3 | kSsse3, base}, 0x43, 2, 0},
        {"SSE4.2", {true, 6, 10, 3, 0, all, base}, 0x45, 3, 0},
        {"SSE4.1", {true, 6, 10, 3, 0, kSse3 | kSsse3 | kSse41, base}, 0x44, 3, 0},
        {"SSSE3", {true, 6, 10, 3, 0, kSse3 | kSsse3, base}, 0x43, 2, 0},
        {"SSE3", {true, 6, 10, 3, 0, kSse3, base}, 0x42, 1, 0},
        // A feature reported without the ones below it: the best build
        // whose instructions are all reported.
        {"SSE4.2 without SSE4.1", {true, 6, 10, 3, 0, kSse3 | kSsse3 | kSse42, base}, 0x45, 2, 0},
        {"SSE4.1 without SSE3", {true, 6, 10, 3, 0, kSsse3 | kSse41, base}, 0x44, 0, 0},
        {"SSE2", {true, 6, 10, 3, 0, 0, base}, 0x41, 0, 0},
        {"SSE", {true, 6, 10, 3, 0, 0, kSse}, 0x40, 0, 0},
        {"long mode only", {true, 6, 10, 3, 0, 0, 0}, 0x60, 0, 0},
        {"nothing", {true, 6, 10, 3, 0, 0, 0, 2, 0xB, false}, 0x00, 0, 0},
        {"top extended leaf 0x80000000", {true, 6, 10, 3, 0, 0, 0, 2, 0xB, true, 0x80000000u}, 0x00, 0, 0},
        {"other vendor, F6 M15", {false, 6, 15, 0, 0, kSse3 | kSsse3, base}, 0x43, 2, 20},
        {"other vendor, SSE4.2", {false, 6, 10, 3, 0, all, base}, 0x45, 3, 20},
        {"other vendor, SSE3", {false, 15, 4, 0, 0, kSse3, base}, 0x42, 1, 20},
    };
    for (const DetectRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row installs its own recorded CPUID leaves for the duration of the iteration only.
        ScopedCpuid cpu(makeCpu(r.cpu));
        ScopedDispatchIndex keep(SP_BUILD_GEN);
        EXPECT_EQ(spDetectCpu(), r.type);
        // The sentinel -7 proves that spInitCpu writes the index itself. Every row, status 20
        // included, expects a real index instead of -7.
        spDispatchIndex.store(-7);
        EXPECT_EQ(spInitCpu(), r.status);
        EXPECT_EQ(spDispatchIndex.load(), r.index);
    }
}

TEST(CpuDetection, SetCpuAcceptsItsCodesAndRefusesTheRest) {
    struct Row {
        int type;
        int32_t status, index;  // index -1: unchanged
    };
    // Codes 0x40-0x42, 0x99 and 1 are refused with status 21 and leave the index at -7. Negative
    // one, 0 and 0x60 are accepted with index 0. 0x43-0x45 and 0x20-0x25 map to indexes 1-3.
    const std::vector<Row> rows = {
        {-1, 0, 0},    {0, 0, 0},     {0x20, 0, 1},  {0x21, 0, 2},  {0x22, 0, 2},  {0x23, 0, 3},
        {0x24, 0, 2},  {0x25, 0, 3},  {0x40, 21, -1}, {0x41, 21, -1}, {0x42, 21, -1}, {0x43, 0, 2},
        {0x44, 0, 3},  {0x45, 0, 3},  {0x60, 0, 0},  {0x99, 21, -1}, {1, 21, -1},
    };
    for (const Row& r : rows) {
        ScopedDispatchIndex keep(SP_BUILD_GEN);
        spDispatchIndex.store(-7);
        EXPECT_EQ(spSetCpu(r.type), r.status) << std::hex << r.type;
        // A refused code must leave spDispatchIndex untouched, so the sentinel stays -7.
        EXPECT_EQ(spDispatchIndex.load(), r.index < 0 ? -7 : r.index) << std::hex << r.type;
    }
}

TEST(CpuDetection, QueriesReadTheRecordedLeaves) {
    // EDX adds bits 4, 23 and 28 beyond SSE and SSE2, which the TSC, MMX and HTT queries report.
    // ECX has SSE4.1 without SSSE3, so each feature query must read its own bit rather than imply
    // the lower ones.
    CpuDesc d{true, 6, 10, 3, 0, kSse3 | kSse41, kSse | kSse2 | (1u << 4) | (1u << 23) | (1u << 28), 6};
    CpuidSet set = makeCpu(d);
    // Leaf 2 is recorded so that spCpuReadInfo and the descriptor lookup have register bytes to
    // read.
    set.set(2, SpCpuidRecord{0x00224D01u, 0, 0, 0x4B000000u});
    ScopedCpuid cpu(set);
    EXPECT_EQ(spCpuMaxLeaf(), 0xB);
    EXPECT_EQ(spCpuHasTsc(), 1);
    EXPECT_EQ(spCpuHasMmx(), 1);
    EXPECT_EQ(spCpuHasSse(), 1);
    EXPECT_EQ(spCpuHasSse2(), 1);
    EXPECT_EQ(spCpuHasHtt(), 1);  // EBX bits 16-23 = 0x10
    EXPECT_EQ(spCpuHasSse3(), 1);
    EXPECT_EQ(spCpuHasSsse3(), 0);
    EXPECT_EQ(spCpuHasSse41(), 1);
    EXPECT_EQ(spCpuHasSse42(), 0);
    EXPECT_EQ(spCpuCoreCount(), 6);
    EXPECT_EQ(spCpuIsGenuineIntel(), 1);
    SpCpuInfo info;
    // Filling with 0x5C lets the check of unused show that spCpuReadInfo leaves that field
    // untouched.
    std::memset(&info, 0x5C, sizeof info);
    // The return value is leaf 2's EAX, while the fields come from leaves 1 and 4.
    EXPECT_EQ(spCpuReadInfo(&info), 0x00224D01);
    EXPECT_EQ(info.family, 6);
    EXPECT_EQ(info.model, 10);
    EXPECT_EQ(info.extModel, 3);
    EXPECT_EQ(info.stepping, 3);
    EXPECT_EQ(info.coresPerPackage, 6);
    EXPECT_EQ(info.sse41, 1);
    EXPECT_EQ(info.unused, 0x5C5C5C5C);
    // Entries are read until the {0, 0} terminator.
    const SpCacheLookupEntry table[] = {{0x124D, 16}, {0x4B, 8}, {0, 0}};
    EXPECT_EQ(spCpuCacheDescriptorLookup(table), 16);  // low byte 0x4D matches
    const SpCacheLookupEntry none[] = {{0x01, 1}, {0, 0}};  // the iteration count is no descriptor
    EXPECT_EQ(spCpuCacheDescriptorLookup(none), -1);
    SpCpuidRecord r;
    // Reads subleaf 0 of leaf 4 straight from the recorded set. Six cores were stored as 5 << 26.
    spCpuid(&r, 4, 0);
    EXPECT_EQ(r.eax, 5u << 26);
}

TEST(CpuDetection, LongModeNeedsTheExtendedLeaf) {
    // extMax equals 0x80000000, so leaf 0x80000001 lies beyond the reported range even though
    // makeCpu recorded its long mode bit.
    CpuDesc d{true, 6, 10, 3, 0, 0, 0, 2, 0xB, true, 0x80000000u};
    ScopedCpuid cpu(makeCpu(d));
    EXPECT_EQ(spCpuHasLongMode(), 0);
}

// This processor: the queries agree with the compiler's own CPUID readers.
TEST(CpuDetection, NativeQueriesAgreeWithTheCompilersReaders) {
    unsigned a, b, c, d;
    ASSERT_TRUE(__get_cpuid(0, &a, &b, &c, &d));
    EXPECT_EQ(spCpuMaxLeaf(), (int)a);
    // Compares the vendor registers in EBX, EDX, ECX order against the constants of the accepted
    // vendor.
    const bool accepted = b == 0x756E6547u && d == 0x49656E69u && c == 0x6C65746Eu;
    EXPECT_EQ(spCpuIsGenuineIntel(), accepted ? 1 : 0);
    EXPECT_EQ(spCpuHasSse3(), __builtin_cpu_supports("sse3") ? 1 : 0);
    EXPECT_EQ(spCpuHasSsse3(), __builtin_cpu_supports("ssse3") ? 1 : 0);
    EXPECT_EQ(spCpuHasSse41(), __builtin_cpu_supports("sse4.1") ? 1 : 0);
    EXPECT_EQ(spCpuHasSse42(), __builtin_cpu_supports("sse4.2") ? 1 : 0);
    // These two hold on any x86-64 processor, so the test assumes a 64-bit x86 host.
    EXPECT_EQ(spCpuHasSse2(), 1);
    EXPECT_EQ(spCpuHasLongMode(), 1);
    // Leaf 4 is read only when the processor reports it, mirroring the no-leaf-4 detection row.
    if (a >= 4) {
        ASSERT_TRUE(__get_cpuid_count(4, 0, &a, &b, &c, &d));
        EXPECT_EQ(spCpuCoreCount(), (int)(a >> 26) + 1);
    }
    ScopedDispatchIndex keep(SP_BUILD_GEN);
    // Only the vendor decides the status here, since any x86-64 processor has at least one usable
    // build.
    EXPECT_EQ(spInitCpu(), accepted ? SP_STS_OK : SP_STS_CPU_VENDOR);
    std::printf("[ note     ] this processor: type 0x%02X, index %d, vendor %s\n", (unsigned)spDetectCpu(),
                (int)spDispatchIndex.load(), accepted ? "accepted" : "other");
    // Whatever index detection picked must name a build whose instructions this processor runs.
    EXPECT_TRUE(cpuHasBuild(spDispatchIndex.load()));
}

// ---- MXCSR and x87 ------------------------------------------------------------
TEST(FpControl, MxcsrRoutinesReturnThePreviousValue) {
    // The scope loads this word first, so every expected value below starts from default plus
    // flush-to-zero.
    MxcsrScope scope(kMxcsrDefault | kMxcsrFtz);
    EXPECT_EQ(spMxcsrGet(), kMxcsrDefault | kMxcsrFtz);
    // Only the bits under the mask change, and the previous whole word is returned.
    EXPECT_EQ(spMxcsrSetBits(kMxcsrRoundZero, kMxcsrRoundMask), kMxcsrDefault | kMxcsrFtz);
    EXPECT_EQ(spMxcsrGet(), kMxcsrDefault | kMxcsrFtz | kMxcsrRoundZero);
    // Replaces just the rounding field; the flush-to-zero bit from before survives.
    EXPECT_EQ(spMxcsrSetRounding(kMxcsrRoundUp), kMxcsrDefault | kMxcsrFtz | kMxcsrRoundZero);
    EXPECT_EQ(spMxcsrGet() & kMxcsrRoundMask, kMxcsrRoundUp);
    EXPECT_EQ(spMxcsrReset(), kMxcsrDefault | kMxcsrFtz | kMxcsrRoundUp);
    // 0x1F80 is the standard power-on MXCSR: all exceptions masked, round to nearest, no flush or
    // DAZ.
    EXPECT_EQ(spMxcsrGet(), 0x1F80u);
    spMxcsrLoad(kMxcsrDefault | kMxcsrDaz);
    EXPECT_EQ(spMxcsrGet(), kMxcsrDefault | kMxcsrDaz);
}

TEST(FpControl, DazSupportAndDoubleClassification) {
    EXPECT_EQ(spCpuHasDaz(), 1);  // every x86-64 processor reports it
    EXPECT_EQ(spIsNanF64(NAN), 1);
    EXPECT_EQ(spIsNanF64(INFINITY), 0);
    EXPECT_EQ(spIsFiniteF64(INFINITY), 0);
    EXPECT_EQ(spIsFiniteF64(NAN), 0);
    EXPECT_EQ(spIsFiniteF64(1e308), 1);
}

TEST(FpControl, X87FlagTranslationBothWays) {
    struct Row {
        uint32_t cw, flags;
    };
    const std::vector<Row> rows = {
        {0x037F, 0x1F | 0x80000},              // all masked, 64-bit precision, nearest
        {0x027F, 0x1F | 0x80000 | 0x10000},    // 53-bit
        {0x007F, 0x1F | 0x80000 | 0x20000},    // 24-bit
        {0x0F7F, 0x1F | 0x80000 | 0x300},      // toward zero
        {0x1332, 0x80000 | 0x02 | 0x01 | 0x40000},  // infinity control; invalid, zero-divide, overflow unmasked
        {0x0001, 0x10 | 0x20000},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(spX87ControlToFlags(r.cw), r.flags) << std::hex << r.cw;
        // The reverse mapping cannot restore bit 6 or anything above bit 12. For example, 0x037F
        // comes back as 0x037F & 0x1F3F = 0x033F.
        EXPECT_EQ(spX87FlagsToControl(r.flags, 0), r.cw & 0x1F3Fu) << std::hex << r.cw;
    }
    EXPECT_EQ(spX87FlagsToControl(0x30000, 0) & 0x300u, 0u);  // both precision flags: 24 bits
    EXPECT_EQ(spX87ControlToFlags(0x0100) & 0x30000u, 0u);     // the reserved field reads as 64 bits
}

TEST(FpControl, X87SetControlFlagsWithMaskZeroKeepsTheWord) {
    // The x87 control word persists in the thread after the test, so the original is restored at
    // the end.
    const uint32_t saved = spX87GetControl();
    spX87LoadControl(0x007F);  // 24-bit precision
    // A zero mask changes no control bits, and the call still returns the current word translated
    // to flags.
    uint32_t merged = spX87SetControlFlags(0, 0);
    EXPECT_EQ(spX87GetControl(), 0x007Fu);
    EXPECT_EQ(merged, spX87ControlToFlags(0x007F));
    // Sets the rounding field to 11 and returns the word from before the change.
    EXPECT_EQ(spX87SetControlBits(0x0C00, 0x0C00), 0x007Fu);
    EXPECT_EQ(spX87GetControl(), 0x0C7Fu);
    // Loads the rounded-off word only when it differs from the current one. Here it clears the
    // rounding field back to 00.
    spX87SetControlIfChanged(0x0000, 0x0C00);
    EXPECT_EQ(spX87GetControl(), 0x007Fu);
    spX87LoadControl(saved);
    // Leaves the status exception bits clear so that later tests start without stale x87 flags.
    spX87GetClearStatusFlags();
    EXPECT_EQ(spX87GetStatus() & 0x3F, 0u);
}

}  // namespace
}  // namespace sptest

