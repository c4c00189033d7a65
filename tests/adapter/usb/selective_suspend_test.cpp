// CIdleControl on virtual time: the registry switch, busy and idle devices,
// the full idle cycle (request, callback, D2, an IRP cancels, exactly one
// D0), a refused request, the ways back from D2 (a failed D0 request, an
// idle request completed after its callback, the gate's own D0 request and
// its wait), a D2 the power manager chooses (system sleep, with the hub
// calling back during it), teardown while checks, idle requests and power
// requests are in flight, the gate after shutdown began, and the way back
// after a system sleep and a shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "nt/zw.h"
#include "sim/executor.h"
#include "sim/iomgr.h"
#include "sim/registry.h"
#include "tests/adapter/usb/usb_adapter.h"
#include "tests/support/kernel_test.h"

namespace adaptertest {
namespace {

constexpr LONGLONG kMs = sim::kTicksPerMillisecond;
constexpr LONGLONG kSecond = sim::kTicksPerSecond;

class SuspendTest : public UsbAdapterTest {
protected:
    // One DPC thread whatever the environment says: some tests order
    // callbacks on it.
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    UsbAdapter& Make(bool enabled = true) {
        sim::RegistryReset();  // no device parameters left by an earlier test
        UsbAdapter& a = UsbAdapterTest::Make(simusb::BuildUac1Headset());
        if (enabled) a.port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        return a;
    }
    // Starts the adapter and waits until the first check has put it in D2.
    UsbAdapter& Suspended() {
        UsbAdapter& a = Make();
        EXPECT_EQ(a.Start(), STATUS_SUCCESS);
        // Suspended, and the hub's callback (which asked for D2) has returned.
        EXPECT_TRUE(a.bus().WaitUntil([&] { return a.bus().suspended() && a.bus().IdleCallbackCount() == 1; }, 6000));
        return a;
    }
};

// ------------------------------------------------------------ the switch

struct SwitchCase {
    const char* name;
    void (*write)(simusb::SimUsbPort& port);
    BOOLEAN enabled;
};

void NoValue(simusb::SimUsbPort&) {}
void Zero(simusb::SimUsbPort& p) { p.SetDeviceParameter(u"SelectiveSuspendEnabled", 0); }
void One(simusb::SimUsbPort& p) { p.SetDeviceParameter(u"SelectiveSuspendEnabled", 1); }
void TooLong(simusb::SimUsbPort& p) {
    sim::RegistrySetValue(p.DeviceParametersKey(), u"SelectiveSuspendEnabled", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0});
}
// Under the first hardware ID (with its revision), in the older Enum root.
void OlderRootFirstId(simusb::SimUsbPort& p) {
    const std::u16string key = u"\\Registry\\Machine\\Enum\\" + simusb::UsbHardwareIds(p.device().descriptors())[0] +
                               u"\\" + simusb::kDefaultUsbInstance + u"\\Device Parameters";
    sim::RegistrySetDword(key, u"SelectiveSuspendEnabled", 1);
}

class SuspendSwitchTest : public SuspendTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SuspendSwitchTest, ReadsTheDeviceParameter) {
    UsbAdapter& a = Make(false);
    GetParam().write(a.port());
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    EXPECT_EQ(a.idle().IdleTimerEnabled(), GetParam().enabled);
    sim::Sleep(12 * kSecond);
    EXPECT_EQ(a.bus().IdleRequestCount(), GetParam().enabled ? 1 : 0);
    if (!GetParam().enabled) {
        EXPECT_EQ(a.PowerQueries(), 0) << "a check ran although suspend is off";
        EXPECT_EQ(a.SendDeviceControl(), 0) << "the gate waited";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SuspendSwitchTest,
                         ::testing::Values(SwitchCase{"Absent", NoValue, FALSE}, SwitchCase{"Zero", Zero, FALSE},
                                           SwitchCase{"One", One, TRUE}, SwitchCase{"TooLong", TooLong, FALSE},
                                           SwitchCase{"OlderRootFirstId", OlderRootFirstId, TRUE}),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ behaviour

TEST_F(SuspendTest, BusyStreamKeepsTheDeviceAwake) {
    UsbAdapter& a = Make();
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    a.transport().BusyAddRef();
    sim::Sleep(32 * kSecond);
    EXPECT_EQ(a.bus().IdleRequestCount(), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD2), 0);
    a.transport().BusyRelease();
    EXPECT_TRUE(a.bus().WaitUntil([&] { return a.bus().suspended(); }, 6000));
}

TEST_F(SuspendTest, IdleDeviceSuspendsAndTheNextIrpBringsExactlyOneD0) {
    const LONGLONG started = sim::Now();
    UsbAdapter& a = Suspended();
    EXPECT_EQ(sim::Now() - started, 5 * kSecond) << "the first check comes 5 s after the start";
    EXPECT_EQ(a.power(), PowerDeviceD2);
    EXPECT_EQ(a.port().harness().PdoPowerState(), PowerDeviceD2);
    EXPECT_EQ(a.bus().IdleCallbackCount(), 1);
    EXPECT_TRUE(a.bus().IdleRequestPending());

    EXPECT_LT(a.SendDeviceControl(), 500 * kMs);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1);
    EXPECT_EQ(a.power(), PowerDeviceD0);
    EXPECT_FALSE(a.bus().suspended());
    EXPECT_FALSE(a.bus().IdleRequestPending());
    EXPECT_EQ(a.SendDeviceControl(), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1) << "a second D0 request";
    uint8_t buffer[18];
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(a.transport().SubmitUrbSync(&urb), STATUS_SUCCESS);
    // The completion re-armed the timer: 5 s later the device sleeps again.
    EXPECT_TRUE(a.bus().WaitUntil([&] { return a.bus().suspended(); }, 5100));
    EXPECT_EQ(a.bus().IdleRequestCount(), 2);
}

