// The UAC 2.0 model's life on class 2.0 devices: Start with and without
// the interrupt and bulk pipes, what each interrupt message causes, every
// way the interrupt thread ends and Stop returning after each, power
// changes, and the subdevice numbering and delay of an output-type change.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "adapter/model/uac2_hal.h"
#include "interfaces/settings.h"
#include "interfaces/usb_audio_device.h"
#include "sim/executor.h"
#include "sim/pool.h"
#include "tests/adapter/uac1/model_fixture.h"
#include "tests/adapter/uac2/uac2_devices.h"
#include "topology/terminal_units.h"
#include "topology/uac_entity.h"

namespace uac2test {
namespace {

using uac1fakes::StreamLog;
using uac1fakes::Streams;
using Log = std::vector<std::string>;

constexpr ULONG kThreadTag = MakePoolTag("Thre");

class Uac2ModelTest : public uac1test::ModelTest {
protected:
    // The registration is dropped before ModelTest::TearDown runs, so Heard is off the callback
    // object before the base fixture's teardown. Nulling the pointer keeps a second pass from
    // unregistering it twice.
    void TearDown() override {
        if (m_Registration != nullptr) ExUnregisterCallback(m_Registration);
        m_Registration = nullptr;
        ModelTest::TearDown();
    }
    // Plugs a class 2.0 device, brings the adapter up and registers Heard on the model's callback
    // object with this fixture as its context. An ASSERT here only leaves the helper, so a test
    // that calls it goes on even when a step fails.
    void Prepare(const DeviceOptions& options = DeviceOptions()) {
        Plug(Uac2Device(options));
        ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
        ASSERT_NE(Model2(), nullptr);
        PVOID object = nullptr;
        ASSERT_EQ(Model()->GetCallbackObject(&object), STATUS_SUCCESS);
        m_Registration = ExRegisterCallback(static_cast<PCALLBACK_OBJECT>(object), Heard, this);
    }
    // dynamic_cast yields nullptr when the model is not a CUac2Hal; Prepare asserts against that
    // before any test uses the class 2.0 getters.
    CUac2Hal* Model2() { return dynamic_cast<CUac2Hal*>(Model()); }
    // Returns only once the model's thread has exactly one interrupt read out (and one bulk read
    // when bulk is set), i.e. it is waiting on the device. Forget then clears the logs, so later
    // checks see only what follows the start.
    void StartAndSettle(bool bulk = false) {
        ASSERT_EQ(Adapter()->Start(), STATUS_SUCCESS);
        ASSERT_TRUE(Bus().WaitUntil([&] {
            return Bus().PendingTransfers(kInterruptEndpoint) == 1 &&
                   (!bulk || Bus().PendingTransfers(kBulkEndpoint) == 1);
        }));
        sim::Settle();
        Forget();
    }
    // m_Heard is cleared under m_Lock because Heard may push to it from the model's thread at the
    // same time.
    void Forget() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Heard.clear();
        StreamLog().clear();
        Device().ClearRequestLog();
    }
    // Counts transfer URBs first, then waits for a new one plus exactly one pending read. For
    // example, with 5 URBs before, the message completes the pending read and the thread
    // resubmits: 6 URBs, 1 pending. The message has then been handled and the read put back, so
    // HeardIds is complete once Settle returns.
    void Inject(const Bytes& message) {
        const ULONG transfers = Bus().UrbCount(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        Device().QueueInMessage(kInterruptEndpoint, message);
        ASSERT_TRUE(Bus().WaitUntil([&] {
            return Bus().UrbCount(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) > transfers &&
                   Bus().PendingTransfers(kInterruptEndpoint) == 1;
        }));
        sim::Settle();
    }
    // Returns a copy taken under the lock, so callers compare a snapshot and not a vector Heard
    // may still be growing.
    std::vector<ULONG> HeardIds() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Heard;
    }
    // Finds the first node of the given kind on the entity and returns its Id. It returns ~0u when
    // the entity is not found or has no node of that kind.
    ULONG NodeOfKind(UCHAR entityId, ULONG kind) {
        CUacEntity* entity = nullptr;
        ULONG count = 0;
        if (!NT_SUCCESS(Model()->FindEntityById(entityId, &entity))) return ~0u;
        entity->GetNodeCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            IUacUnit* node = nullptr;
            if (NT_SUCCESS(entity->GetNode(i, &node)) && node->GetKind() == kind) return node->GetId();
        }
        return ~0u;
    }
    // argument1 carries the AUDIOHAL_NOTIFICATION; only its Id is kept. This runs on whichever
    // thread notifies, hence the lock.
    static VOID Heard(PVOID context, PVOID argument1, PVOID) {
        auto* self = static_cast<Uac2ModelTest*>(context);
        const auto* n = static_cast<const AUDIOHAL_NOTIFICATION*>(argument1);
        std::lock_guard<std::mutex> hold(self->m_Lock);
        self->m_Heard.push_back(n->Id);
    }

