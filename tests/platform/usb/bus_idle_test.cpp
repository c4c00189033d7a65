// The simulated bus: idle notification (the hub's side of selective
// suspend) and the suspended PDO.
#include "bus_test_util.h"

namespace bustest {
namespace {

// What the hub's callback saw, and what it does: optionally ask for D2 and
// wait for it, optionally block until the test releases it.
struct CallbackProbe {
    // The PDO the callback asks to put into D2.
    PDEVICE_OBJECT pdo = nullptr;
    // Lets the callback ask the bus whether the idle request is still pending while the callback
    // runs.
    simusb::SimUsbBus* bus = nullptr;
    bool requestD2 = false;
    bool block = false;
    // entered is signalled when the callback starts; release is the event a blocking callback
    // waits on.
    KEVENT entered, release;
    int calls = 0;
    // Starts at HIGH_LEVEL so that a callback that never ran cannot look as if it ran at
    // PASSIVE_LEVEL.
    KIRQL irql = HIGH_LEVEL;
    // Simulated time at which the callback started.
    LONGLONG at = 0;
    bool sawRequestPending = false;

    CallbackProbe() {
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&release, NotificationEvent, FALSE);
    }

    static VOID PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
        // The power completion routine gets its own event as context and signals it, which lets
        // the callback wait for the D2 IRP to finish.
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    static VOID Callback(PVOID context) {
        auto* p = static_cast<CallbackProbe*>(context);
        ++p->calls;
        p->irql = KeGetCurrentIrql();
        p->at = sim::Now();
        p->sawRequestPending = p->bus->IdleRequestPending();  // would deadlock under the bus lock
        // entered is set before any blocking, so the test can tell that the callback started even
        // while it is held.
        KeSetEvent(&p->entered, IO_NO_INCREMENT, FALSE);
        if (p->block) KeWaitForSingleObject(&p->release, Executive, KernelMode, FALSE, nullptr);
        if (p->requestD2) {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            POWER_STATE state;
            state.DeviceState = PowerDeviceD2;
            // The callback waits only when the power IRP pends, so it returns after D2 has been
            // reached.
            if (PoRequestPowerIrp(p->pdo, IRP_MN_SET_POWER, state, PowerDone, &done, nullptr) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
};

class IdleBusTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        probe_.pdo = pdo();
        probe_.bus = &bus();
        // info_ pairs the callback with probe_, which must already hold pdo and bus when the
        // callback runs.
        info_ = {CallbackProbe::Callback, &probe_};
    }
    // An idle notification request carrying info_ (or `info`).
    std::unique_ptr<UsbRequest> IdleRequest(PVOID info = nullptr, ULONG length = sizeof(USB_IDLE_CALLBACK_INFO)) {
        auto r = std::make_unique<UsbRequest>(pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
        // The idle IOCTL takes its callback information through Type3InputBuffer, with its size in
        // InputBufferLength.
        r->Next()->Parameters.DeviceIoControl.Type3InputBuffer = info != nullptr ? info : &info_;
        r->Next()->Parameters.DeviceIoControl.InputBufferLength = length;
        return r;
    }
    bool WaitEntered(ULONG ms) {
        LARGE_INTEGER t;
        // The timeout is negative, so the wait is relative to now.
        t.QuadPart = -(LONGLONG)ms * kMs;
        return KeWaitForSingleObject(&probe_.entered, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }

    CallbackProbe probe_;
    USB_IDLE_CALLBACK_INFO info_{};
};

TEST_F(IdleBusTest, RequestNeedsSixteenBytesOfCallbackInformation) {
    // A request with no callback information at all is rejected at once.
    auto noBuffer = std::make_unique<UsbRequest>(pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
    EXPECT_EQ(noBuffer->Send(), STATUS_INVALID_PARAMETER);
    // Eight bytes are less than the callback information needs, so this request is rejected too.
    auto shortBuffer = IdleRequest(&info_, 8);
    EXPECT_EQ(shortBuffer->Send(), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(bus().IdleRequestPending());
}

TEST_F(IdleBusTest, SecondRequestIsBusyAndCancelCompletesTheFirst) {
    // The 1000 ms delay keeps the callback from running while the test checks the busy case.
    bus().SetIdleDelayMs(1000);
    auto first = IdleRequest(), second = IdleRequest();
    ASSERT_EQ(first->Send(), STATUS_PENDING);
    // The bus accepts one idle request at a time; a second one is refused while the first is
    // pending.
    EXPECT_EQ(second->Send(), STATUS_DEVICE_BUSY);
    first->Cancel();
    ASSERT_TRUE(first->Wait(1));
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    EXPECT_FALSE(bus().IdleRequestPending());
    // Cancelling before the delay has passed means the callback never runs.
    EXPECT_EQ(probe_.calls, 0);
}

TEST_F(IdleBusTest, CallbackRunsAtPassiveLevelOnceTrafficHasBeenQuietForTheDelay) {
    bus().SetIdleDelayMs(50);
    uint8_t buffer[18];
    ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), STATUS_SUCCESS);
    // The quiet period is timed from the last traffic, not from when the idle request arrives.
    const LONGLONG quietFrom = sim::Now();
    sim::Sleep(10 * kMs);
    auto idle = IdleRequest();
    ASSERT_EQ(idle->Send(), STATUS_PENDING);
    ASSERT_TRUE(WaitEntered(1000));
    // The request is sent 10 ms into the quiet period, yet the callback comes 50 ms after
    // quietFrom, not 60 ms.
    EXPECT_EQ(probe_.at - quietFrom, 50 * kMs);
    EXPECT_EQ(probe_.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(probe_.sawRequestPending);
    // IdleCallbackCount is updated after the callback returns, so it is polled instead of read
    // once.
    EXPECT_TRUE(bus().WaitUntil([&] { return bus().IdleCallbackCount() == 1; }, 10));
    EXPECT_FALSE(idle->completed()) << "the request stays pending until cancelled";
    idle->Cancel();
    ASSERT_TRUE(idle->Wait(1));
    EXPECT_EQ(idle->status(), STATUS_CANCELLED);
}

TEST_F(IdleBusTest, PendingIsochronousTrafficHoldsTheCallbackBack) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(SelectInterface(1, 1, &pipes), STATUS_SUCCESS);
    // The storage holds 64 isochronous packets of 192 bytes each, 12288 bytes in all, with packet
    // i starting at offset i * 192.
    UrbBuffer storage(GET_ISO_URB_SIZE(64));
    std::vector<uint8_t> data(64 * 192);
    auto& u = storage.urb()->UrbIsochronousTransfer;
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.Hdr.Length = (USHORT)GET_ISO_URB_SIZE(64);
    u.PipeHandle = pipes[0].PipeHandle;
    u.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    u.TransferBuffer = data.data();
    u.TransferBufferLength = (ULONG)data.size();
    u.NumberOfPackets = 64;
    for (ULONG i = 0; i < 64; ++i) u.IsoPacket[i] = {i * 192, 192, 0};
    UsbRequest iso(pdo(), storage.urb());
    ASSERT_EQ(iso.Send(), STATUS_PENDING);
    auto idle = IdleRequest();
    ASSERT_EQ(idle->Send(), STATUS_PENDING);
    ASSERT_TRUE(iso.Wait(100));
    ASSERT_TRUE(WaitEntered(100));
    // The callback runs no earlier than the isochronous transfer's completion, so pending
    // isochronous traffic delays it.
    EXPECT_GE(probe_.at, iso.completedAt()) << "called back while isochronous traffic was pending";
    idle->Cancel();
    ASSERT_TRUE(idle->Wait(1));
}

TEST_F(IdleBusTest, SuspendedPdoFailsAndCountsUrbsUntilD0) {
    // With requestD2 set, the callback puts the PDO into D2, which suspends the bus.
    probe_.requestD2 = true;
    auto idle = IdleRequest();
    ASSERT_EQ(idle->Send(), STATUS_PENDING);
    // The callback returns once the D2 request has completed.
    ASSERT_TRUE(bus().WaitUntil([&] { return bus().IdleCallbackCount() == 1; }, 100));
    EXPECT_TRUE(bus().suspended());
    EXPECT_EQ(port_->harness().PdoPowerState(), PowerDeviceD2);
    uint8_t buffer[18];
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    // URBs sent while the PDO is suspended fail at once, and each failure is counted.
    EXPECT_EQ(Submit(&urb), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_NOT_ACCESSED);
    EXPECT_EQ(bus().SuspendedFailures(), 1u);
    idle->Cancel();
    ASSERT_TRUE(idle->Wait(1));
    // Cancelling the idle request and then raising the PDO to D0 ends the suspension, so URBs work
    // again.
    EXPECT_EQ(port_->harness().SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(bus().suspended());
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), STATUS_SUCCESS);
}

struct ScriptCase {
    const char* name;
    simusb::IdleScript script;
    int callbacks;
    NTSTATUS status;  // the idle request's completion
};

class IdleScriptTest : public IdleBusTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(IdleScriptTest, CompletesAsScripted) {
    bus().ScriptIdle(GetParam().script);
    auto idle = IdleRequest();
    // The send status is not checked, because a refused request can complete inside the call; Wait
    // covers both cases.
    idle->Send();
    ASSERT_TRUE(idle->Wait(100));
    EXPECT_EQ(idle->status(), GetParam().status);
    EXPECT_EQ(probe_.calls, GetParam().callbacks);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, IdleScriptTest,
    ::testing::Values(
        ScriptCase{"Refused", {simusb::IdleScript::Refuse, STATUS_NOT_SUPPORTED}, 0, STATUS_NOT_SUPPORTED},
        ScriptCase{"CompletedAfterCallback", {simusb::IdleScript::CompleteAfterCallback, STATUS_SUCCESS}, 1,
                   STATUS_SUCCESS},
        ScriptCase{"FailedAfterCallback", {simusb::IdleScript::CompleteAfterCallback, STATUS_UNSUCCESSFUL}, 1,
                   STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST_F(IdleBusTest, CancelDuringTheCallbackCompletesWhenItReturns) {
    probe_.block = true;
    auto idle = IdleRequest();
    ASSERT_EQ(idle->Send(), STATUS_PENDING);
    ASSERT_TRUE(WaitEntered(100));
    idle->Cancel();
    // A cancel that arrives while the callback runs is held until the callback returns.
    EXPECT_FALSE(idle->Wait(50)) << "completed while its callback still ran";
    KeSetEvent(&probe_.release, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(idle->Wait(10));
    EXPECT_EQ(idle->status(), STATUS_CANCELLED);
}

// The work item of a request cancelled before its callback ran runs late,
// while the next request's callback runs: a cancel of that request must
// still wait for its callback to return.
TEST_F(IdleBusTest, StaleWorkItemLeavesTheRunningCallbackAlone) {
    probe_.block = true;
    KEVENT held, release;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // The bus holds the next idle work item: it signals held and waits on release before it runs.
    bus().HoldNextIdleWork(&held, &release);
    auto first = IdleRequest();
    ASSERT_EQ(first->Send(), STATUS_PENDING);
    // The first request's work item is now held, so that request can be cancelled before its
    // callback runs.
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);  // its work item waits
    first->Cancel();
    ASSERT_TRUE(first->Wait(1));
    EXPECT_EQ(first->status(), STATUS_CANCELLED);

    auto second = IdleRequest();
    ASSERT_EQ(second->Send(), STATUS_PENDING);
    ASSERT_TRUE(WaitEntered(100));  // the second request's callback runs and blocks
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    // Releasing the stale work item lets it run while the second callback is blocked; only one
    // callback has run, so the stale item started none.
    sim::Sleep(1 * kMs);  // the stale work item has run and found its request gone
    EXPECT_EQ(probe_.calls, 1);

    second->Cancel();
    // The second request's cancel is still held until its own callback returns, so the stale work
    // item has not completed it.
    EXPECT_FALSE(second->Wait(50)) << "completed while its callback still ran";
    KeSetEvent(&probe_.release, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(second->Wait(10));
    EXPECT_EQ(second->status(), STATUS_CANCELLED);
}

TEST_F(IdleBusTest, UnplugCompletesTheRequest) {
    bus().SetIdleDelayMs(1000);
    auto idle = IdleRequest();
    ASSERT_EQ(idle->Send(), STATUS_PENDING);
    // Unplugging completes the pending idle request at once and its callback never runs.
    bus().Unplug();
    ASSERT_TRUE(idle->Wait(1));
    EXPECT_EQ(idle->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(probe_.calls, 0);
}

}  // namespace
}  // namespace bustest