TEST_F(SuspendTest, RefusedRequestLeavesThePowerStateAndRetries) {
    UsbAdapter& a = Make();
    a.bus().ScriptIdle({simusb::IdleScript::Refuse, STATUS_NOT_SUPPORTED});
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    sim::Sleep(6 * kSecond);
    EXPECT_EQ(a.bus().IdleRequestCount(), 1);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0) + a.PowerIrps(PowerDeviceD2), 0);
    sim::Sleep(5 * kSecond);
    EXPECT_EQ(a.bus().IdleRequestCount(), 2) << "the timer was not re-armed";
}

// While the idle request is out the timer is off: no check asks anything,
// however long the hub takes.
TEST_F(SuspendTest, NoChecksWhileTheIdleRequestIsOut) {
    UsbAdapter& a = Make();
    a.bus().SetIdleDelayMs(3600 * 1000);  // the hub never calls back
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleRequestPending(); }, 6000));
    const int queries = a.PowerQueries();
    sim::Sleep(30 * kSecond);
    EXPECT_EQ(a.PowerQueries(), queries) << "the timer kept checking while the request was out";
    EXPECT_EQ(a.bus().IdleRequestCount(), 1);
    EXPECT_EQ(a.SendDeviceControl(), 0);
}

// A start that fails arms nothing, even with suspend enabled.
TEST_F(SuspendTest, FailedStartArmsNoTimer) {
    sim::RegistryReset();
    simusb::DescriptorSet set = simusb::BuildUac1Headset();
    set.configuration[2] = (uint8_t)(set.configuration[2] + 40);  // wTotalLength past the real bytes
    UsbAdapter& a = UsbAdapterTest::Make(set);
    a.port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    ASSERT_FALSE(NT_SUCCESS(a.Start()));
    EXPECT_TRUE(a.idle().IdleTimerEnabled());
    sim::Sleep(12 * kSecond);
    EXPECT_EQ(a.PowerQueries(), 0) << "a check ran after a failed start";
    EXPECT_EQ(a.bus().IdleRequestCount(), 0);
}

TEST_F(SuspendTest, RequestsOutsideD0AreRefused) {
    UsbAdapter& a = Make();
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    a.OnPowerQuery([] { return PowerDeviceD3; });
    EXPECT_EQ(a.idle().SubmitIdleRequest(), STATUS_POWER_STATE_INVALID);
    a.OnPowerQuery(nullptr);
    EXPECT_EQ(a.bus().IdleRequestCount(), 0);
}

// ------------------------------------------------------------ teardown