    PVOID m_Registration = nullptr;
    std::mutex m_Lock;
    std::vector<ULONG> m_Heard;
};

// ---- start and stop -----------------------------------------------------------------------

TEST_F(Uac2ModelTest, WithoutAnInterruptPipeNoThreadRuns) {
    DeviceOptions o;
    o.interruptPipe = false;
    // Without an interrupt pipe no thread starts, so no bulk read is submitted either.
    o.bulkPipe = true;  // a bulk pipe alone is not followed
    Prepare(o);
    EXPECT_EQ(Adapter()->Start(), STATUS_SUCCESS);
    sim::Settle();
    EXPECT_EQ(Model2()->GetStatusPipeIndex(), UAC_NO_STATUS_PIPE);
    EXPECT_EQ(Bus().PendingTransfers(kBulkEndpoint), 0u);
    // The simulated clock is read around Stop: if it has not moved, Stop waited on no thread or
    // transfer.
    const LONGLONG before = sim::Now();
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(sim::Now(), before);
}

TEST_F(Uac2ModelTest, InterruptPipeAloneIsFollowed) {
    Prepare();
    StartAndSettle();
    EXPECT_EQ(Model2()->GetBulkPipeIndex(), UAC_NO_STATUS_PIPE);
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    // After Stop nothing is pending on the interrupt endpoint, and the status pipe index is back
    // to UAC_NO_STATUS_PIPE.
    EXPECT_EQ(Bus().PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_EQ(Model2()->GetStatusPipeIndex(), UAC_NO_STATUS_PIPE);
}

TEST_F(Uac2ModelTest, StopWithBothTransfersPendingCancelsBoth) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    StartAndSettle(true);
    EXPECT_NE(Model2()->GetBulkPipeIndex(), UAC_NO_STATUS_PIPE);
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Bus().PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_EQ(Bus().PendingTransfers(kBulkEndpoint), 0u);
    EXPECT_EQ(Model2()->GetBulkPipeIndex(), UAC_NO_STATUS_PIPE);
    // Started again, both are followed again.
    StartAndSettle(true);
}

TEST_F(Uac2ModelTest, BulkDataIsReadAndIgnored) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    StartAndSettle(true);
    // Queues 100 bytes on the bulk pipe and waits until the device has handed them over. One bulk
    // read pending afterwards shows the read was resubmitted; no notification and no control
    // request show the data had no effect.
    Device().QueueInMessage(kBulkEndpoint, Bytes(100, 0x5A));
    ASSERT_TRUE(Bus().WaitUntil([&] { return Device().PendingInMessages(kBulkEndpoint) == 0; }));
    sim::Settle();
    EXPECT_EQ(Bus().PendingTransfers(kBulkEndpoint), 1u);
    EXPECT_TRUE(HeardIds().empty());
    EXPECT_TRUE(Device().RequestLog().empty());
}

// ---- messages -----------------------------------------------------------------------------

struct MessageCase {
    const char* name;
    Bytes message;
    // Zero in notifiedEntity means the message must cause no notification at all.
    UCHAR notifiedEntity;  // its node of notifiedKind is heard (0: nothing heard)
    ULONG notifiedKind;
    // The StreamLog entries the message must produce, in order; empty means no subdevice was
    // touched.
    Log subdevices;
};
// Prints only the case name, so gtest output names the failing row and not its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Uac2MessageTest : public Uac2ModelTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Uac2MessageTest, MessageReachesTheEntityItNames) {
    const MessageCase& c = GetParam();
    Prepare();
    StartAndSettle();
    Inject(c.message);
    if (c.notifiedEntity != 0) {
        EXPECT_EQ(HeardIds(), (std::vector<ULONG>{NodeOfKind(c.notifiedEntity, c.notifiedKind)}));
    } else {
        EXPECT_TRUE(HeardIds().empty());
    }
    EXPECT_EQ(StreamLog(), c.subdevices);
}

