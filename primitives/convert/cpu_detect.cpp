// CPU classification, build selection and the processor queries: CPUID
// through the provider seam, MXCSR and the x87 control and status words.
#include <xmmintrin.h>

#include "primitives/convert/cpuid.h"
#include "primitives/convert/sp_cpu.h"

// The subleaf goes in ECX because leaves such as 4 return different data per subleaf; leaves that
// ignore ECX are unaffected.
void spCpuidInstruction(SpCpuidRecord* r, uint32_t leaf, uint32_t subleaf) {
    uint32_t a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *r = SpCpuidRecord{a, b, c, d};
}

std::atomic<SpCpuidProvider> spCpuidProvider{&spCpuidInstruction};

using sp::cpu::query;

namespace {

uint32_t bit(uint32_t word, int n) { return (word >> n) & 1u; }

// Holds the leaf-1 signature and feature words plus the long-mode and core-count answers, so
// spDetectCpu's rules all work from one snapshot.
struct Features {
    uint32_t signature, ecx, edx;
    bool longMode;
    int cores;
};

Features readFeatures() {
    SpCpuidRecord l1 = query(1);
    Features f{l1.eax, l1.ecx, l1.edx, spCpuHasLongMode() != 0, spCpuCoreCount()};
    return f;
}

// spDispatchIndex of a CPU type, or -1 for a type spSetCpu refuses.
int setCpuIndex(int type) {
    switch (type) {
    // Unknown, -1 and plain x86-64 select the generic build. Types not listed, such as SP_CPU_SSE2
    // and SP_CPU_SSE3, are refused with -1.
    case -1: case SP_CPU_UNKNOWN: case SP_CPU_X64: return SP_BUILD_GEN;
    case 0x20: return SP_BUILD_SSE3;
    case SP_CPU_F6_M15: case SP_CPU_F6_M15_MC: case SP_CPU_F6_M28: case SP_CPU_SSSE3: return SP_BUILD_SSSE3;
    case SP_CPU_F6_M26: case 0x25: case SP_CPU_SSE41: case SP_CPU_SSE42: return SP_BUILD_SSE41;
    default: return -1;
    }
}

// spInitCpu's mapping: like spSetCpu's, plus SSE3 -> build 1; everything
// else generic.
int initCpuIndex(int type) {
    // SSE3 is tested first because setCpuIndex refuses it. Any other refused type, e.g.
    // SP_CPU_SSE2, falls to the generic build instead of -1.
    if (type == SP_CPU_SSE3) return SP_BUILD_SSE3;
    int index = setCpuIndex(type);
    return index < 0 ? SP_BUILD_GEN : index;
}

// The leaf-1 ECX bits of the instructions a build's objects are compiled
// for (-msse3, -mssse3, -msse4.1: each takes in the ones before it); the
// generic build needs nothing beyond x86-64's SSE2.
uint32_t buildInstructions(int index) {
    constexpr uint32_t sse3 = 1u << 0, ssse3 = 1u << 9, sse41 = 1u << 19;
    switch (index) {
    case SP_BUILD_SSE3: return sse3;
    case SP_BUILD_SSSE3: return sse3 | ssse3;
    case SP_BUILD_SSE41: return sse3 | ssse3 | sse41;
    default: return 0;
    }
}

// True only when every needed bit is present: ECX with bits 0 and 9 but not 19 passes SSSE3 and
// fails SSE4.1. The generic build needs no bits, so it always passes.
bool reportsBuild(uint32_t ecx, int index) {
    const uint32_t needed = buildInstructions(index);
    return (ecx & needed) == needed;
}

// The model rules: known processors by family and model, or
// SP_CPU_UNKNOWN. Processors of one model were sold with and without some
// instructions (family 6 model 23 without SSE4.1, early family 15 without
// SSE3), so a rule holds only where CPUID reports the instructions of the
// build its type selects; otherwise the feature rules decide.
SpCpuType modelRule(uint32_t family, uint32_t model, const Features& f) {
    // The family and model pairs exclude each other, so at most one assignment takes effect;
    // family 15 matches every model.
    SpCpuType type = SP_CPU_UNKNOWN;
    if (family == 6 && model == 15) type = f.cores > 2 ? SP_CPU_F6_M15_MC : SP_CPU_F6_M15;
    if (family == 6 && model == 23) type = SP_CPU_SSE41;
    if (family == 6 && model == 26) type = SP_CPU_F6_M26;
    if (family == 6 && model == 28) type = SP_CPU_F6_M28;
    if (family == 15) type = SP_CPU_SSE3;
    // For example, family 6 model 23 maps to SP_CPU_SSE41, whose build needs ECX bits 0, 9 and 19.
    // With bit 19 clear the rule yields SP_CPU_UNKNOWN, and spDetectCpu's feature checks then pick
    // SP_CPU_SSSE3.
    return reportsBuild(f.ecx, initCpuIndex(type)) ? type : SP_CPU_UNKNOWN;
}

}  // namespace