// Checks held in the owner's power query until the test releases them, by
// number (1-based, in the order they asked).
class CheckGate {
public:
    explicit CheckGate(UsbAdapter& a) {
        for (auto& e : release_) KeInitializeEvent(&e, NotificationEvent, FALSE);
        KeInitializeEvent(&entered_, SynchronizationEvent, FALSE);
        a.OnPowerQuery([this] {
            const int n = ++calls_;
            KeSetEvent(&entered_, IO_NO_INCREMENT, FALSE);
            if (n <= 2) KeWaitForSingleObject(&release_[n - 1], Executive, KernelMode, FALSE, nullptr);
            return PowerDeviceD3;  // the check then ends without a request
        });
    }
    void WaitEntered(int n) {
        while (calls_.load() < n) KeWaitForSingleObject(&entered_, Executive, KernelMode, FALSE, nullptr);
    }
    void Release(int n) { KeSetEvent(&release_[n - 1], IO_NO_INCREMENT, FALSE); }

private:
    std::atomic<int> calls_{0};
    KEVENT entered_;
    KEVENT release_[2];
};

TEST_F(SuspendTest, ShutdownWaitsForEveryQueuedCheck) {
    UsbAdapter& a = Make();
    CheckGate gate(a);
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    gate.WaitEntered(1);                  // the 5 s check is held
    gate.WaitEntered(2);                  // the 10 s check overlaps it
    gate.Release(2);                      // the later one finishes first
    std::atomic<bool> down{false};
    sim::TestThread shutdown("shutdown", [&] {
        a.idle().Shutdown();
        down = true;
    });
    sim::Sleep(20 * kSecond);
    EXPECT_FALSE(down.load()) << "shutdown returned while a check still ran";
    gate.Release(1);
    shutdown.Join();
    EXPECT_TRUE(down.load());
    const int queries = a.PowerQueries();
    sim::Sleep(20 * kSecond);
    EXPECT_EQ(a.PowerQueries(), queries) << "a check ran after shutdown";
    a.OnPowerQuery(nullptr);
}

TEST_F(SuspendTest, ShutdownCancelsTheIdleRequestAndNothingRearms) {
    UsbAdapter& a = Make();
    a.bus().SetIdleDelayMs(3600 * 1000);  // the hub never calls back
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleRequestPending(); }, 6000));
    a.idle().Shutdown();
    EXPECT_FALSE(a.bus().IdleRequestPending());
    const int queries = a.PowerQueries();
    sim::Sleep(30 * kSecond);
    EXPECT_EQ(a.PowerQueries(), queries) << "the completion re-armed the timer after shutdown";
    EXPECT_EQ(a.bus().IdleRequestCount(), 1);
}

