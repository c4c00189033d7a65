// The partitioned HRTF convolution and its crosstalk stage against a
// double-precision direct convolution, on seeded fixture tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/zvk/headphonefir.h"
#include "primitives/convert/entry_table_a.h"
#include "primitives/convert/sp_alloc.h"
#include "primitives/vector/entry_table_b.h"
#include "sim/pool.h"
#include "tests/common/zvk/fir_rig.h"

namespace zvktest {
namespace {

class HeadphoneFirTest : public ZvkTest {};

// One parameterized case: the name used as the test suffix and by PrintTo, the number of input
// channels, and whether the tail stage is enabled.
struct ConvCase {
    const char* name;
    int channels;
    bool tail;
};
// Lets gtest print the case by its name rather than as raw bytes in failure messages.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }
class HeadphoneFirConvolution : public ZvkTest, public ::testing::WithParamInterface<ConvCase> {};

// The seed comes from the channel count, so each channel count gets its own tables and noise: six
// channels use seed 1006 for the rig and 1007 for the input. The output is compared with the
// double-precision reference shifted by kCtcDelay, and the tolerance is relative to OutputScale
// for the chosen tables.
TEST_P(HeadphoneFirConvolution, MatchesDirectConvolution) {
    const ConvCase& c = GetParam();
    const uint32_t seed = 1000u + static_cast<uint32_t>(c.channels);
    SCOPED_TRACE("seed " + std::to_string(seed));
    FirRig rig(seed);
    rig.Select(1, 29);  // MEDIUM, 29: 3072-tap tail
    rig.fir->SetTailEnable(c.tail ? 1 : 0);
    // Twenty-two blocks of input run well past the head and the 3072-tap tail, which is 6
    // partitions of 512 frames by the medium/29 layout row, so the steady state is covered as well
    // as the start.
    auto in = Noise(c.channels, 22 * N, seed + 1);
    auto out = rig.Run(in, c.channels);
    auto ref = ReferenceBinaural(rig.tables, ROOMSIZE_MEDIUM, 29, c.tail, in, c.channels);
    double scale = OutputScale(rig.tables, ROOMSIZE_MEDIUM, 29, 1.0);
    // MaxError takes the crosstalk delay, so the engine's frame n + kCtcDelay is checked against
    // reference frame n.
    EXPECT_LT(MaxError(out, ref, kCtcDelay), 2e-6 * scale);
}

// The name generator turns each case's name into the instance suffix, so a single case such as
// six_dry can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Channels, HeadphoneFirConvolution,
                         ::testing::Values(ConvCase{"stereo_tail", 2, true}, ConvCase{"stereo_dry", 2, false},
                                           ConvCase{"six_tail", 6, true}, ConvCase{"six_dry", 6, false},
                                           ConvCase{"eight_tail", 8, true}, ConvCase{"eight_dry", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 6-channel convolution modelled step by step with the same primitives,
// in the order the spectra are summed: the front groups' products partition
// by partition, then the centre and surround groups' in a second pass over
// the partitions, then the tail. Float sums depend on their order, so the
// engine's output must equal this bit for bit.
class OrderModel {
public:
    // Builds the same spectra the engine should use. It makes an FFT of order 10 whose inverse
    // divides by the length, then splits each of the kHrtfHeadCount head responses into two N-tap
    // partitions and each of the two tails into tailen / N partitions. Each partition is
    // zero-padded to 2N before it is transformed.
    OrderModel(const HeadphoneTables& tables, int room, int code) {
        spRealFftCreate(&m_pSpec, 10, SP_FFT_DIV_INV_BY_N, 0);
        HrtfSelection sel = SelectHrtf(tables, room, code);
        for (int r = 0; r < kHrtfHeadCount; ++r)
            for (int p = 0; p < 2; ++p) m_Head.push_back(Spectrum(sel.head + r * kHrtfHeadLen + p * N));
        for (int e = 0; e < 2; ++e)
            for (int p = 0; p < sel.tailen / N; ++p) m_Tail[e].push_back(Spectrum(sel.tail + e * sel.tailen + p * N));
    }
    // The model owns m_pSpec, so copying is deleted; two copies would each destroy the same spec.
    ~OrderModel() { spRealFftDestroy(m_pSpec); }
    OrderModel(const OrderModel&) = delete;
    OrderModel& operator=(const OrderModel&) = delete;

    // One block of six input channels; returns left and right.
    std::vector<std::vector<float>> Block(const std::vector<std::vector<float>>& in, size_t at) {
        // Five input groups, each turned into a 2N-point spectrum of the previous and current N
        // frames (overlap-save).
        std::vector<Spec> groups;
        // Group g reads input channel channelOf[g]. Channel 3 has no group of its own; it is added
        // into groups 0 and 1 below.
        const int channelOf[] = {0, 1, 2, 4, 5};
        for (int g = 0; g < 5; ++g) {
            Spec frame(2 * N);
            // Frame n holds input sample at - N + n, and samples before the stream start read as
            // zero. For at = 0, frames 0..N-1 are silent and frames N..2N-1 carry samples 0..N-1.
            for (int n = 0; n < 2 * N; ++n) {
                const long t = static_cast<long>(at) - N + n;
                auto x = [&](int c) { return t < 0 ? 0.0f : in[static_cast<size_t>(c)][static_cast<size_t>(t)]; };
                frame[static_cast<size_t>(n)] = x(channelOf[g]);
                if (g < 2) frame[static_cast<size_t>(n)] += x(3);
            }
            spRealFftForward(frame.data(), m_pSpec, nullptr);
            groups.push_back(frame);
        }
        // Because the FFT is linear, the sum of the five group spectra is the spectrum of the
        // mixed input, so one pair of tails serves every channel. Groups 0 and 1 are added first,
        // then 2, 3 and 4 in turn; the float result depends on this order.
        Spec tailIn(2 * N);
        spAddF32(groups[0].data(), groups[1].data(), tailIn.data(), 2 * N);
        for (int g = 2; g < 5; ++g) spAddF32InPlace(groups[static_cast<size_t>(g)].data(), tailIn.data(), 2 * N);
        // The newest block goes to the front, so index i in m_Past and m_TailPast means i blocks
        // ago.
        m_Past.insert(m_Past.begin(), groups);
        m_TailPast.insert(m_TailPast.begin(), tailIn);

        // One accumulator per ear, summed in a fixed order so the result is bit-exact and not
        // merely close.
        std::vector<Spec> acc(2, Spec(2 * N, 0.0f));
        // Two passes over the head partitions: first groups 0 and 1, then groups 2 to 4. The head
        // spectrum index is 2 * (2g + e) + i, meaning response 2g + e, partition i. For example,
        // group 2, right ear, partition 1 uses 2 * 5 + 1 = 11.
        for (int first : {0, 2}) {
            for (size_t i = 0; i < 2; ++i)
                for (int g = first; g < (first == 0 ? 2 : 5); ++g)
                    for (int e = 0; e < 2; ++e)
                        Add(acc[static_cast<size_t>(e)], m_Head[static_cast<size_t>(2 * (2 * g + e)) + i], Past(i, g));
        }
        // The head covers two partitions, so tail partition i applies to the mixed block from 2 +
        // i blocks ago. The first tail partition therefore lines up right after the head's last.
        for (size_t i = 0; i < m_Tail[0].size(); ++i)
            for (int e = 0; e < 2; ++e) Add(acc[static_cast<size_t>(e)], m_Tail[e][i], TailPast(2 + i));
        std::vector<std::vector<float>> out(2, std::vector<float>(N));
        // After the inverse transform, only the second half of each 2N frame is valid output under
        // overlap-save. The factor 2 matches the gain the impulse tests expect from the engine.
        for (int e = 0; e < 2; ++e) {
            spRealFftInverse(acc[static_cast<size_t>(e)].data(), m_pSpec, nullptr);
            spScaleF32(acc[static_cast<size_t>(e)].data() + N, 2.0f, out[static_cast<size_t>(e)].data(), N);
        }
        return out;
    }

private:
    using Spec = std::vector<float>;
    // Zero-pads N taps to 2N and transforms them in place. Taps past N are never read here; each
    // call is given a single partition.
    Spec Spectrum(const float* taps) {
        Spec s(2 * N, 0.0f);
        std::copy_n(taps, N, s.begin());
        spRealFftForward(s.data(), m_pSpec, nullptr);
        return s;
    }
    // The product is formed in its own buffer and then added into acc, the same two-step order the
    // engine is required to follow.
    void Add(Spec& acc, const Spec& response, const Spec& data) {
        Spec prod(2 * N);
        spMulPackedSpectraF32(response.data(), data.data(), prod.data(), 2 * N);
        spAddF32InPlace(prod.data(), acc.data(), 2 * N);
    }
    // History the model does not have yet reads as a silent spectrum, so the first blocks behave
    // as if the input had been zero before the start. Returning a reference to the static stays
    // valid across calls.
    const Spec& Past(size_t blocks, int group) {
        static const Spec silent(2 * N, 0.0f);
        return blocks < m_Past.size() ? m_Past[blocks][static_cast<size_t>(group)] : silent;
    }
    const Spec& TailPast(size_t blocks) {
        static const Spec silent(2 * N, 0.0f);
        return blocks < m_TailPast.size() ? m_TailPast[blocks] : silent;
    }

    // The FFT spec shared by every transform in the model, created in the constructor and
    // destroyed in the destructor.
    SpFftSpec* m_pSpec = nullptr;
    // Two spectra per head response, indexed 2 * response + partition.
    std::vector<Spec> m_Head;
    // The tail partitions' spectra, one vector per ear.
    std::vector<Spec> m_Tail[2];
    // m_Past[i][g] is group g's spectrum from i blocks ago. Both history vectors grow by one entry
    // per Block call.
    std::vector<std::vector<Spec>> m_Past;
    std::vector<Spec> m_TailPast;
};

// Six channels with the tail enabled, compared with ASSERT_EQ on floats. Any change in how the
// engine orders its sums will fail this test even when the output stays within rounding of the
// reference.
TEST_F(HeadphoneFirTest, SumsSpectraInPartitionPasses) {
    FirRig rig(23);
    rig.Select(1, 29);  // MEDIUM, 29: 3072-tap tail
    rig.fir->SetTailEnable(1);
    const int blocks = 12;
    auto in = Noise(6, blocks * N, 29);
    auto out = rig.Run(in, 6);
    OrderModel model(rig.tables, ROOMSIZE_MEDIUM, 29);
    for (int b = 0; b < blocks; ++b) {
        auto want = model.Block(in, static_cast<size_t>(b * N));
        for (int e = 0; e < 2; ++e) {
            for (int n = 0; n < N; ++n) {
                // The engine's output for model frame n appears kCtcDelay frames later because of
                // the crosstalk bypass.
                const size_t at = static_cast<size_t>(b * N + n + kCtcDelay);
                // The last kCtcDelay frames of the final block fall past the end of the run and
                // cannot be checked.
                if (at >= out[0].size()) break;
                ASSERT_EQ(out[static_cast<size_t>(e)][at], want[static_cast<size_t>(e)][static_cast<size_t>(n)])
                    << "block " << b << " ear " << e << " frame " << n;
            }
        }
    }
}

// An impulse on channel 0 of a two-channel run is expected to give twice head response e for ear e
// over the first kHrtfHeadLen frames, then twice tail e while the tail is enabled, then silence.
// Reset between the two passes keeps the enabled run's tail out of the disabled run.
TEST_F(HeadphoneFirTest, ImpulseGivesHeadThenTail) {
    FirRig rig(7);
    rig.Select(0, 40);  // LARGE, 40: 7168-tap tail
    for (int tail : {1, 0}) {
        rig.fir->SetTailEnable(tail);
        rig.fir->Reset();
        std::vector<std::vector<float>> in(8, std::vector<float>(18 * N, 0.0f));
        // The buffer holds eight channels, but Run is told only two are used.
        in[0][0] = 1.0f;
        auto out = rig.Run(in, 2);
        HrtfSelection sel = SelectHrtf(rig.tables, ROOMSIZE_LARGE, 40);
        for (int e = 0; e < 2; ++e) {
            // Frames stop kCtcDelay short of the run's end, so every delayed output index stays in
            // range.
            for (int n = 0; n < 18 * N - kCtcDelay; ++n) {
                float want = 0.0f;
                if (n < kHrtfHeadLen) want = 2.0f * sel.head[e * kHrtfHeadLen + n];
                else if (tail && n - kHrtfHeadLen < sel.tailen) want = 2.0f * sel.tail[e * sel.tailen + n - kHrtfHeadLen];
                ASSERT_NEAR(out[static_cast<size_t>(e)][static_cast<size_t>(n + kCtcDelay)], want, 1e-6)
                    << "ear " << e << " frame " << n << " tail " << tail;
            }
        }
    }
}

// An impulse on channel 3 in six-channel mode must come out as twice the sum of group 0's head
// responses (0 and 1) and group 1's (2 and 3). This holds because channel 3 is added into both
// front groups.
TEST_F(HeadphoneFirTest, LfeFeedsBothFrontGroupsAndBackSideEquivalence) {
    FirRig rig(11);
    rig.Select(1, 29);
    HrtfSelection sel = SelectHrtf(rig.tables, ROOMSIZE_MEDIUM, 29);
    std::vector<std::vector<float>> lfe(8, std::vector<float>(4 * N, 0.0f));
    lfe[3][0] = 1.0f;
    auto out = rig.Run(lfe, 6);
    for (int e = 0; e < 2; ++e)
        for (int n = 0; n < kHrtfHeadLen; ++n)
            ASSERT_NEAR(out[static_cast<size_t>(e)][static_cast<size_t>(n + kCtcDelay)],
                        2.0f * (sel.head[e * kHrtfHeadLen + n] + sel.head[(2 + e) * kHrtfHeadLen + n]), 1e-6);

    // Channel 6 of 8 is rendered exactly like channel 4 of 6.
    rig.fir->Reset();
    // Noise returns one vector per channel; only the single channel is kept.
    auto x = Noise(1, 6 * N, 5)[0];
    // six is copied from eight while both are still all zero, so the two layouts differ only in
    // the channel that carries x.
    std::vector<std::vector<float>> eight(8, std::vector<float>(x.size(), 0.0f)), six = eight;
    eight[6] = x;
    six[4] = x;
    auto a = rig.Run(eight, 8);
    rig.fir->Reset();
    auto b = rig.Run(six, 6);
    // Exact equality: the eight-channel layout must send channel 6 through the very same path as
    // channel 4 of six.
    EXPECT_EQ(a, b);
}

// Four blocks of noise fill the history, then Reset. The next block alone must match a reference
// computed from that block only, so any leftover head, tail or delay-line samples would show up as
// error.
TEST_F(HeadphoneFirTest, ResetLeavesOnlyTheCurrentBlock) {
    FirRig rig(13);
    rig.Select(1, 29);
    auto in = Noise(2, 4 * N, 3);
    rig.Run(in, 2);
    rig.fir->Reset();
    auto block = Noise(2, N, 4);
    // Only the first frames of the block reach the output through the
    // 255-frame crosstalk delay, which Reset clears too.
    auto out = rig.Run(block, 2);
    auto ref = ReferenceBinaural(rig.tables, ROOMSIZE_MEDIUM, 29, true, block, 2);
    EXPECT_LT(MaxError(out, ref, kCtcDelay), 2e-6 * OutputScale(rig.tables, ROOMSIZE_MEDIUM, 29, 1.0));
}

// Where each (room, code) pair's head table and tail table start in the
// table block, in floats, written out from the layout rather than from the
// selection code's own constants: for codes 24/29/34/39, then 25/30/35/40,
// rooms large, medium and small each hold their four head tables (10240
// floats each) and then their shared tail table (two tails); code 31 follows,
// room by room, one head table and its own tail table.
struct TableRow {
    // The room code as the selection takes it.
    int room;
    int code;
    // Start of the head table, in floats from the table block's start.
    int head;
    // Start of the tail table, which several rows may share.
    int tail;
    // Tail length in N-frame partitions. A tail table spans 2 * tailParts * N floats.
    int tailParts;
};
// For large/24, the head is at 0, the next head at 10240, and the shared tail at 4 * 10240 =
// 40960. Two 14-partition tails of 512 then end at 40960 + 14336 = 55296, where medium/24 begins.
// The last tail, at 358400 with 12 parts, ends at 358400 + 12288 = 370688.
constexpr TableRow kLayoutRows[] = {
    {3, 24, 0, 40960, 14},       {3, 29, 10240, 40960, 14},   {3, 34, 20480, 40960, 14},   {3, 39, 30720, 40960, 14},
    {2, 24, 55296, 96256, 6},    {2, 29, 65536, 96256, 6},    {2, 34, 75776, 96256, 6},    {2, 39, 86016, 96256, 6},
    {1, 24, 102400, 143360, 6},  {1, 29, 112640, 143360, 6},  {1, 34, 122880, 143360, 6},  {1, 39, 133120, 143360, 6},
    {3, 25, 149504, 190464, 14}, {3, 30, 159744, 190464, 14}, {3, 35, 169984, 190464, 14}, {3, 40, 180224, 190464, 14},
    {2, 25, 204800, 245760, 10}, {2, 30, 215040, 245760, 10}, {2, 35, 225280, 245760, 10}, {2, 40, 235520, 245760, 10},
    {1, 25, 256000, 296960, 6},  {1, 30, 266240, 296960, 6},  {1, 35, 276480, 296960, 6},  {1, 40, 286720, 296960, 6},
    {3, 31, 303104, 313344, 12}, {2, 31, 325632, 335872, 12}, {1, 31, 348160, 358400, 12},
};
// Checked against kHrtfFloats, then used as the point where crosstalk pairs begin.
constexpr int kLayoutHrtfFloats = 370688;  // the crosstalk tables start here

// Distinct fixture tables: a marker in tap 0 of every head table's response
// 0 and of every tail table's tail 0, at the offsets above.
std::vector<float> MarkerTables() {
    // Every other value stays zero, so only the markers can reach the output in the selection
    // test.
    std::vector<float> t(kHeadphoneTableFloats, 0.0f);
    float marker = 0.0f;
    for (const TableRow& row : kLayoutRows) {
        // Markers rise by 1/64, so each one is distinct and exact in float. The first row sets
        // head 0 to 1/64 and tail 40960 to 2/64; the second sets head 10240 to 3/64.
        t[static_cast<size_t>(row.head)] = ++marker / 64.0f;
        // A shared tail gets its marker only from the first row that reaches it, so all four rows
        // of a group expect the same tail value.
        if (t[static_cast<size_t>(row.tail)] == 0.0f) t[static_cast<size_t>(row.tail)] = ++marker / 64.0f;
    }
    return t;
}

// Linear search over the rows. A pair with no row records a test failure and returns the first row
// so the caller can go on.
const TableRow& LayoutRow(int room, int code) {
    for (const TableRow& row : kLayoutRows)
        if (row.room == room && row.code == code) return row;
    ADD_FAILURE() << "no layout row for room " << room << " code " << code;
    return kLayoutRows[0];
}

// The rows against the selection the engine uses, over the generated
// table: every row is what SelectHrtf gives for its room and code, no other
// pair selects a table, and the head tables, the tail tables (two responses
// each) and the crosstalk pairs tile the whole block without gap or
// overlap, each response holding taps of its own.
TEST_F(HeadphoneFirTest, LayoutRowsCoverTheTableBlock) {
    const HeadphoneTables& real = *DefaultHeadphoneTables();
    ASSERT_EQ(real.data, g_HeadphoneTableData);
    struct Span {
        int start, floats, responses;
    };
    std::vector<Span> spans;
    // Each row must match SelectHrtf exactly. Each row adds its head span, and adds its tail span
    // only the first time that tail start appears.
    for (const TableRow& row : kLayoutRows) {
        SCOPED_TRACE("room " + std::to_string(row.room) + " code " + std::to_string(row.code));
        const HrtfSelection sel = SelectHrtf(real, row.room, row.code);
        ASSERT_NE(sel.head, nullptr);
        EXPECT_EQ(sel.head - real.data, row.head);
        EXPECT_EQ(sel.tail - real.data, row.tail);
        EXPECT_EQ(sel.tailen, row.tailParts * N);
        spans.push_back({row.head, kHrtfHeadTableFloats, kHrtfHeadCount});
        // Shared tails are added once; a tail start never equals a head start in the rows above.
        const bool tailSeen = std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start == row.tail; });
        if (!tailSeen) spans.push_back({row.tail, 2 * sel.tailen, 2});
    }
    // Every room and every code 0..63 is tried. A head table must be returned exactly for the
    // listed pairs and for no other pair.
    for (int room : {ROOMSIZE_SMALL, ROOMSIZE_MEDIUM, ROOMSIZE_LARGE})
        for (int code = 0; code < 64; ++code) {
            const bool listed = std::any_of(std::begin(kLayoutRows), std::end(kLayoutRows),
                                            [&](const TableRow& r) { return r.room == room && r.code == code; });
            EXPECT_EQ(SelectHrtf(real, room, code).head != nullptr, listed) << "room " << room << " code " << code;
        }
    EXPECT_EQ(kHrtfFloats, kLayoutHrtfFloats);
    // Each crosstalk angle adds a span of two kCtcTaps-long responses, completing the list from
    // kLayoutHrtfFloats to the end of the block.
    for (int a = 0; a < kCtcAngleCount; ++a) {
        const float* pair = SelectCtcPair(real, kCtcAngles[a]);
        ASSERT_NE(pair, nullptr);
        spans.push_back({(int)(pair - real.data), 2 * kCtcTaps, 2});
    }
    // Once sorted by start, each span must begin where the one before ended, beginning at 0.
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
    int end = 0;
    for (const Span& span : spans) {
        EXPECT_EQ(span.start, end) << "a gap or an overlap before offset " << span.start;
        // A span's floats divide evenly into its responses, and each response is checked for at
        // least one nonzero tap.
        const int length = span.floats / span.responses;
        for (int r = 0; r < span.responses; ++r) {
            const float* taps = real.data + span.start + r * length;
            EXPECT_TRUE(std::any_of(taps, taps + length, [](float t) { return t != 0.0f; }))
                << "response " << r << " of the span at " << span.start << " is silent";
        }
        end = span.start + span.floats;
    }
    // The last span must end exactly at the block's size, leaving nothing uncovered.
    EXPECT_EQ(end, kHeadphoneTableFloats);
}

// The marker tables make each head and tail recognisable by value. Rooms 0 to 2 map through
// roomOf, rooms 7 and -1 fall back to medium, and codes 26 and -1 fall back to 24.
TEST_F(HeadphoneFirTest, SelectsTablesOfEveryRoomAndCode) {
    std::vector<float> data = MarkerTables();
    HeadphoneTables tables{data.data()};
    CHeadphoneFir* fir = new (NonPagedPoolNx, kTestTag) CHeadphoneFir(&tables);
    const int roomOf[] = {ROOMSIZE_LARGE, ROOMSIZE_MEDIUM, ROOMSIZE_SMALL};
    Channels in(2, N), out(2, N);
    for (int room : {0, 1, 2, 7, -1}) {
        for (int code : {24, 25, 29, 30, 31, 34, 35, 39, 40, 26, -1}) {
            SCOPED_TRACE("room " + std::to_string(room) + " code " + std::to_string(code));
            // Several calls before a block: only the last pair is loaded.
            fir->SetRoomAndAngle(2, 31);
            fir->SetRoomAndAngle(room, code);
            // One block is processed so the pending selection is loaded; ReloadPending must then
            // read 0.
            AtDispatch([&] { fir->Process(out.ptr(), 2, in.ptr(), 2, N); });
            EXPECT_EQ(fir->ReloadPending(), 0);
            // Clears the history from the loading block so the impulse below starts from silence.
            fir->Reset();
            const TableRow& want = LayoutRow(room >= 0 && room <= 2 ? roomOf[room] : ROOMSIZE_MEDIUM,
                                             code == 26 || code == -1 ? 24 : code);
            EXPECT_EQ(fir->TailParts(), want.tailParts);
            // Impulse: head marker at frame 255, tail marker 1024 frames on.
            in.data[0][0] = 1.0f;
            std::vector<float> seen;
            for (int b = 0; b < 3; ++b) {
                // The impulse is sent in block 0 only. Frame kCtcDelay of block 0 carries head tap
                // 0, and the same frame of block 2 carries tail tap 0 for the left ear.
                AtDispatch([&] { fir->Process(out.ptr(), 2, in.ptr(), 2, N); });
                seen.push_back(out.data[0][kCtcDelay]);
                in.data[0][0] = 0.0f;
            }
            EXPECT_FLOAT_EQ(seen[0], 2.0f * data[static_cast<size_t>(want.head)]);
            EXPECT_FLOAT_EQ(seen[2], 2.0f * data[static_cast<size_t>(want.tail)]);
        }
    }
    delete fir;
}

TEST_F(HeadphoneFirTest, SpecificSelections) {
    FirRig rig(17);
    // Room 0 is recorded as ROOMSIZE_LARGE as soon as it is set; TailParts is read only after
    // Select.
    rig.fir->SetRoomAndAngle(0, 40);
    EXPECT_EQ(rig.fir->Room(), ROOMSIZE_LARGE);
    EXPECT_EQ(rig.fir->Code(), 40);
    EXPECT_EQ(rig.fir->TailEnabled(), 1);
    rig.Select(0, 40);
    EXPECT_EQ(rig.fir->TailParts(), 14);
    // An out-of-range room and code are replaced by medium and 24.
    rig.fir->SetRoomAndAngle(7, 26);
    EXPECT_EQ(rig.fir->Room(), ROOMSIZE_MEDIUM);
    EXPECT_EQ(rig.fir->Code(), 24);
}

// The state of a new rig before any selection: small room, code 29, tail off, no reload pending, 6
// tail partitions, and crosstalk angle 0 in bypass.
TEST_F(HeadphoneFirTest, ConstructionDefaults) {
    FirRig rig(19);
    EXPECT_EQ(rig.fir->Room(), ROOMSIZE_SMALL);
    EXPECT_EQ(rig.fir->Code(), 29);
    EXPECT_EQ(rig.fir->TailEnabled(), 0);
    EXPECT_EQ(rig.fir->ReloadPending(), 0);
    EXPECT_EQ(rig.fir->TailParts(), 6);
    EXPECT_EQ(rig.fir->ActiveCtcAngle(), 0);
    EXPECT_FALSE(rig.fir->CtcFiltering());
}

// ---- crossfade ---------------------------------------------------------------

struct FadeCase {
    // The name used for the instance, then the room and code before and after the change.
    const char* name;
    int fromRoom, fromCode, toRoom, toCode;
};
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.name; }
class HeadphoneFirCrossfade : public ZvkTest, public ::testing::WithParamInterface<FadeCase> {};

// The new pair is set before block 15. Within that block, the output must blend old and new per
// frame, with the old weight going from 1 at frame 0 to 1/2 at frame N/2. From block 16 on it must
// equal the new reference over the whole input, so the history has to carry across the reload.
TEST_P(HeadphoneFirCrossfade, ReloadBlockFadesAndNextBlockIsNew) {
    const FadeCase& c = GetParam();
    FirRig rig(23);
    rig.Select(c.fromRoom, c.fromCode);
    const int blocks = 20, reload = 15;
    auto in = Noise(2, blocks * N, 29);
    // The callback runs with each block's index before that block is processed.
    auto out = rig.Run(in, 2, [&](int b) {
        if (b == reload) rig.fir->SetRoomAndAngle(c.toRoom, c.toCode);
    });
    const int roomOf[] = {ROOMSIZE_LARGE, ROOMSIZE_MEDIUM, ROOMSIZE_SMALL};
    auto oldRef = ReferenceBinaural(rig.tables, roomOf[c.fromRoom], c.fromCode, true, in, 2);
    auto newRef = ReferenceBinaural(rig.tables, roomOf[c.toRoom], c.toCode, true, in, 2);
    // Expected stage output: old before the reload block, the per-frame
    // blend within it, new after it; the crosstalk bypass delays it.
    std::vector<std::vector<double>> want = oldRef;
    for (int e = 0; e < 2; ++e) {
        for (int n = reload * N; n < blocks * N; ++n) {
            const int i = n - reload * N;
            double v = newRef[static_cast<size_t>(e)][static_cast<size_t>(n)];
            if (i < N) {
                // The weights are computed in float, with (N - i) / N for the old output and i / N
                // for the new.
                float a = static_cast<float>(N - i) / static_cast<float>(N);
                float b = static_cast<float>(i) / static_cast<float>(N);
                v = a * oldRef[static_cast<size_t>(e)][static_cast<size_t>(n)] + b * v;
            }
            want[static_cast<size_t>(e)][static_cast<size_t>(n)] = v;
        }
    }
    // The tolerance uses the louder of the two table sets.
    double scale = std::max(OutputScale(rig.tables, roomOf[c.fromRoom], c.fromCode, 1.0),
                            OutputScale(rig.tables, roomOf[c.toRoom], c.toCode, 1.0));
    EXPECT_LT(MaxError(out, want, kCtcDelay), 2e-6 * scale);
}

// Tail lengths 6 -> 14, 14 -> 6 and 10 -> 12 partitions: the tail history
// must stay in order across a change of its length.
INSTANTIATE_TEST_SUITE_P(TailLengths, HeadphoneFirCrossfade,
                         ::testing::Values(FadeCase{"T6_to_T14", 1, 29, 0, 29},
                                           FadeCase{"T14_to_T6", 0, 29, 1, 29},
                                           FadeCase{"T10_to_T12", 1, 30, 1, 31}),
                         [](const auto& info) { return std::string(info.param.name); });

// The generated tables across neighbouring settings: with a steady tone no
// sample step at the switch exceeds the larger steady step of the two sets
// by more than the fade's own slope.
TEST_F(HeadphoneFirTest, RealTablesSwitchWithoutAStep) {
    struct Switch {
        int fromRoom, fromCode, toRoom, toCode;
    } switches[] = {{1, 29, 1, 34}, {1, 29, 0, 29}, {2, 25, 2, 30}, {1, 34, 1, 39}, {1, 30, 1, 31}};
    for (const Switch& sw : switches) {
        SCOPED_TRACE(std::to_string(sw.fromRoom) + "/" + std::to_string(sw.fromCode) + " -> " +
                     std::to_string(sw.toRoom) + "/" + std::to_string(sw.toCode));
        // Each switch gets a fresh engine built from the default tables.
        auto* fir = new (NonPagedPoolNx, kTestTag) CHeadphoneFir();
        const int blocks = 40, reload = 20;
        std::vector<std::vector<float>> in(8, std::vector<float>(blocks * N));
        for (int n = 0; n < blocks * N; ++n)
            in[0][static_cast<size_t>(n)] = in[1][static_cast<size_t>(n)] = 0.5f * std::sin(2 * 3.14159265f * 300.0f * n / 44100.0f);
        // The largest absolute difference between neighbouring samples from frame from + 1 to
        // frame to - 1.
        auto maxStep = [](const std::vector<float>& y, int from, int to) {
            double m = 0;
            for (int n = from + 1; n < to; ++n) m = std::max(m, std::fabs(double(y[size_t(n)]) - y[size_t(n - 1)]));
            return m;
        };
        std::vector<std::vector<float>> out(2, std::vector<float>(blocks * N));
        Channels block(8, N), result(2, N);
        fir->SetRoomAndAngle(sw.fromRoom, sw.fromCode);
        for (int b = 0; b < blocks; ++b) {
            if (b == reload) fir->SetRoomAndAngle(sw.toRoom, sw.toCode);
            for (int c = 0; c < 2; ++c) std::copy_n(in[size_t(c)].begin() + b * N, N, block.data[size_t(c)].begin());
            AtDispatch([&] { fir->Process(result.ptr(), 2, block.ptr(), 2, N); });
            for (int e = 0; e < 2; ++e) std::copy_n(result.data[size_t(e)].begin(), N, out[size_t(e)].begin() + b * N);
        }
        delete fir;
        // Steady stretches after the tails have filled, and the switch block
        // (delayed by the crosstalk bypass).
        const int sw0 = reload * N + kCtcDelay;
        // The fade's own slope adds at most |new - old| / 512 per frame.
        for (int e = 0; e < 2; ++e) {
            const auto& y = out[size_t(e)];
            // The steady step is the larger of the four blocks before the switch and the three
            // blocks from 16 blocks after it, when the new tail has filled.
            double steady = std::max(maxStep(y, sw0 - 4 * N, sw0), maxStep(y, sw0 + 16 * N, sw0 + 19 * N));
            double peak = 0;
            for (int n = sw0 - 4 * N; n < sw0 + 19 * N; ++n) peak = std::max(peak, std::fabs(double(y[size_t(n)])));
            // The window starts one frame before the switch block and ends one past it, so the
            // steps into and out of the fade are included.
            EXPECT_LE(maxStep(y, sw0 - 1, sw0 + N + 1), steady + 2 * peak / N) << "ear " << e;
        }
    }
}

// At block 5 the new pair is set while allocations tagged HFIR fail, and the failure is cleared
// before block 6. Without its buffer the engine has no crossfade: block 5 is entirely old and
// block 6 onward entirely new.
TEST_F(HeadphoneFirTest, WithoutScratchSwitchesAtTheBlockBoundary) {
    FirRig rig(31);
    rig.Select(1, 29);
    const int blocks = 8, reload = 5;
    auto in = Noise(2, blocks * N, 37);
    auto out = rig.Run(in, 2, [&](int b) {
        if (b == reload) {
            rig.fir->SetRoomAndAngle(1, 34);
            sim::PoolFailTag(MakePoolTag("HFIR"));
        }
        if (b == reload + 1) sim::PoolClearFailures();
    });
    auto oldRef = ReferenceBinaural(rig.tables, ROOMSIZE_MEDIUM, 29, true, in, 2);
    auto newRef = ReferenceBinaural(rig.tables, ROOMSIZE_MEDIUM, 34, true, in, 2);
    auto want = oldRef;
    for (int e = 0; e < 2; ++e)
        for (int n = (reload + 1) * N; n < blocks * N; ++n)
            want[static_cast<size_t>(e)][static_cast<size_t>(n)] = newRef[static_cast<size_t>(e)][static_cast<size_t>(n)];
    EXPECT_LT(MaxError(out, want, kCtcDelay), 2e-6 * OutputScale(rig.tables, ROOMSIZE_MEDIUM, 29, 1.0));
    // No HFIR block may stay live after the run, so the failed attempt must not leave a half-made
    // buffer behind.
    EXPECT_EQ(sim::PoolLiveBlocks(MakePoolTag("HFIR")), 0);
}

TEST_F(HeadphoneFirTest, FailedFftSpecLeavesTheEngineNotReady) {
    // Random tables are used because only construction is exercised here.
    std::vector<float> data = RandomTables(41);
    HeadphoneTables tables{data.data()};
    // Only the construction runs while FFT-spec allocations fail. Clearing the failure right after
    // lets delete and TearDown run normally.
    sim::PoolFailTag(SP_POOL_TAG);
    CHeadphoneFir* fir = new (NonPagedPoolNx, kTestTag) CHeadphoneFir(&tables);
    sim::PoolClearFailures();
    ASSERT_NE(fir, nullptr);
    EXPECT_FALSE(fir->IsReady());
    // A failed spec reports -1 tail partitions instead of a layout value.
    EXPECT_EQ(fir->TailParts(), -1);
    delete fir;
}

// ---- crosstalk stage ---------------------------------------------------------

std::vector<double> DirectConv(const float* taps, const std::vector<float>& x) {
    // Direct convolution in double with at most kCtcTaps taps, and with no input before frame 0.
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
        for (size_t k = 0; k < static_cast<size_t>(kCtcTaps) && k <= n; ++k)
            y[n] += static_cast<double>(taps[k]) * x[n - k];
    return y;
}

// Runs blocks of (l, r) through ProcessCtc.
std::vector<std::vector<float>> RunCtc(CHeadphoneFir* fir, const std::vector<float>& l, const std::vector<float>& r) {
    std::vector<std::vector<float>> out(2, std::vector<float>(l.size()));
    // One two-channel buffer is used both as input and as output, so ProcessCtc works in place.
    // Every input in these tests is a whole number of blocks.
    Channels io(2, N);
    for (size_t b = 0; b * N < l.size(); ++b) {
        std::copy_n(l.begin() + static_cast<long>(b * N), N, io.data[0].begin());
        std::copy_n(r.begin() + static_cast<long>(b * N), N, io.data[1].begin());
        AtDispatch([&] { fir->ProcessCtc(io.ptr(), 2, io.ptr(), 2, N); });
        for (int e = 0; e < 2; ++e)
            std::copy_n(io.data[static_cast<size_t>(e)].begin(), N, out[static_cast<size_t>(e)].begin() + static_cast<long>(b * N));
    }
    return out;
}

// With no angle set, the stage is a pure 255-frame delay on each channel with no crossfeed: the
// impulse at 0 comes out at 255, and the half-size one at 10 comes out at 265, both exactly.
TEST_F(HeadphoneFirTest, CtcBypassDelays255) {
    FirRig rig(43);
    std::vector<float> l(2 * N, 0.0f), r(2 * N, 0.0f);
    l[0] = 1.0f;
    r[10] = 0.5f;
    auto out = RunCtc(rig.fir, l, r);
    for (int n = 0; n < 2 * N; ++n) {
        EXPECT_EQ(out[0][static_cast<size_t>(n)], n == 255 ? 1.0f : 0.0f) << n;
        EXPECT_EQ(out[1][static_cast<size_t>(n)], n == 265 ? 0.5f : 0.0f) << n;
    }
}

// For each angle, A is the pair's first kCtcTaps floats and B the next kCtcTaps. While filtering,
// the output is compared without the 255-frame shift the bypass uses.
TEST_F(HeadphoneFirTest, CtcEveryAngleMatchesTheShufflerModel) {
    FirRig rig(47);
    for (int angle : kCtcAngles) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        ASSERT_EQ(rig.fir->SetCTCAngle(angle), 1);
        EXPECT_TRUE(rig.fir->CtcFiltering());
        const float* a = SelectCtcPair(rig.tables, angle);
        const float* b = a + kCtcTaps;
        auto noise = Noise(2, 3 * N, static_cast<uint32_t>(angle));
        // Only R: out0 = B*R, out1 = A*R.
        std::vector<float> zero(3 * N, 0.0f);
        auto out = RunCtc(rig.fir, zero, noise[1]);
        auto ba = DirectConv(b, noise[1]), aa = DirectConv(a, noise[1]);
        for (size_t n = 0; n < zero.size(); ++n) {
            ASSERT_NEAR(out[0][n], ba[n], 1e-5) << n;
            ASSERT_NEAR(out[1][n], aa[n], 1e-5) << n;
        }
    }
    // Equal inputs: (A + B) * in on both outputs, history continuing.
    rig.fir->SetCTCAngle(7);
    rig.fir->SetCTCAngle(20);
    const float* a = SelectCtcPair(rig.tables, 20);
    std::vector<float> sum(kCtcTaps);
    // With L = R = x, each output is A * x + B * x, which equals (A + B) * x.
    for (int k = 0; k < kCtcTaps; ++k) sum[static_cast<size_t>(k)] = a[k] + a[k + kCtcTaps];
    auto x = Noise(1, 3 * N, 53)[0];
    auto out = RunCtc(rig.fir, x, x);
    auto want = DirectConv(sum.data(), x);
    for (size_t n = 0; n < x.size(); ++n) {
        ASSERT_NEAR(out[0][n], want[n], 1e-5);
        ASSERT_NEAR(out[1][n], want[n], 1e-5);
    }
}