void spCpuid(SpCpuidRecord* record, int leaf, int subleaf) { *record = query((uint32_t)leaf, (uint32_t)subleaf); }

int spCpuFeaturesAvailable() { return 1; }
int spCpuMaxLeaf() { return (int)query(0).eax; }
int spCpuHasTsc() { return (int)bit(query(1).edx, 4); }
int spCpuHasMmx() { return (int)bit(query(1).edx, 23); }
int spCpuHasSse() { return (int)bit(query(1).edx, 25); }
int spCpuHasSse2() { return (int)bit(query(1).edx, 26); }
int spCpuHasHtt() {
    SpCpuidRecord l1 = query(1);
    // Requires both the EDX bit 28 flag and a logical-processor count above 1 in EBX bits 16 to
    // 23.
    return bit(l1.edx, 28) && ((l1.ebx >> 16) & 0xFF) > 1 ? 1 : 0;
}
int spCpuHasSse3() { return (int)bit(query(1).ecx, 0); }
int spCpuHasSsse3() { return (int)bit(query(1).ecx, 9); }
int spCpuHasSse41() { return (int)bit(query(1).ecx, 19); }
int spCpuHasSse42() { return (int)bit(query(1).ecx, 20); }
int spCpuHasLongMode() {
    // Leaf 0x80000000 gives the highest extended leaf; when its low 31 bits are zero there is no
    // leaf 0x80000001, so long mode is reported absent.
    if ((query(0x80000000u).eax & 0x7FFFFFFFu) == 0) return 0;
    return (int)bit(query(0x80000001u).edx, 29);
}
int spCpuCoreCount() {
    // Without leaf 4 the count is 1. Otherwise EAX bits 26 to 31 of leaf 4 subleaf 0 hold the
    // count minus one, so a field of 3 gives 4.
    if (query(0).eax < 4) return 1;
    return (int)(query(4, 0).eax >> 26) + 1;
}
int spCpuIsGenuineIntel() { return sp::cpu::isAcceptedVendor(query(0)) ? 1 : 0; }

int32_t spCpuReadInfo(SpCpuInfo* info) {
    SpCpuidRecord l1 = query(1), l2 = query(2);
    uint32_t sig = l1.eax;
    // Family and model are the raw 4-bit fields, without the extended adjustment spDetectCpu
    // applies; extFamily and extModel are stored separately for the caller to combine.
    info->family = (int32_t)((sig >> 8) & 15);
    info->stepping = (int32_t)(sig & 15);
    info->model = (int32_t)((sig >> 4) & 15);
    info->type = (int32_t)((sig >> 12) & 3);
    info->leaf1Edx = (int32_t)l1.edx;
    info->leaf2Eax = (int32_t)l2.eax;
    info->leaf2Edx = (int32_t)l2.edx;
    info->mmx = (int32_t)bit(l1.edx, 23);
    info->sse = (int32_t)bit(l1.edx, 25);
    info->sse2 = (int32_t)bit(l1.edx, 26);
    info->htt = spCpuHasHtt();
    info->sse3 = (int32_t)bit(l1.ecx, 0);
    info->longMode = spCpuHasLongMode();
    info->ssse3 = (int32_t)bit(l1.ecx, 9);
    info->coresPerPackage = spCpuCoreCount();
    info->sse41 = (int32_t)bit(l1.ecx, 19);
    info->sse42 = (int32_t)bit(l1.ecx, 20);
    info->extFamily = (int32_t)((sig >> 20) & 0xFF);
    info->extModel = (int32_t)((sig >> 16) & 15);
    // The return value repeats leaf2Eax.
    return (int32_t)l2.eax;
}

SpCpuType spDetectCpu() {
    if (!spCpuFeaturesAvailable()) return SP_CPU_UNKNOWN;
    Features f = readFeatures();
    // For example, signature 0x000106A5 gives family 6, model 0xA and extended model 1, so model
    // becomes 26 and the rule picks SP_CPU_F6_M26. The extended model is added only for families 6
    // and 15, the extended family only for 15.
    uint32_t family = (f.signature >> 8) & 15, model = (f.signature >> 4) & 15;
    uint32_t extModel = (f.signature >> 16) & 15, extFamily = (f.signature >> 20) & 0xFF;
    if (family == 6 || family == 15) model += extModel << 4;
    if (family == 15) family += extFamily;
    // Model rules apply only to the accepted vendor; any other vendor goes straight to the feature
    // checks.
    if (spCpuIsGenuineIntel()) {
        const SpCpuType known = modelRule(family, model, f);
        if (known != SP_CPU_UNKNOWN) return known;
    }
    // Checked from the newest instruction set down, so the first bit found wins. SSE4.2 is
    // returned even without SSE4.1, and spInitCpu lowers the build afterwards.
    if (bit(f.ecx, 20)) return SP_CPU_SSE42;
    if (bit(f.ecx, 19)) return SP_CPU_SSE41;
    if (bit(f.ecx, 9)) return SP_CPU_SSSE3;
    if (bit(f.ecx, 0)) return SP_CPU_SSE3;
    if (bit(f.edx, 26)) return SP_CPU_SSE2;
    if (bit(f.edx, 25)) return SP_CPU_SSE;
    if (f.longMode) return SP_CPU_X64;
    return SP_CPU_UNKNOWN;
}