// A timer DPC already queued when Shutdown cancels the timer must have run
// (and found the machinery stopped) before Shutdown returns.
TEST_F(SuspendTest, ShutdownFlushesATimerDpcQueuedBeforeIt) {
    UsbAdapter& a = Make();
    KEVENT busy;
    KeInitializeEvent(&busy, NotificationEvent, FALSE);
    std::atomic<bool> down{false};
    // Occupies the DPC thread at the timer's due time, ahead of its DPC, until
    // Shutdown waits for queued DPCs (or has returned without waiting): the
    // timer's DPC then runs after Shutdown has stopped the machinery. The
    // bound (two minutes of 1 ms host sleeps at least) only keeps a Shutdown
    // that waits for the DPC elsewhere from hanging the test.
    sim::ScheduleAfter(5 * kSecond, [&] {
        KeSetEvent(&busy, IO_NO_INCREMENT, FALSE);
        for (int i = 0; i < 120000 && !down.load(); ++i) {
            if (sim::DescribeThreads().find("waits in KeFlushQueuedDpcs") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    KeWaitForSingleObject(&busy, Executive, KernelMode, FALSE, nullptr);
    a.idle().Shutdown();
    down = true;
    const int queries = a.PowerQueries();
    sim::Sleep(10 * kSecond);
    EXPECT_EQ(queries, 0) << "Shutdown returned before the queued DPC ran";
    EXPECT_EQ(a.PowerQueries(), 0) << "the queued DPC started a check after shutdown";
}

TEST_F(SuspendTest, ShutdownWithoutStartReturns) {
    UsbAdapter& a = Make();
    a.idle().Shutdown();
    EXPECT_EQ(a.PowerQueries(), 0);
}

// ------------------------------------------------------------ power requests

// The completion's D0 request fails; the gate, finding the device still in
// D2 with no idle request out, asks again, and the same request finds the
// device back.
TEST_F(SuspendTest, FailedD0RequestDoesNotHoldEveryIrp) {
    UsbAdapter& a = Suspended();
    sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_LT(a.SendDeviceControl(), 500 * kMs) << "the gate waited out its time-out";
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1);
    EXPECT_EQ(a.power(), PowerDeviceD0);
    EXPECT_FALSE(a.bus().suspended());
    EXPECT_EQ(a.SendDeviceControl(), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1) << "a D0 request in D0";
}

// A close or cleanup that finds the device in D2 leaves it there; the next
// create or device-control request brings it back, also after failures.
TEST_F(SuspendTest, CloseAndCleanupLeaveD2AndTheNextRequestRetries) {
    UsbAdapter& a = Suspended();
    sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(a.SendRequest(IRP_MJ_CLOSE), 0);  // cancels the idle request; its D0 request fails
    EXPECT_FALSE(a.bus().IdleRequestPending());
    EXPECT_EQ(a.SendRequest(IRP_MJ_CLEANUP), 0);
    EXPECT_EQ(a.SendRequest(IRP_MJ_CLOSE), 0);
    EXPECT_EQ(a.power(), PowerDeviceD2) << "close or cleanup woke the device";
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 0);

    sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(a.SendDeviceControl(), 0) << "the gate waited for a D0 request that was never sent";
    EXPECT_EQ(a.power(), PowerDeviceD2);
    EXPECT_LT(a.SendRequest(IRP_MJ_CREATE), 500 * kMs);
    EXPECT_EQ(a.power(), PowerDeviceD0) << "the next create did not retry";
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1);
}

// The hub completes the idle request after its callback (the device is in
// D2 by then): the completion asks for D0 whatever the status, and the
// timer suspends the device again later.
class SuspendCompletionTest : public SuspendTest, public ::testing::WithParamInterface<NTSTATUS> {};

TEST_P(SuspendCompletionTest, CompletionAfterTheCallbackBringsD0) {
    UsbAdapter& a = Make();
    a.bus().ScriptIdle({simusb::IdleScript::CompleteAfterCallback, GetParam()});
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleCallbackCount() == 1; }, 6000));
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.power() == PowerDeviceD0; }, 100));
    EXPECT_EQ(a.PowerIrpHistory(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
    a.SendDeviceControl();
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1) << "a D0 request in D0";
    EXPECT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleCallbackCount() == 2; }, 5100))
        << "the timer was not re-armed";
}

INSTANTIATE_TEST_SUITE_P(Statuses, SuspendCompletionTest,
                         ::testing::Values(STATUS_SUCCESS, STATUS_NOT_SUPPORTED, STATUS_CANCELLED,
                                           STATUS_UNSUCCESSFUL),
                         [](const ::testing::TestParamInfo<NTSTATUS>& info) {
                             switch (info.param) {
                                 case STATUS_SUCCESS: return std::string("Success");
                                 case STATUS_NOT_SUPPORTED: return std::string("NotSupported");
                                 case STATUS_CANCELLED: return std::string("Cancelled");
                                 default: return std::string("Unsuccessful");
                             }
                         });

// A request that arrives while another request's D0 is still on its way
// waits for it, at most 500 ms.
struct PowerUpWaitCase {
    const char* name;
    LONGLONG hold;     // the D0 request's time at the device
    LONGLONG waited;   // the second request's time in the gate
};

void PrintTo(const PowerUpWaitCase& c, std::ostream* os) { *os << c.name; }

class SuspendGateWaitTest : public SuspendTest, public ::testing::WithParamInterface<PowerUpWaitCase> {};

TEST_P(SuspendGateWaitTest, GateWaitsForTheD0RequestInProgress) {
    UsbAdapter& a = Suspended();
    // In D2 with no idle request out: the first request's gate asks for D0.
    sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    a.SendRequest(IRP_MJ_CLOSE);
    ASSERT_EQ(a.power(), PowerDeviceD2);
    a.powerIrps().HoldD0(GetParam().hold);
    sim::TestThread first("first request", [&] { a.SendDeviceControl(); });
    sim::Sleep(100 * kMs);  // the clock moves once the first request waits for its D0
    ASSERT_EQ(a.powerIrps().HeldD0(), 1);
    EXPECT_EQ(a.SendDeviceControl(), GetParam().waited);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 1) << "the second request asked for D0 again";
    first.Join();
    EXPECT_EQ(a.power(), PowerDeviceD0);
}

