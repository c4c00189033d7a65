// The direct FIR kernels of every CPU build bit for bit against the golden
// outputs of a model of their sums (tools/gen_primitive_golden.py): the real
// kernel with three taps left after its passes of four (7 and 11 taps), from
// a 16-byte boundary and 4 bytes past one; the complex kernel from a 16-byte
// boundary and 8 bytes past one (a lone head output); and the outputs of
// the multirate bodies that their tail computes, in every mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/primitives/filter/cpu/filter_kernels.h"
#include "tests/primitives/support/golden_bits.h"
#include "tests/primitives/support/sp_buffer.h"

namespace sptest {
namespace {

TEST(FirGolden, RealDirectKernelWithThreeTapsLeftMatchesTheModel) {
    const int count = 37;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (int taps : {7, 11})
            for (size_t offset : {0, 4}) {
                GoldenLcg rnd(0x45200 + taps);
                const std::vector<float> h = rnd.floats(taps);
                SpBuffer<float> x(rnd.floats(count + taps - 1), 0);
                SpBuffer<float> coef4(4 * taps, 0);
                for (int j = 0; j < taps; ++j)
                    for (int l = 0; l < 4; ++l) coef4.set(4 * j + l, h[j]);
                SpBuffer<float> dst(count, offset);
                k.spFirDirectKernelF32(coef4.data(), x.data(), dst.data(), count, taps);
                const std::string name = "firReal" + std::to_string(taps) + "Offset" + std::to_string(offset);
                EXPECT_TRUE(matchesGolden(name.c_str(), dst.values()));
            }
    });
}

TEST(FirGolden, ComplexDirectKernelMatchesTheModelFromBothHalvesOfABoundary) {
    const int count = 9, taps = 7;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (size_t offset : {0, 8}) {
            GoldenLcg rnd(0x45300);
            const std::vector<float> h = rnd.floats(2 * taps);
            SpBuffer<float> x(rnd.floats(2 * (count + taps - 1)), 0);
            SpBuffer<float> coef(8 * taps, 0);
            for (int j = 0; j < taps; ++j) {
                const float re = h[2 * j], im = h[2 * j + 1];
                const float pair[8] = {re, re, re, re, -im, im, -im, im};
                for (int l = 0; l < 8; ++l) coef.set(8 * j + l, pair[l]);
            }
            SpBuffer<float> dst(2 * count, offset);
            k.spFirDirectKernelComplexF32(coef.data(), x.data(), dst.data(), count, taps);
            const std::string name = "firComplex7Offset" + std::to_string(offset);
            EXPECT_TRUE(matchesGolden(name.c_str(), dst.values()));
        }
    });
}

// The last outputs of each multirate call come from the tail, one at a time
// as one sum from 0.0, oldest input first: a short call's last T mod C, a
// long call's last R - Q, where R = T - stagedOutLen and Q = R - (R mod C),
// less one cycle C when that is positive (T outputs, C = 4 upFactor). Per
// mode a long call, a short one and a long one (and for mode 2 long calls
// with R below C and equal to it), over consecutive inputs from zero history.
TEST(FirGolden, MultirateTailOfEveryModeMatchesTheModel) {
    struct Case {
        const char* golden;
        int L, up, upPhase, down, downPhase, mode;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {"firTailGroupsDown2", 66, 1, 0, 2, 0, 1, {150, 30, 61}},
        {"firTailGroupsUp3Down2", 40, 3, 1, 2, 1, 1, {50, 10, 23}},
        {"firTailStrideDown6", 16, 1, 0, 6, 2, 2, {40, 5, 13, 6, 8}},
        {"firTailIndexedUp3Down11", 13, 3, 2, 11, 4, 3, {30, 2, 17}},
    };
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (const Case& c : cases) {
            GoldenLcg rnd(0x45500 + c.L);
            const std::vector<float> taps = rnd.floats(c.L);
            int iters = 0;
            for (int n : c.calls) iters += n;
            const std::vector<float> x = rnd.floats(static_cast<size_t>(iters) * c.down);
            int size = 0;
            ASSERT_EQ(k.spFirMultirateStateSize(c.L, c.up, c.down, &size), SP_STS_OK);
            std::vector<uint8_t> buf(size);
            SpFirState* st = nullptr;
            ASSERT_EQ(k.spFirMultirateInit(&st, taps.data(), c.L, c.up, c.upPhase, c.down, c.downPhase, nullptr,
                                           buf.data()),
                      SP_STS_OK);
            ASSERT_EQ(st->mode, c.mode) << c.golden;
            std::vector<float> tails;
            auto next = x.begin();
            for (int n : c.calls) {
                const int D = n * c.down, T = n * c.up, C = 4 * c.up;
                SpBuffer<float> src(std::vector<float>(next, next + D), 0);
                SpBuffer<float> dst(T, 0);
                ASSERT_EQ(k.spFirFilterF32(src.data(), dst.data(), n, st), SP_STS_OK);
                int tail = T % C;
                if (c.mode == 2 ? D >= st->stageLen : D > st->stageLen) {
                    const int R = T - st->stagedOutLen;
                    int Q = R - R % C;
                    if (Q > 0) Q -= C;
                    tail = R - Q;
                }
                const std::vector<float> out = dst.values();
                tails.insert(tails.end(), out.end() - tail, out.end());
                next += D;
            }
            EXPECT_TRUE(matchesGolden(c.golden, tails));
        }
    });
}