// In ClockFrequency the bytes read as bInfo 0, bAttribute 1, channel 2, selector 1, interface 0,
// entity 10, so entity 10's clock node is heard. Each row after it changes one of these fields and
// then expects silence: bAttribute 2, bInfo 1, interface 1, or a dropped sixth byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Uac2MessageTest,
    ::testing::Values(
        // {bInfo, bAttribute, wValue (channel, selector), wIndex (interface, entity)}
        MessageCase{"ClockFrequency", {0x00, 0x01, 0x02, 0x01, 0x00, 0x0A}, 10, UNIT_KIND_CLOCK, {}},
        MessageCase{"Range", {0x00, 0x02, 0x02, 0x01, 0x00, 0x0A}, 0, 0, {}},
        MessageCase{"FromAnEndpoint", {0x01, 0x01, 0x02, 0x01, 0x00, 0x0A}, 0, 0, {}},
        MessageCase{"OtherInterface", {0x00, 0x01, 0x02, 0x01, 0x01, 0x0A}, 0, 0, {}},
        MessageCase{"FiveBytes", {0x00, 0x01, 0x02, 0x01, 0x00}, 0, 0, {}},
        MessageCase{"FeatureVolume", {0x00, 0x01, 0x01, 0x02, 0x00, 0x02}, 2, UNIT_KIND_VOLUME, {}},
        // A selector the unit has but no node kind stands for.
        MessageCase{"FeatureWithoutANodeKind", {0x00, 0x01, 0x01, 0x0B, 0x00, 0x02}, 0, 0, {}},
        MessageCase{"NoSuchEntity", {0x00, 0x01, 0x01, 0x02, 0x00, 0x33}, 0, 0, {}},
        MessageCase{"TerminalConnector", {0x00, 0x01, 0x00, 0x02, 0x00, 0x04}, 0, 0, {"install:1", "install:2"}},
        MessageCase{"TerminalOtherSelector", {0x00, 0x01, 0x00, 0x01, 0x00, 0x04}, 0, 0, {}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// A full message is handled first; a 3-byte transfer after it must be dropped, not completed from
// the bytes left in the buffer by the earlier message.
TEST_F(Uac2ModelTest, ShortTransferNeverReusesTheLastMessage) {
    Prepare();
    StartAndSettle();
    Inject({0x00, 0x01, 0x01, 0x02, 0x00, 0x02});
    ASSERT_EQ(HeardIds().size(), 1u);
    Forget();
    Inject({0x00, 0x01, 0x01});
    EXPECT_TRUE(HeardIds().empty());
}

// ---- how the thread ends ------------------------------------------------------------------

TEST_F(Uac2ModelTest, ThreadCreationFailureLeavesNothingToWaitFor) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    // Allocations with kThreadTag fail only until the failures are cleared right after Start, so
    // Stop and teardown allocate normally.
    sim::PoolFailTag(kThreadTag);
    EXPECT_EQ(Adapter()->Start(), STATUS_INSUFFICIENT_RESOURCES);
    sim::PoolClearFailures();
    EXPECT_EQ(Model2()->GetStatusPipeIndex(), UAC_NO_STATUS_PIPE);
    EXPECT_EQ(Model2()->GetBulkPipeIndex(), UAC_NO_STATUS_PIPE);
    const LONGLONG before = sim::Now();
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    // An unchanged clock shows that Stop found no thread or transfer to wait for after the failed
    // Start.
    EXPECT_EQ(sim::Now(), before);
}

TEST_F(Uac2ModelTest, ThreadWithoutItsResourcesEndsAndStopReturns) {
    Prepare();
    // Start still succeeds while UAC2_MODEL_TAG allocations fail; the thread then ends without
    // submitting a read, and Stop must still return.
    sim::PoolFailTag(UAC2_MODEL_TAG);
    EXPECT_EQ(Adapter()->Start(), STATUS_SUCCESS);
    sim::Settle();
    sim::PoolClearFailures();
    EXPECT_EQ(Bus().PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
}

// The bulk transfer is out when the interrupt transfer fails: it is
// cancelled before the thread ends, and Stop returns at once.
TEST_F(Uac2ModelTest, FailedInterruptTransferCancelsThePendingBulkTransfer) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    simusb::BusFaultRule rule;
    rule.endpoint = kInterruptEndpoint;
    rule.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // With skip at 1 the first interrupt read is submitted normally and the one after the injected
    // message fails.
    rule.skip = 1;  // the first goes out; the resubmission fails
    Bus().AddFaultRule(rule);
    StartAndSettle(true);
    Device().QueueInMessage(kInterruptEndpoint, {0x00, 0x01, 0x01, 0x02, 0x00, 0x02});
    // Both endpoints drain: the failing interrupt resubmission ends the thread, and the bulk read
    // was cancelled before it ended.
    ASSERT_TRUE(Bus().WaitUntil([&] {
        return Bus().PendingTransfers(kInterruptEndpoint) == 0 && Bus().PendingTransfers(kBulkEndpoint) == 0;
    }));
    sim::Settle();
    const LONGLONG before = sim::Now();
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(sim::Now(), before);
}

TEST_F(Uac2ModelTest, FailedFirstInterruptSubmissionCancelsTheBulkTransfer) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    simusb::BusFaultRule rule;
    rule.endpoint = kInterruptEndpoint;
    rule.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    Bus().AddFaultRule(rule);
    EXPECT_EQ(Adapter()->Start(), STATUS_SUCCESS);
    sim::Settle();
    // The first interrupt submission fails at once, so no bulk read is left out.
    EXPECT_EQ(Bus().PendingTransfers(kBulkEndpoint), 0u);
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    // Started again (the pipe works now), the thread follows both pipes.
    Bus().ClearFaultRules();
    StartAndSettle(true);
}