INSTANTIATE_TEST_SUITE_P(Holds, SuspendGateWaitTest,
                         ::testing::Values(PowerUpWaitCase{"UntilItCompletes", 400 * kMs, 300 * kMs},
                                           PowerUpWaitCase{"AtMost500Ms", 2000 * kMs, 500 * kMs}),
                         [](const ::testing::TestParamInfo<PowerUpWaitCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------ the power manager's D2

// A D2 that the power manager chooses is not selective suspend's, whatever
// came before it: a device woken from selective suspend and then put in D2
// (with or without a system sleep), or a system sleep entered from
// selective suspend's D2. A create and a device-control request leave it
// in D2; the power manager's D0 brings it back, and the device then
// suspends and wakes as before.
struct PowerManagerD2Case {
    const char* name;
    bool wakeFirst;                 // a device-control request wakes the device before
    SYSTEM_POWER_STATE systemState;  // sent before the D2; Unspecified: none
};
void PrintTo(const PowerManagerD2Case& c, std::ostream* os) { *os << c.name; }

class SuspendPowerManagerD2Test : public SuspendTest, public ::testing::WithParamInterface<PowerManagerD2Case> {};

TEST_P(SuspendPowerManagerD2Test, RequestsLeaveTheDeviceToThePowerManager) {
    const PowerManagerD2Case& c = GetParam();
    UsbAdapter& a = Suspended();
    if (c.wakeFirst) {
        a.SendDeviceControl();
        ASSERT_EQ(a.power(), PowerDeviceD0);
    }
    sim::PnpHarness& pnp = a.port().harness();
    if (c.systemState != PowerSystemUnspecified) {
        ASSERT_EQ(pnp.SetSystemPower(c.systemState), STATUS_SUCCESS);
    }
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    const int d0 = a.PowerIrps(PowerDeviceD0);
    EXPECT_EQ(a.SendRequest(IRP_MJ_CREATE), 0);
    EXPECT_EQ(a.SendDeviceControl(), 0);
    sim::Sleep(12 * kSecond);  // the idle completion and the timer's checks have their turn
    EXPECT_EQ(a.SendRequest(IRP_MJ_CREATE), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), d0) << "the driver asked for D0 in the power manager's D2";
    EXPECT_EQ(a.power(), PowerDeviceD2);

    if (c.systemState != PowerSystemUnspecified) {
        ASSERT_EQ(pnp.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    }
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(a.power(), PowerDeviceD0);
    const int callbacks = a.bus().IdleCallbackCount();
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleCallbackCount() > callbacks && a.bus().suspended(); },
                                  12000))
        << "the device did not suspend again";
    EXPECT_LT(a.SendDeviceControl(), 500 * kMs);
    EXPECT_EQ(a.power(), PowerDeviceD0) << "a request did not wake the device from selective suspend";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendPowerManagerD2Test,
    ::testing::Values(PowerManagerD2Case{"WokenThenDeviceD2Alone", true, PowerSystemUnspecified},
                      PowerManagerD2Case{"WokenThenS3", true, PowerSystemSleeping3},
                      PowerManagerD2Case{"S1FromSuspendD2", false, PowerSystemSleeping1},
                      PowerManagerD2Case{"S3FromSuspendD2", false, PowerSystemSleeping3},
                      PowerManagerD2Case{"S4FromSuspendD2", false, PowerSystemHibernate}),
    [](const ::testing::TestParamInfo<PowerManagerD2Case>& info) { return std::string(info.param.name); });