TEST_F(HeadphoneFirTest, CtcRepeatedAngleKeepsHistoryAndOthersBypass) {
    FirRig rig(59);
    rig.fir->SetCTCAngle(20);
    auto x = Noise(2, 2 * N, 61);
    // Splits the two blocks so the second half can be run after setting the angle again.
    std::vector<float> firstL(x[0].begin(), x[0].begin() + N), firstR(x[1].begin(), x[1].begin() + N);
    std::vector<float> secondL(x[0].begin() + N, x[0].end()), secondR(x[1].begin() + N, x[1].end());
    auto whole = RunCtc(rig.fir, x[0], x[1]);
    // Setting 0 and then 20 rebuilds the filter, so the split run starts from the same silence as
    // the whole run.
    rig.fir->SetCTCAngle(0);
    rig.fir->SetCTCAngle(20);
    RunCtc(rig.fir, firstL, firstR);
    rig.fir->SetCTCAngle(20);  // unchanged: the history continues
    auto second = RunCtc(rig.fir, secondL, secondR);
    // Exact equality: setting an angle that is already active must not touch the filter state.
    for (size_t n = 0; n < static_cast<size_t>(N); ++n) EXPECT_EQ(second[0][n], whole[0][n + N]);

    // 7 is no angle of a pair: bypass, 7 in force; 0 afterwards rebuilds
    // and starts the bypass from silence.
    rig.fir->SetCTCAngle(7);
    EXPECT_EQ(rig.fir->ActiveCtcAngle(), 7);
    EXPECT_FALSE(rig.fir->CtcFiltering());
    std::vector<float> imp(N, 0.0f), none(N, 0.0f);
    imp[400] = 1.0f;
    RunCtc(rig.fir, imp, none);
    rig.fir->SetCTCAngle(0);
    EXPECT_EQ(rig.fir->ActiveCtcAngle(), 0);
    auto after = RunCtc(rig.fir, none, none);
    for (float v : after[0]) EXPECT_EQ(v, 0.0f);
}

// While the filter cannot be created, the angle is still recorded as 20 but the stage stays in
// bypass. The impulse at frame 3 then comes out at 3 + 255 = 258, unchanged in size.
TEST_F(HeadphoneFirTest, CtcFilterCreateFailureBypasses) {
    FirRig rig(67);
    sim::PoolFailTag(SP_POOL_TAG);
    rig.fir->SetCTCAngle(20);
    sim::PoolClearFailures();
    EXPECT_EQ(rig.fir->ActiveCtcAngle(), 20);
    EXPECT_FALSE(rig.fir->CtcFiltering());
    std::vector<float> l(N, 0.0f), r(N, 0.0f);
    l[3] = 1.0f;
    auto out = RunCtc(rig.fir, l, r);
    EXPECT_EQ(out[0][258], 1.0f);
}

}  // namespace
}  // namespace zvktest