TEST_F(Uac2ModelTest, PowerDownStopsThePipesAndPowerUpFollowsThemAgain) {
    Prepare();
    StartAndSettle();
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    Model()->PowerChangeState(d3);
    // D3 is checked right after the call: the interrupt read is cancelled before PowerChangeState
    // returns. D0 resubmits asynchronously, hence the WaitUntil.
    EXPECT_EQ(Bus().PendingTransfers(kInterruptEndpoint), 0u);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    Model()->PowerChangeState(d0);
    ASSERT_TRUE(Bus().WaitUntil([&] { return Bus().PendingTransfers(kInterruptEndpoint) == 1; }));
    sim::Settle();
    Inject({0x00, 0x01, 0x01, 0x02, 0x00, 0x02});
    EXPECT_FALSE(HeardIds().empty());
}

// The adapter stopped the model in D3 (a removal during a power-down): a
// D0 that arrives after it starts no interrupt thread and sends nothing;
// the next Start follows both pipes again.
TEST_F(Uac2ModelTest, D0AfterStopStartsNoThread) {
    DeviceOptions o;
    o.bulkPipe = true;
    Prepare(o);
    StartAndSettle(true);
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    Model()->PowerChangeState(d3);
    EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
    Forget();
    // The transfer count before D0; an equal count after Settle proves the D0 sent no URB.
    const ULONG transfers = Bus().UrbCount(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    Model()->PowerChangeState(d0);
    sim::Settle();
    EXPECT_EQ(Model2()->GetStatusPipeIndex(), UAC_NO_STATUS_PIPE);
    EXPECT_EQ(Bus().UrbCount(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), transfers);
    EXPECT_EQ(Bus().PendingTransfers(kInterruptEndpoint), 0u);
    EXPECT_EQ(Bus().PendingTransfers(kBulkEndpoint), 0u);
    EXPECT_TRUE(Device().RequestLog().empty());
    EXPECT_TRUE(StreamLog().empty());
    StartAndSettle(true);
}

// ---- output-type changes --------------------------------------------------------------------

class Uac2OutputTypeTest : public Uac2ModelTest {
protected:
    // Gives terminal 3 two terminal types with the same jacks for each, then takes its terminal
    // type unit as m_Selector. StreamLog is cleared so entries from the start are not counted.
    void PrepareTyped(UCHAR extraRenderPaths) {
        DeviceOptions o;
        o.typedOutput = true;
        o.extraRenderPaths = extraRenderPaths;
        Plug(Uac2Device(o));
        Device().model().SetTerminalTypes(3, {0x0302, 0x0301});
        Device().model().SetJacksForType(3, 0x0302, {{0x3, 0x00011000}});
        Device().model().SetJacksForType(3, 0x0301, {{0x3, 0x00011000}});
        ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
        m_Selector = TerminalTypeOf(3);
        ASSERT_NE(m_Selector, nullptr);
        StreamLog().clear();
    }
    ITerminalTypeUnit* m_Selector = nullptr;
};

TEST_F(Uac2OutputTypeTest, NumberIsTheSmallestNoOtherEngineOfTheTypeHolds) {
    // Engines: 0 render (interface 1), 1 capture, 2 and 3 render speakers.
    PrepareTyped(2);
    ASSERT_EQ(Engine(2)->SetName(u"SPKOut01"), STATUS_SUCCESS);
    ASSERT_EQ(Engine(3)->SetName(u"SPKOut00"), STATUS_SUCCESS);
    // Engines 2 and 3 hold 01 and 00, so 02 is the smallest number free.
    Context()->RenderNameCounter[ENDPOINT_SPK] = 2;
    StreamLog().clear();
    ASSERT_EQ(m_Selector->SelectType(ENDPOINT_SPK), STATUS_SUCCESS);
    EXPECT_EQ(StreamLog(), (Log{"remove:1", "name:1:SPKOut02", "install:1"}));
}

TEST_F(Uac2OutputTypeTest, FreedNumberIsTakenAgain) {
    PrepareTyped(2);
    ASSERT_EQ(Engine(2)->SetName(u"SPKOut02"), STATUS_SUCCESS);
    ASSERT_EQ(Engine(3)->SetName(u"SPKOut00"), STATUS_SUCCESS);
    // The counter is 3, yet 01 is chosen: the number comes from the names engines hold, not from
    // RenderNameCounter.
    Context()->RenderNameCounter[ENDPOINT_SPK] = 3;
    StreamLog().clear();
    ASSERT_EQ(m_Selector->SelectType(ENDPOINT_SPK), STATUS_SUCCESS);
    EXPECT_EQ(StreamLog(), (Log{"remove:1", "name:1:SPKOut01", "install:1"}));
}

TEST_F(Uac2OutputTypeTest, OnlyEngineOfItsTypeTakesZero) {
    PrepareTyped(0);
    // A counter of 4 with no other speaker engine still gives 00.
    Context()->RenderNameCounter[ENDPOINT_SPK] = 4;
    ASSERT_EQ(m_Selector->SelectType(ENDPOINT_SPK), STATUS_SUCCESS);
    EXPECT_EQ(StreamLog(), (Log{"remove:1", "name:1:SPKOut00", "install:1"}));
}

TEST_F(Uac2OutputTypeTest, TypePastTheNameTableIsRefusedBeforeRemoval) {
    PrepareTyped(0);
    // An endpoint type past the name table is refused before anything is removed, so StreamLog
    // stays empty.
    Streams().endpointType = ENDPOINT_TYPE_COUNT;
    EXPECT_EQ(m_Selector->SelectType(ENDPOINT_SPK), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(StreamLog().empty());
}

struct DelayCase {
    const char* name;
    // nullopt writes no UpdateMiniportDelay value, and the expected delay is then 0.
    std::optional<ULONG> delayMs;
    LONGLONG expectedMs;
};
void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class Uac2DelayTest : public Uac2OutputTypeTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Uac2DelayTest, SleepsTheStoredDelayAfterEachReregistration) {
    PrepareTyped(0);
    if (GetParam().delayMs) {
        const ULONG value = *GetParam().delayMs;
        // The delay is written as a 4-byte ULONG binary value; SelectType must then sleep that
        // many milliseconds on the simulated clock.
        ASSERT_EQ(SettingsBinaryValue(Fdo(), SETTINGS_OP_WRITE, const_cast<ULONG*>(&value), sizeof(value),
                                      u"UpdateMiniportDelay"),
                  STATUS_SUCCESS);
    }
    // Dividing the elapsed ticks by 10000 turns 100-ns units into milliseconds: 50 ms is 500000
    // ticks.
    const LONGLONG before = sim::Now();
    ASSERT_EQ(m_Selector->SelectType(ENDPOINT_SPK), STATUS_SUCCESS);
    // sim::Now() counts 100-ns units.
    EXPECT_EQ((sim::Now() - before) / 10000, GetParam().expectedMs);
}

// Huge is 500000 ms, which is 5,000,000,000 ticks, past the 4,294,967,295 a 32-bit count holds;
// the full 500000 ms must still elapse.
INSTANTIATE_TEST_SUITE_P(Table, Uac2DelayTest,
                         ::testing::Values(DelayCase{"Absent", std::nullopt, 0}, DelayCase{"Fifty", 50u, 50},
                                           // Past 429,496 ms the delay no longer fits 32 bits in 100 ns.
                                           DelayCase{"Huge", 500000u, 500000}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac2test