// The hub calls back while the system sleeps (its idle request went out
// before the sleep): the D2 it asks for is the power manager's, and after
// S0 a callback marks selective suspend's D2 again.
TEST_F(SuspendTest, ACallbackDuringSystemSleepMarksNoSuspend) {
    UsbAdapter& a = Make();
    a.bus().SetIdleDelayMs(2000);
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleRequestPending(); }, 6000));
    ASSERT_EQ(a.bus().IdleCallbackCount(), 0);
    sim::PnpHarness& pnp = a.port().harness();
    ASSERT_EQ(pnp.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleCallbackCount() == 1; }, 3000));
    EXPECT_EQ(a.SendRequest(IRP_MJ_CREATE), 0);  // cancels the idle request
    EXPECT_EQ(a.SendDeviceControl(), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 0) << "the driver asked for D0 during the system sleep";
    EXPECT_EQ(a.power(), PowerDeviceD2);

    ASSERT_EQ(pnp.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleCallbackCount() == 2 && a.bus().suspended(); }, 12000));
    EXPECT_LT(a.SendDeviceControl(), 500 * kMs);
    EXPECT_EQ(a.power(), PowerDeviceD0) << "selective suspend's D2 was not marked after S0";
}

// Once shutdown has begun the gate asks for no D0: a create or
// device-control request that finds the device in selective suspend's D2
// (its idle request gone, the completion's D0 request failed) goes on at
// once and leaves it there.
struct ShutdownGateCase {
    const char* name;
    LONGLONG (*send)(UsbAdapter& a);
};
void PrintTo(const ShutdownGateCase& c, std::ostream* os) { *os << c.name; }
LONGLONG SendCreate(UsbAdapter& a) { return a.SendRequest(IRP_MJ_CREATE); }
LONGLONG SendControl(UsbAdapter& a) { return a.SendDeviceControl(); }

class SuspendShutdownGateTest : public SuspendTest, public ::testing::WithParamInterface<ShutdownGateCase> {};

TEST_P(SuspendShutdownGateTest, RequestAfterShutdownAsksForNoD0) {
    UsbAdapter& a = Suspended();
    sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    a.SendRequest(IRP_MJ_CLOSE);  // cancels the idle request; its completion's D0 request fails
    ASSERT_EQ(a.power(), PowerDeviceD2);
    ASSERT_FALSE(a.bus().IdleRequestPending());
    a.idle().Shutdown();
    a.powerIrps().HoldD0(2000 * kMs);  // a D0 request would keep the request in the gate
    EXPECT_EQ(GetParam().send(a), 0) << "the request waited in the gate";
    EXPECT_EQ(a.powerIrps().HeldD0(), 0) << "the gate asked for D0 after shutdown began";
    EXPECT_EQ(a.power(), PowerDeviceD2);
}

