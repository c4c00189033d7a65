// Bound nodes' cached values read back on one thread (the status thread)
// while another sets and gets them (property requests), and a clock's
// rate set by a stream while a request reads it: every value read is one
// that was written. LABEL tsan runs it under ThreadSanitizer, where
// a cached value touched without its guard is reported.
#include <atomic>

#include "sim/executor.h"
#include "tests/support/kernel_test.h"
#include "topology/level_nodes.h"
#include "topology/switch_nodes.h"
#include "topology/value_units.h"

namespace uactest {
namespace {

constexpr ULONG kChannels = 2;
constexpr LONG kLevels[] = {-0x100000, -0x80000};  // the two levels either side writes

// A device whose switches and levels another thread may read and write at
// any time: each value is an atomic word. Every GetBool / GetLevel flips
// the value, so each read-back finds a change to keep.
class SharedControls : public IBoolControl, public ILevelControl, public CUacUnitBase {
public:
    SharedControls() : CUacUnitBase(NULL, 7, UNIT_KIND_MUTE) {}
    DECLARE_FORWARDING_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IBoolControl)) return ReturnInterface(static_cast<IBoolControl*>(this), out);
        if (IsEqualGUID(iid, IID_ILevelControl)) return ReturnInterface(static_cast<ILevelControl*>(this), out);
        return CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS GetBool(ULONG, ULONG channel, UCHAR* value) override {
        *value = (UCHAR)(m_Bools[channel].fetch_xor(1) ^ 1);
        return STATUS_SUCCESS;
    }
    NTSTATUS SetBool(ULONG, ULONG channel, UCHAR value) override {
        m_Bools[channel] = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetBoolChannelCount(ULONG, ULONG* count) override {
        *count = kChannels;
        return STATUS_SUCCESS;
    }
    NTSTATUS CreateNodes(IAudioHal*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetLevel(ULONG, ULONG channel, LONG* level) override {
        *level = kLevels[m_LevelIndex[channel].fetch_xor(1) ^ 1];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetLevel(ULONG, ULONG channel, LONG level) override {
        m_LevelIndex[channel] = level == kLevels[1] ? 1 : 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetLevelRange(ULONG, LONG* maximum, LONG* minimum, LONG* step) override {
        *maximum = 0;
        *minimum = -0x7F0000;
        *step = 0x100;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetLevelChannelCount(ULONG, ULONG* count) override {
        *count = kChannels;
        return STATUS_SUCCESS;
    }

private:
    std::atomic<int> m_Bools[kChannels] = {};
    std::atomic<int> m_LevelIndex[kChannels] = {};
};

bool IsWrittenLevel(LONG level) { return level == kLevels[0] || level == kLevels[1]; }

class NodeValueRaceTest : public sim::KernelTest {};

TEST_F(NodeValueRaceTest, ReadBackWhileRequestsSetAndGet) {
    constexpr int kRounds = 300;
    auto* device = new (NonPagedPoolNx, MakePoolTag("FEnt")) SharedControls();
    device->AddRef();
    IUnknown* entity = static_cast<IBoolControl*>(device);
    auto* mute = new (NonPagedPoolNx, MakePoolTag("FMut")) CMuteNode(NULL, 8);
    auto* volume = new (NonPagedPoolNx, MakePoolTag("FVol")) CVolumeNode(NULL, 9);
    auto* bass = new (NonPagedPoolNx, MakePoolTag("FBas")) CBassNode(NULL, 10);
    static_cast<IUacUnit*>(mute)->AddRef();
    static_cast<IUacUnit*>(volume)->AddRef();
    static_cast<IUacUnit*>(bass)->AddRef();
    ASSERT_EQ(mute->InitFromEntity(entity, UAC_CS_MUTE, NULL), STATUS_SUCCESS);
    ASSERT_EQ(volume->InitFromEntity(entity, UAC_CS_VOLUME, NULL), STATUS_SUCCESS);
    ASSERT_EQ(bass->InitFromEntity(entity, UAC_CS_BASS, NULL), STATUS_SUCCESS);
    std::atomic<int> readBacks{0};
    sim::TestThread status("status", [&] {
        for (int i = 0; i < kRounds; ++i) {
            mute->ReadBack();
            volume->ReadBack();
            bass->ReadBack();
            ++readBacks;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const ULONG channel = (ULONG)i % kChannels;
        ASSERT_EQ(mute->SetValue(channel, (BYTE)(i & 1)), STATUS_SUCCESS);
        ASSERT_EQ(volume->SetValue(channel, kLevels[i & 1]), STATUS_SUCCESS);
        ASSERT_EQ(bass->SetValue(channel, kLevels[i & 1]), STATUS_SUCCESS);
        BYTE on = 0xFF;
        LONG level = 1, tone = 1;
        ASSERT_EQ(mute->GetValue(channel, &on), STATUS_SUCCESS);
        ASSERT_EQ(volume->GetValue(channel, &level), STATUS_SUCCESS);
        ASSERT_EQ(bass->GetValue(channel, &tone), STATUS_SUCCESS);
        EXPECT_LE(on, 1) << "round " << i;
        EXPECT_TRUE(IsWrittenLevel(level)) << level << " in round " << i;
        EXPECT_TRUE(IsWrittenLevel(tone)) << tone << " in round " << i;
    }
    status.Join();
    EXPECT_EQ(readBacks.load(), kRounds);
    static_cast<IUacUnit*>(bass)->Release();
    static_cast<IUacUnit*>(volume)->Release();
    static_cast<IUacUnit*>(mute)->Release();
    device->Release();
}

// A stream's open sets the clock's rate while a property request reads it:
// every rate read is one that was set.
TEST_F(NodeValueRaceTest, ClockRateSetWhileItIsRead) {
    constexpr int kRounds = 500;
    constexpr ULONG kRates[] = {44100, 48000};
    auto* clock = new (NonPagedPoolNx, MakePoolTag("FClk")) CClockUnit(NULL, 11);
    static_cast<IUacUnit*>(clock)->AddRef();
    ASSERT_EQ(clock->Init(2, kRates), STATUS_SUCCESS);
    ASSERT_EQ(clock->SetSampleRate(kRates[0]), STATUS_SUCCESS);
    sim::TestThread stream("stream", [&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(clock->SetSampleRate(kRates[i & 1]), STATUS_SUCCESS);
    });
    for (int i = 0; i < kRounds; ++i) {
        ULONG rate = 0;
        ASSERT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
        EXPECT_TRUE(rate == kRates[0] || rate == kRates[1]) << rate << " in round " << i;
    }
    stream.Join();
    static_cast<IUacUnit*>(clock)->Release();
}

}  // namespace
}  // namespace uactest