// The build of the detected type, lowered to the best one whose
// instructions CPUID reports: a processor (or a virtual machine) may report
// SSE4.2 without SSE4.1, and a build it cannot run would fault at its first
// call.
SpStatus spInitCpu() {
    int index = initCpuIndex(spDetectCpu());
    const uint32_t ecx = query(1).ecx;
    while (index > SP_BUILD_GEN && !reportsBuild(ecx, index)) --index;
    spDispatchIndex.store(index, std::memory_order_relaxed);
    // The index is stored even when the vendor check fails; the status only reports that check.
    return spCpuFeaturesAvailable() && spCpuIsGenuineIntel() ? SP_STS_OK : SP_STS_CPU_VENDOR;
}

SpStatus spSetCpu(int type) {
    int index = setCpuIndex(type);
    // A refused type leaves spDispatchIndex as it was.
    if (index < 0) return SP_STS_CPU_UNSUPPORTED;
    spDispatchIndex.store(index, std::memory_order_relaxed);
    return SP_STS_OK;
}

int32_t spCpuCacheDescriptorLookup(const SpCacheLookupEntry* table) {
    SpCpuidRecord l2 = query(2);
    // AL of leaf 2 says how many calls the leaf needs. Only the single-call form is read; any
    // other count returns -1.
    if ((l2.eax & 0xFF) != 1) return -1;
    const uint32_t regs[4] = {l2.eax, l2.ebx, l2.ecx, l2.edx};
    // Table order decides the result: the first entry whose low byte appears anywhere wins, not
    // the largest match.
    for (; table->descriptor != 0; ++table) {
        uint8_t wanted = (uint8_t)table->descriptor;
        for (int r = 0; r < 4; ++r) {
            // A register with bit 31 set carries no valid descriptors. Byte 0 of EAX is the call
            // count, not a descriptor, so it is skipped.
            if (regs[r] & 0x80000000u) continue;
            for (int b = (r == 0 ? 1 : 0); b < 4; ++b)
                if ((uint8_t)(regs[r] >> (8 * b)) == wanted) return (int32_t)table->value;
        }
    }
    return -1;
}

uint64_t spReadTsc() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    // RDTSC splits the counter between EDX (high half) and EAX (low half).
    return ((uint64_t)hi << 32) | lo;
}

// ---- MXCSR ------------------------------------------------------------------
uint32_t spMxcsrGet() { return _mm_getcsr(); }
void spMxcsrLoad(uint32_t value) { _mm_setcsr(value); }
uint32_t spMxcsrReset() {
    // Returns the previous value so the caller can restore it with spMxcsrLoad; spMxcsrSetBits and
    // spMxcsrSetRounding return it for the same use.
    uint32_t old = _mm_getcsr();
    _mm_setcsr(0x1F80);
    return old;
}
uint32_t spMxcsrSetBits(uint32_t value, uint32_t mask) {
    uint32_t old = _mm_getcsr();
    // Example: old 0x1F80 with value and mask 0x6000 writes 0x7F80.
    _mm_setcsr((old & ~mask) | (value & mask));
    return old;
}
uint32_t spMxcsrSetRounding(uint32_t field) {
    uint32_t old = _mm_getcsr();
    // Skips the MXCSR write when bits 13 and 14 already equal field.
    if ((old & 0x6000) != field) _mm_setcsr((old & ~0x6000u) | field);
    return old;
}

int spCpuHasDaz() {
    alignas(16) uint8_t area[512] = {};
    // FXSAVE needs a 16-byte-aligned 512-byte area; bytes 28 to 31 of it hold MXCSR_MASK.
    __asm__ volatile("fxsave %0" : "=m"(area));
    uint32_t mask = (uint32_t)area[28] | ((uint32_t)area[29] << 8) | ((uint32_t)area[30] << 16) |
                    ((uint32_t)area[31] << 24);
    // A zero mask means the processor reports none, so DAZ counts as unsupported. Otherwise bit 6,
    // the kMxcsrDaz bit, says whether DAZ can be set.
    return mask != 0 && (mask & 0x40) != 0 ? 1 : 0;
}