INSTANTIATE_TEST_SUITE_P(Requests, SuspendShutdownGateTest,
                         ::testing::Values(ShutdownGateCase{"Create", SendCreate},
                                           ShutdownGateCase{"DeviceControl", SendControl}),
                         [](const ::testing::TestParamInfo<ShutdownGateCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------ after a system sleep

// After a sleep entered from selective suspend's D2, S0 comes without the
// power manager's D0: the next request that wants the device wakes it,
// with exactly one D0 request, whether the idle request is still out (its
// completion asks) or a request during the sleep cancelled it (the gate
// asks). A callback that runs during the sleep marks the D2 it makes too.
struct WakeAfterSleepCase {
    const char* name;
    bool callbackDuringSleep;   // the hub calls back while the system sleeps
    bool requestDuringSleep;    // a create during the sleep cancels the idle request
};
void PrintTo(const WakeAfterSleepCase& c, std::ostream* os) { *os << c.name; }

class SuspendWakeAfterSleepTest : public SuspendTest, public ::testing::WithParamInterface<WakeAfterSleepCase> {};

TEST_P(SuspendWakeAfterSleepTest, S0WithoutThePowerManagersD0WakesOnTheNextRequest) {
    const WakeAfterSleepCase& c = GetParam();
    sim::PnpHarness* pnp = nullptr;
    UsbAdapter* a = nullptr;
    if (c.callbackDuringSleep) {
        a = &Make();
        a->bus().SetIdleDelayMs(2000);
        ASSERT_EQ(a->Start(), STATUS_SUCCESS);
        ASSERT_TRUE(a->bus().WaitUntil([&] { return a->bus().IdleRequestPending(); }, 6000));
        pnp = &a->port().harness();
        ASSERT_EQ(pnp->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_TRUE(a->bus().WaitUntil([&] { return a->bus().IdleCallbackCount() == 1; }, 3000));
    } else {
        a = &Suspended();
        pnp = &a->port().harness();
        ASSERT_EQ(pnp->SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(pnp->SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);  // the state it is in
    }
    ASSERT_EQ(a->power(), PowerDeviceD2);
    if (c.requestDuringSleep) {
        EXPECT_EQ(a->SendRequest(IRP_MJ_CREATE), 0);
        EXPECT_FALSE(a->bus().IdleRequestPending());
    }
    sim::Sleep(12 * kSecond);
    EXPECT_EQ(a->PowerIrps(PowerDeviceD0), 0) << "the driver asked for D0 during the system sleep";

    ASSERT_EQ(pnp->SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_LT(a->SendDeviceControl(), 500 * kMs);
    EXPECT_EQ(a->power(), PowerDeviceD0) << "the device stayed in D2 after S0";
    EXPECT_FALSE(a->bus().suspended());
    EXPECT_EQ(a->SendDeviceControl(), 0);
    EXPECT_EQ(a->PowerIrps(PowerDeviceD0), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendWakeAfterSleepTest,
                         ::testing::Values(WakeAfterSleepCase{"IdleRequestStillOut", false, false},
                                           WakeAfterSleepCase{"CancelledDuringTheSleep", false, true},
                                           WakeAfterSleepCase{"CallbackDuringTheSleep", true, false},
                                           WakeAfterSleepCase{"CallbackAndCancelDuringTheSleep", true, true}),
                         [](const ::testing::TestParamInfo<WakeAfterSleepCase>& info) {
                             return std::string(info.param.name);
                         });

// A shutdown (S5) is a system sleep to selective suspend: entered from its
// D2, a create and a device-control request, and the completion of the
// idle request they cancel, ask for no D0.
TEST_F(SuspendTest, ShutdownFromSuspendD2AsksForNoD0) {
    UsbAdapter& a = Suspended();
    sim::PnpHarness& pnp = a.port().harness();
    ASSERT_EQ(pnp.SetSystemPower(PowerSystemShutdown, PowerActionShutdown), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(a.SendRequest(IRP_MJ_CREATE), 0);
    EXPECT_EQ(a.SendDeviceControl(), 0);
    sim::Sleep(12 * kSecond);
    EXPECT_EQ(a.SendDeviceControl(), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 0) << "the driver asked for D0 during the shutdown";
    EXPECT_EQ(a.power(), PowerDeviceD2);
}

// The mark ends with any real change of the device state: selective
// suspend's D2, then the power manager's D1 or D3 and its D2 (no D0
// between) is the power manager's, and a device-control request leaves it.
class SuspendMarkEndsTest : public SuspendTest, public ::testing::WithParamInterface<DEVICE_POWER_STATE> {};

TEST_P(SuspendMarkEndsTest, ThePowerManagersD2AfterAnotherStateIsNotSuspends) {
    UsbAdapter& a = Suspended();
    sim::PnpHarness& pnp = a.port().harness();
    ASSERT_EQ(pnp.SetDevicePower(GetParam()), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(a.power(), PowerDeviceD2);
    EXPECT_EQ(a.SendDeviceControl(), 0);  // cancels the idle request
    EXPECT_EQ(a.SendRequest(IRP_MJ_CREATE), 0);
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 0) << "the power manager's D2 was taken for selective suspend's";
    EXPECT_EQ(a.power(), PowerDeviceD2);
}

INSTANTIATE_TEST_SUITE_P(States, SuspendMarkEndsTest, ::testing::Values(PowerDeviceD1, PowerDeviceD3),
                         [](const ::testing::TestParamInfo<DEVICE_POWER_STATE>& info) {
                             return info.param == PowerDeviceD1 ? std::string("D1") : std::string("D3");
                         });

TEST_F(SuspendTest, CancelledWhileAwakeRequestsNoD0) {
    UsbAdapter& a = Make();
    a.bus().SetIdleDelayMs(3600 * 1000);
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    ASSERT_TRUE(a.bus().WaitUntil([&] { return a.bus().IdleRequestPending(); }, 6000));
    EXPECT_EQ(a.SendDeviceControl(), 0);
    EXPECT_FALSE(a.bus().IdleRequestPending());
    EXPECT_EQ(a.PowerIrps(PowerDeviceD0), 0);
}

}  // namespace
}  // namespace adaptertest