// One complex output: the products x (re, re) + swap(x) (-im, im), oldest
// input first, as one running sum from zero (`running`) or in blocks of four
// ((q0 + q1) + (q2 + q3)) added to a zero sum, then the one to three left.
struct Cf {
    float re, im;
};
Cf complexModel(const std::vector<float>& x, const std::vector<float>& h, int taps, int i, bool running) {
    auto q = [&](int m) {
        const float xr = x[2 * (i + m)], xi = x[2 * (i + m) + 1];
        const float hr = h[2 * (taps - 1 - m)], hi = h[2 * (taps - 1 - m) + 1];
        return Cf{xr * hr + xi * -hi, xi * hr + xr * hi};
    };
    auto add = [](Cf a, Cf b) { return Cf{a.re + b.re, a.im + b.im}; };
    Cf s{0.0f, 0.0f};
    int m = 0;
    if (!running)
        for (; m + 4 <= taps; m += 4) s = add(s, add(add(q(m), q(m + 1)), add(q(m + 2), q(m + 3))));
    for (; m < taps; ++m) s = add(s, q(m));
    return s;
}

// At every destination offset 0-15 and tap count 1-9: a lone head output
// (destination 8 bytes past a 16-byte boundary) is the running sum, every
// other output takes its taps in blocks of four.
TEST(FirGolden, ComplexDirectKernelFollowsItsSumOrderAtEveryOffset) {
    const int count = 7;
    forEachFilterBuild([&](int, const SpFilterKernels& k) {
        for (int taps = 1; taps <= 9; ++taps) {
            GoldenLcg rnd(0x45310 + taps);
            const std::vector<float> h = rnd.floats(2 * taps);
            const std::vector<float> xs = rnd.floats(2 * (count + taps - 1));
            SpBuffer<float> x(xs, 0);
            SpBuffer<float> coef(8 * taps, 0);
            for (int j = 0; j < taps; ++j) {
                const float pair[8] = {h[2 * j], h[2 * j], h[2 * j], h[2 * j], -h[2 * j + 1], h[2 * j + 1], -h[2 * j + 1], h[2 * j + 1]};
                for (int l = 0; l < 8; ++l) coef.set(8 * j + l, pair[l]);
            }
            for (size_t offset = 0; offset < 16; ++offset) {
                SpBuffer<float> dst(2 * count, offset);
                k.spFirDirectKernelComplexF32(coef.data(), x.data(), dst.data(), count, taps);
                EXPECT_TRUE(dst.checkCanaries());
                for (int i = 0; i < count; ++i) {
                    const Cf want = complexModel(xs, h, taps, i, i == 0 && offset == 8);
                    EXPECT_EQ(dst.get(2 * i), want.re) << "taps " << taps << " offset " << offset << " output " << i;
                    EXPECT_EQ(dst.get(2 * i + 1), want.im) << "taps " << taps << " offset " << offset << " output " << i;
                }
            }
        }
    });
}

}  // namespace
}  // namespace sptest
