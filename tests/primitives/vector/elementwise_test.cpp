// Element-wise vector bodies: the edge list, every form at offsets and
// lengths with canaries, partial overlaps in index order at every byte
// shift up to 64, and product and scaled accumulation over every separation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "primitives/vector/entry_table_b.h"
#include "tests/primitives/support/dispatch.h"
#include "tests/primitives/support/sp_buffer.h"
#include "tests/primitives/support/special_values.h"
#include "tests/primitives/support/ulp.h"

namespace sptest {
namespace {

constexpr uint32_t kSnan = 0x7FA5A5A5u, kDefaultNan = 0xFFC00000u;

std::vector<float> fromBits(std::initializer_list<uint32_t> bits) {
    std::vector<float> v;
    for (uint32_t b : bits) v.push_back(bitsFloat(b));
    return v;
}

void expectBits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(floatBits(got[i]), floatBits(want[i])) << "element " << i;
}

TEST(ElementwiseEdges, ScaleByOneCopiesBitsAndByZeroWritesPlusZero) {
    std::vector<float> src = fromBits({kSnan, 0xFF800000u, 0x80000000u}), dst(3);
    ASSERT_EQ(spScaleF32(src.data(), 1.0f, dst.data(), 3), SP_STS_OK);
    expectBits(dst, src);
    for (float zero : {0.0f, -0.0f}) {
        ASSERT_EQ(spScaleF32(src.data(), zero, dst.data(), 3), SP_STS_OK);
        expectBits(dst, {0.0f, 0.0f, 0.0f});
    }
}

TEST(ElementwiseEdges, SqrtOfNegativesIsTheDefaultNanWithAWarning) {
    std::vector<float> v = fromBits({floatBits(4.0f), floatBits(-1.0f), 0x80000000u, 0x7FC12345u, 0xFF800000u,
                                     0x7F800000u});
    EXPECT_EQ(spSqrtF32InPlace(v.data(), 6), SP_STS_SQRT_NEG_ARG);
    expectBits(v, fromBits({floatBits(2.0f), kDefaultNan, 0x80000000u, 0x7FC12345u, kDefaultNan, 0x7F800000u}));
}

TEST(ElementwiseEdges, DivideTakesTheSecondOverTheFirstAndFlagsZeroDivisors) {
    std::vector<float> d = {0.0f, -0.0f, 0.0f, 2.0f, -0.0f, 0.0f}, n = {1.0f, 1.0f, 0.0f, 1.0f, -3.0f, NAN}, out(6);
    EXPECT_EQ(spDivF32(d.data(), n.data(), out.data(), 6), SP_STS_DIV_BY_ZERO);
    expectBits(out, fromBits({0x7F800000u, 0x7F800000u, kDefaultNan, floatBits(0.5f), 0xFF800000u, kDefaultNan}));
    std::vector<float> a = {2.0f}, b = {7.0f};
    EXPECT_EQ(spDivF32(a.data(), b.data(), out.data(), 1), SP_STS_OK);
    EXPECT_EQ(out[0], 3.5f);
    EXPECT_EQ(spSubF32(a.data(), b.data(), out.data(), 1), SP_STS_OK);
    EXPECT_EQ(out[0], 5.0f);
}

TEST(ElementwiseEdges, MinMaxEveryKeepSrcDstOnNanAndOnEqualZeros) {
    std::vector<float> src = fromBits({0x7FC00000u, floatBits(1.0f), 0x80000000u, 0x00000000u, floatBits(-2.0f)});
    std::vector<float> lo = fromBits({floatBits(3.0f), 0x7FC00001u, 0x00000000u, 0x80000000u, floatBits(5.0f)});
    std::vector<float> hi = lo;
    ASSERT_EQ(spMinEveryF32InPlace(src.data(), lo.data(), 5), SP_STS_OK);
    ASSERT_EQ(spMaxEveryF32InPlace(src.data(), hi.data(), 5), SP_STS_OK);
    expectBits(lo, fromBits({floatBits(3.0f), 0x7FC00001u, 0x00000000u, 0x80000000u, floatBits(-2.0f)}));
    expectBits(hi, fromBits({floatBits(3.0f), 0x7FC00001u, 0x00000000u, 0x80000000u, floatBits(5.0f)}));
}

TEST(ElementwiseEdges, AbsKeepsPayloadsSetCopiesThePatternReverseOfOne) {
    std::vector<float> v = fromBits({0xFFC12345u, 0x80000000u, 0xFF800000u, floatBits(-1.5f), kSnan | 0x80000000u});
    ASSERT_EQ(spAbsF32InPlace(v.data(), 5), SP_STS_OK);
    expectBits(v, fromBits({0x7FC12345u, 0u, 0x7F800000u, floatBits(1.5f), kSnan}));
    std::vector<float> set(7);
    ASSERT_EQ(spSetF32(bitsFloat(kSnan), set.data(), 7), SP_STS_OK);
    for (float f : set) EXPECT_EQ(floatBits(f), kSnan);
    float one = 3.0f, out = 0.0f;
    EXPECT_EQ(spReverseF32(&one, &out, 1), SP_STS_OK);
    EXPECT_EQ(out, 3.0f);
}

// Every form against a one-element-at-a-time expectation at dst offsets
// 0-15 and lengths 1-40, sources at other offsets, canaries around dst.
struct Form {
    const char* name;
    std::function<SpStatus(const float* a, const float* b, float* dst, int len)> run;
    std::function<float(float a, float b, float dstBefore)> element;
    bool reversed;
    int sources = 1;  // source arrays read besides dst: 0 (dst alone), 1 (a) or 2 (a and b)
};

std::vector<Form> forms() {
    return {
        {"Add", [](auto a, auto b, auto d, int n) { return spAddF32(a, b, d, n); },
         [](float a, float b, float) { return a + b; }, false, 2},
        {"Sub", [](auto a, auto b, auto d, int n) { return spSubF32(a, b, d, n); },
         [](float a, float b, float) { return b - a; }, false, 2},
        {"Mul", [](auto a, auto b, auto d, int n) { return spMulF32(a, b, d, n); },
         [](float a, float b, float) { return a * b; }, false, 2},
        {"MulInPlace", [](auto a, auto, auto d, int n) { return spMulF32InPlace(a, d, n); },
         [](float a, float, float d) { return a * d; }, false},
        {"Square", [](auto a, auto, auto d, int n) { return spSquareF32(a, d, n); },
         [](float a, float, float) { return a * a; }, false},
        {"Scale", [](auto a, auto, auto d, int n) { return spScaleF32(a, -1.75f, d, n); },
         [](float a, float, float) { return a * -1.75f; }, false},
        {"Copy", [](auto a, auto, auto d, int n) { return spCopyF32(a, d, n); }, [](float a, float, float) { return a; },
         false},
        {"Set", [](auto, auto, auto d, int n) { return spSetF32(0.3f, d, n); }, [](float, float, float) { return 0.3f; },
         false, 0},
        {"AbsInPlace", [](auto, auto, auto d, int n) { return spAbsF32InPlace(d, n); },
         [](float, float, float d) { return std::fabs(d); }, false, 0},
        {"MinEvery", [](auto a, auto, auto d, int n) { return spMinEveryF32InPlace(a, d, n); },
         [](float a, float, float d) { return a < d ? a : d; }, false},
        {"MaxEvery", [](auto a, auto, auto d, int n) { return spMaxEveryF32InPlace(a, d, n); },
         [](float a, float, float d) { return a > d ? a : d; }, false},
        {"AddProduct", [](auto a, auto b, auto d, int n) { return spAddProductF32(a, b, d, n); },
         [](float a, float b, float d) { return a * b + d; }, false, 2},
        {"AddScaled", [](auto a, auto, auto d, int n) { return spAddScaledF32(a, 0.625f, d, n); },
         [](float a, float, float d) { return a * 0.625f + d; }, false},
        {"Reverse", [](auto a, auto, auto d, int n) { return spReverseF32(a, d, n); },
         [](float a, float, float) { return a; }, true},
        {"Sqrt", [](auto, auto, auto d, int n) { return spSqrtF32InPlace(d, n); },
         [](float, float, float d) { return (float)std::sqrt((double)d); }, false, 0},
        {"AddInPlace", [](auto a, auto, auto d, int n) { return spAddF32InPlace(a, d, n); },
         [](float a, float, float d) { return a + d; }, false},
        {"ScaleInPlace", [](auto, auto, auto d, int n) { return spScaleF32InPlace(3.5f, d, n); },
         [](float, float, float d) { return d * 3.5f; }, false, 0},
        {"AddConstInPlace", [](auto, auto, auto d, int n) { return spAddConstF32InPlace(-0.5f, d, n); },
         [](float, float, float d) { return d + -0.5f; }, false, 0},
    };
}

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

// Forms whose contract allows dst to overlap a source (not reverse, copy).
std::vector<Form> overlapForms() {
    std::vector<Form> out;
    for (const Form& f : forms())
        if (!f.reversed && std::string(f.name) != "Copy") out.push_back(f);
    return out;
}

class ElementwiseForms : public ::testing::TestWithParam<Form> {};
class OverlappingForms : public ::testing::TestWithParam<Form> {};

TEST_P(ElementwiseForms, EveryOffsetAndLengthMatchesElementByElement) {
    const Form& form = GetParam();
    const int kMax = 40;
    std::vector<float> a = randomFiniteFloats(11, kMax), b = randomFiniteFloats(12, kMax),
                       d = randomFiniteFloats(13, kMax);
    for (int i = 0; i < kMax; ++i) {  // moderate magnitudes, positive for sqrt
        a[i] = std::fmod(a[i], 1e6f), b[i] = std::fmod(b[i], 1e6f), d[i] = std::fabs(std::fmod(d[i], 1e6f));
    }
    for (size_t offset = 0; offset < 16; ++offset) {
        for (int len = 1; len <= kMax; ++len) {
            SpBuffer<float> sa(std::vector<float>(a.begin(), a.begin() + len), (offset + 4) % 16);
            SpBuffer<float> sb(std::vector<float>(b.begin(), b.begin() + len), (offset * 3) % 16);
            SpBuffer<float> sd(std::vector<float>(d.begin(), d.begin() + len), offset);
            ASSERT_EQ(form.run(sa.data(), sb.data(), sd.data(), len), SP_STS_OK);
            for (int i = 0; i < len; ++i) {
                int at = form.reversed ? len - 1 - i : i;
                ASSERT_EQ(floatBits(sd.get(at)), floatBits(form.element(a[i], b[i], d[i])))
                    << "offset " << offset << " len " << len << " element " << i;
            }
            ASSERT_TRUE(sd.checkCanaries()) << "offset " << offset << " len " << len;
        }
    }
}

// Arena bytes for the overlap table: every float positive with an exponent
// near 1 and each lower byte in 0x30-0x4F, so a float read across two of
// them (shifts that are not multiples of 4) is still positive, finite and
// far from overflow. Two different NaNs never meet in one operation, so the
// values do not depend on which operand a NaN comes from.
std::vector<uint8_t> overlapArena(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 0x2545F491u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = (i % 4 == 3) ? (uint8_t)(0x3E + (x >> 30)) : (uint8_t)(0x30 + (x >> 27));
    }
    return bytes;
}