// ---- x87 --------------------------------------------------------------------
uint32_t spX87GetControl() {
    uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
uint32_t spX87GetStatus() {
    uint16_t sw;
    __asm__ volatile("fnstsw %0" : "=m"(sw));
    return sw;
}
uint32_t spX87GetClearStatus() {
    uint32_t sw = spX87GetStatus();
    // FNCLEX runs after the status word is read, so the returned word still shows the flags it
    // clears.
    __asm__ volatile("fnclex");
    return sw;
}
void spX87LoadControl(uint32_t value) {
    uint16_t cw = (uint16_t)value;
    __asm__ volatile("fldcw %0" : : "m"(cw));
}
uint32_t spX87SetControlBits(uint32_t value, uint32_t mask) {
    uint32_t old = spX87GetControl();
    spX87LoadControl((old & ~mask) | (value & mask));
    return old;
}
void spX87SetControlIfChanged(uint32_t value, uint32_t mask) {
    uint32_t cw = spX87GetControl();
    // Writes only when the masked bits differ from value. Value is ORed in without masking, so
    // bits outside mask would be set as well.
    if ((cw & mask) != value) spX87LoadControl((cw & ~mask) | value);
}

namespace {

// x87 exception bit n <-> portable flag.
constexpr uint32_t kExceptionFlag[6] = {0x10, 0x80000, 0x08, 0x04, 0x02, 0x01};

uint32_t exceptionsToFlags(uint32_t word) {
    uint32_t flags = 0;
    for (int n = 0; n < 6; ++n)
        if (word & (1u << n)) flags |= kExceptionFlag[n];
    return flags;
}
uint32_t flagsToExceptions(uint32_t flags) {
    uint32_t word = 0;
    for (int n = 0; n < 6; ++n)
        if (flags & kExceptionFlag[n]) word |= 1u << n;
    return word;
}

}  // namespace

uint32_t spX87ControlToFlags(uint32_t cw) {
    // Example: control word 0x037F (exception bits all set, precision field 3, rounding 0) gives
    // 0x8001F: the six exception flags and nothing else.
    uint32_t flags = exceptionsToFlags(cw & 0x3F);
    // Rounding-control bits 10 and 11 move down to flag bits 8 and 9.
    flags |= (cw >> 2) & 0x300;
    uint32_t pc = (cw >> 8) & 3;
    // Precision field 0 gives 0x20000 and field 2 gives 0x10000; fields 1 and 3 give no precision
    // flag.
    flags |= pc == 0 ? 0x20000u : (pc == 2 ? 0x10000u : 0u);
    if (cw & 0x1000) flags |= 0x40000;
    return flags;
}

uint32_t spX87FlagsToControl(uint32_t flags, uint32_t cw) {
    // Clears exception bits 0 to 5 and bits 8 to 12 (precision, rounding, infinity) and keeps
    // every other bit of cw.
    uint32_t out = cw & ~0x1F3Fu;
    out |= flagsToExceptions(flags);
    out |= (flags & 0x300) << 2;
    uint32_t precision = flags & 0x30000;
    // Inverse of the precision mapping: 0x20000 or both bits give field 0, 0x10000 gives field 2,
    // and no flag gives field 3.
    out |= (precision == 0x20000 || precision == 0x30000) ? 0u : (precision == 0x10000 ? 0x200u : 0x300u);
    if (flags & 0x40000) out |= 0x1000;
    return out;
}

uint32_t spX87SetControlFlags(uint32_t value, uint32_t mask) {
    uint32_t cw = spX87GetControl();
    uint32_t merged = (spX87ControlToFlags(cw) & ~mask) | (value & mask);
    spX87LoadControl(spX87FlagsToControl(merged, cw));
    // Returns the merged flags, not the previous control word.
    return merged;
}
uint32_t spX87GetStatusFlags() { return exceptionsToFlags(spX87GetStatus() & 0x3F); }
uint32_t spX87GetClearStatusFlags() { return exceptionsToFlags(spX87GetClearStatus() & 0x3F); }

int spIsNanF64(double v) {
    uint64_t b = __builtin_bit_cast(uint64_t, v);
    // NaN means an all-ones exponent with a non-zero fraction, so infinities (zero fraction) give
    // 0.
    return ((b >> 52) & 0x7FF) == 0x7FF && (b & 0xFFFFFFFFFFFFFull) != 0 ? 1 : 0;
}
int spIsFiniteF64(double v) {
    uint64_t b = __builtin_bit_cast(uint64_t, v);
    // An all-ones exponent covers both infinities and NaNs, so both give 0.
    return ((b >> 52) & 0x7FF) == 0x7FF ? 0 : 1;
}