float loadAt(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The one-element-at-a-time loop in index order on a copy of the arena:
// each element reads its sources and dst just before writing dst.
std::vector<uint8_t> indexOrderLoop(const Form& form, std::vector<uint8_t> arena, size_t first, size_t second,
                                    size_t dst, int len) {
    for (int i = 0; i < len; ++i) {
        const size_t at = 4 * (size_t)i;
        float v = form.element(loadAt(&arena[first + at]), loadAt(&arena[second + at]), loadAt(&arena[dst + at]));
        std::memcpy(&arena[dst + at], &v, 4);
    }
    return arena;
}

// Every element computed from the arena as it was: what steps that load
// everything before storing would give if one step covered the whole vector.
std::vector<uint8_t> readsFirstLoop(const Form& form, std::vector<uint8_t> arena, size_t first, size_t second,
                                    size_t dst, int len) {
    const std::vector<uint8_t> before = arena;
    for (int i = 0; i < len; ++i) {
        const size_t at = 4 * (size_t)i;
        float v = form.element(loadAt(&before[first + at]), loadAt(&before[second + at]), loadAt(&before[dst + at]));
        std::memcpy(&arena[dst + at], &v, 4);
    }
    return arena;
}

// dst 64 bytes below a source to 64 bytes above it, byte by byte: the
// result is that of a loop that reads each element just before writing it.
// dst starts on a 16-byte boundary (blocks of eight at once), 4 and 8 bytes
// past one (single elements first) and 2 bytes past one (unaligned blocks);
// the overlapping source is the first, the second or both (the other one
// lies apart); every build this processor runs.
TEST_P(OverlappingForms, PartialOverlapBehavesLikeTheIndexOrderLoop) {
    const Form& form = GetParam();
    const int len = 37;
    const size_t dstBase = 128, apart = 512, arenaBytes = 768;
    const std::vector<uint8_t> init = overlapArena(arenaBytes);
    forEachBuild(spEntryTableB.spAddF32, [&](int build) {
        // Nothing overlaps a form without a source; the CPU builds' own values
        // of those (their square root) are compared with the generic build's
        // in the build tests.
        if (form.sources == 0 && build != SP_BUILD_GEN) return;
        for (size_t dstOffset : {0u, 4u, 8u, 2u}) {
            const size_t dst = dstBase + dstOffset;
            for (int shift = -64; shift <= 64; ++shift) {
                const size_t src = (size_t)((long)dst - shift);
                std::vector<std::pair<size_t, size_t>> sources = {{src, src}};
                if (form.sources == 2) sources.insert(sources.end(), {{src, apart}, {apart, src}});
                for (const auto& [first, second] : sources) {
                    SCOPED_TRACE(::testing::Message() << "dst " << dstOffset << " bytes past 16, " << shift
                                                      << " bytes above source " << (first == src ? "1" : "")
                                                      << (second == src ? "2" : ""));
                    const std::vector<uint8_t> want = indexOrderLoop(form, init, first, second, dst, len);
                    // The data change what later elements read (b - a of one array is 0
                    // whatever it holds: the one-source cases check subtraction).
                    if (shift > 0 && (form.sources == 1 || (form.sources == 2 && first != second))) {
                        ASSERT_TRUE(want != readsFirstLoop(form, init, first, second, dst, len))
                            << "the data leave what later elements read as it was";
                    }
                    SpBuffer<uint8_t> got(init, 0);
                    float* at[3] = {reinterpret_cast<float*>(got.bytes() + first),
                                    reinterpret_cast<float*>(got.bytes() + second),
                                    reinterpret_cast<float*>(got.bytes() + dst)};
                    ASSERT_EQ(form.run(at[0], at[1], at[2], len), SP_STS_OK);
                    const std::vector<uint8_t> out = got.values();
                    ASSERT_TRUE(out == want) << "first differing byte " << firstDifference(out, want);
                    ASSERT_TRUE(got.checkCanaries());
                }
            }
        }
    });
}

// The reproducer of the fault the overlap table covers: a step of eight
// that loaded element 7's source (a[16], which element 0 writes first)
// before the store gives 32.5.
TEST(Accumulation, AddScaledWithDst28BytesAboveTheSourceReadsWhatItWrote) {
    forEachBuild(spEntryTableB.spAddScaledF32, [&](int) {
        SpBuffer<float> a(32, 0);
        for (size_t i = 0; i < 32; ++i) a.set(i, (float)(i + 1));
        ASSERT_EQ(spAddScaledF32(a.data() + 9, 0.5f, a.data() + 16, 8), SP_STS_OK);
        EXPECT_EQ(a.get(16 + 7), 35.0f);  // a[23] + 0.5 * a[16], a[16] already 17 + 0.5 * 10
    });
}

auto formName = [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(All, ElementwiseForms, ::testing::ValuesIn(forms()), formName);
INSTANTIATE_TEST_SUITE_P(All, OverlappingForms, ::testing::ValuesIn(overlapForms()), formName);

// Product and scaled accumulation at srcDst offsets {0,1,4,8,12}, lengths
// 1-40 and src-to-srcDst separations disjoint, exactly 4 * len, one
// element of overlap and identical, both directions: always the sequential
// product-then-add.
TEST(Accumulation, EverySeparationEqualsSequentialProductThenAdd) {
    std::vector<float> init = randomFiniteFloats(31, 200);
    for (float& f : init) f = std::fmod(f, 1000.0f);
    for (size_t offset : {0u, 1u, 4u, 8u, 12u}) {
        for (int len = 1; len <= 40; ++len) {
            for (long sep : {4L * len + 36, 4L * len, 4L * (len - 1), 0L}) {
                for (int direction : {1, -1}) {
                    SpBuffer<float> got(init, offset), want(init, offset);
                    const size_t dstAt = 400;
                    const size_t srcAt = (size_t)((long)dstAt + direction * sep);
                    auto at = [](SpBuffer<float>& b, size_t byte) { return reinterpret_cast<float*>(b.bytes() + byte); };
                    const float* second = at(got, 100);  // spAddProductF32's second source, disjoint
                    ASSERT_EQ(spAddProductF32(at(got, srcAt), second, at(got, dstAt), len), SP_STS_OK);
                    ASSERT_EQ(spAddScaledF32(at(got, srcAt), 1.5f, at(got, dstAt), len), SP_STS_OK);
                    for (int pass = 0; pass < 2; ++pass) {
                        for (int i = 0; i < len; ++i) {
                            float s, m, d;
                            std::memcpy(&s, want.bytes() + srcAt + 4 * i, 4);
                            std::memcpy(&m, want.bytes() + 100 + 4 * i, 4);
                            std::memcpy(&d, want.bytes() + dstAt + 4 * i, 4);
                            float v = pass == 0 ? s * m + d : s * 1.5f + d;
                            std::memcpy(want.bytes() + dstAt + 4 * i, &v, 4);
                        }
                    }
                    ASSERT_EQ(std::memcmp(got.bytes(), want.bytes(), init.size() * 4), 0)
                        << "offset " << offset << " len " << len << " sep " << sep << " dir " << direction;
                }
            }
        }
    }
}

}  // namespace
}  // namespace sptest
