// Removal, surprise removal and PnP stop of an adapter whose selective
// suspend has a request in flight: the idle completion's D0 request held at
// the device, the hub callback's D2 request held there, or an idle check
// queued and held in the worker. The test drops its own reference first,
// so that the device context holds the adapter's last one. Each PnP
// request returns success once those requests have ended (not sooner), no
// power request of the driver's own reaches the device after a removal
// began, the adapter is destroyed in the PnP thread, and the kernel scope
// finds nothing left. A stop is followed by a start: the new adapter
// suspends and wakes on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "adapter/driver_entry.h"
#include "sim/executor.h"
#include "sim/registry.h"
#include "sim/send_irp.h"
#include "tests/adapter/usb/usb_adapter.h"
#include "tests/support/kernel_test.h"

namespace adaptertest {
namespace {

constexpr LONGLONG kMs = sim::kTicksPerMillisecond;
constexpr LONGLONG kHold = 2000 * kMs;

enum class Moment { HeldD0, HeldD2, QueuedCheck };
enum class Pnp { Remove, SurpriseThenRemove, StopThenStart };

struct RemovalCase {
    const char* name;
    Pnp pnp;
    Moment moment;
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

// Polls on the virtual clock until `condition` holds, at most `ms`.
template <typename Condition>
bool WaitFor(Condition condition, int ms) {
    for (int i = 0; i < ms; ++i) {
        if (condition()) return true;
        sim::Sleep(kMs);
    }
    return condition();
}

class RemovalTest : public UsbAdapterTest, public ::testing::WithParamInterface<RemovalCase> {
protected:
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    void SetUp() override {
        UsbAdapterTest::SetUp();
        KeInitializeEvent(&releaseCheck_, NotificationEvent, FALSE);
        WatchedAdapter::destroyedIn = &destroyedIn_;
    }
    void TearDown() override {
        WatchedAdapter::destroyedIn = nullptr;
        UsbAdapterTest::TearDown();
    }

    // Starts the adapter and waits until the case's request is in flight.
    void StartAndReachTheMoment(UsbAdapter& a) {
        switch (GetParam().moment) {
            case Moment::HeldD0:
                // The hub completes the idle request after its callback; the
                // completion's D0 request stays at the device.
                a.bus().ScriptIdle({simusb::IdleScript::CompleteAfterCallback, STATUS_SUCCESS});
                a.powerIrps().HoldD0(kHold);
                ASSERT_EQ(a.Start(), STATUS_SUCCESS);
                ASSERT_TRUE(WaitFor([&] { return a.powerIrps().HeldD0() == 1; }, 6000));
                break;
            case Moment::HeldD2:
                a.powerIrps().Hold(PowerDeviceD2, kHold);
                ASSERT_EQ(a.Start(), STATUS_SUCCESS);
                ASSERT_TRUE(WaitFor([&] { return a.powerIrps().Held(PowerDeviceD2) == 1; }, 6000));
                break;
            case Moment::QueuedCheck:
                // The first check waits in the adapter's power query until
                // 2 s later, then finds the machinery stopped.
                a.OnPowerQuery([this] {
                    if (checkHeld_.exchange(true)) return PowerDeviceUnspecified;
                    KeWaitForSingleObject(&releaseCheck_, Executive, KernelMode, FALSE, nullptr);
                    return PowerDeviceUnspecified;
                });
                ASSERT_EQ(a.Start(), STATUS_SUCCESS);
                ASSERT_TRUE(WaitFor([&] { return checkHeld_.load(); }, 6000));
                sim::ScheduleAfter(kHold, [this] { KeSetEvent(&releaseCheck_, IO_NO_INCREMENT, FALSE); });
                break;
        }
    }

    std::atomic<std::thread::id> destroyedIn_{};
    std::atomic<bool> checkHeld_{false};
    KEVENT releaseCheck_;
};

TEST_P(RemovalTest, EndsEveryRequestInFlightAndTheAdapterInThePnpThread) {
    sim::RegistryReset();
    UsbAdapter& a = Make(simusb::BuildUac1Headset());
    a.port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    ASSERT_NO_FATAL_FAILURE(StartAndReachTheMoment(a));
    PowerIrpCounter& irps = a.powerIrps();
    simusb::SimUsbBus& bus = a.bus();
    sim::PnpHarness& pnp = a.port().harness();
    adapter_.reset();  // the device context holds the last reference now

    const size_t before = irps.History().size();
    const LONGLONG began = sim::Now();
    const auto wallBegan = std::chrono::steady_clock::now();
    if (GetParam().pnp == Pnp::StopThenStart) {
        EXPECT_EQ(pnp.StopDevice(), STATUS_SUCCESS);
        EXPECT_EQ(irps.HeldPending(), 0) << "the stop returned before the held request completed";
        EXPECT_FALSE(bus.suspended()) << "the next start would find the device out of D0";
    } else {
        if (GetParam().pnp == Pnp::SurpriseThenRemove) {
            EXPECT_EQ(pnp.SurpriseRemoval(), STATUS_SUCCESS);
            EXPECT_EQ(irps.HeldPending(), 0) << "the surprise removal returned before the held request completed";
        }
        EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
        EXPECT_EQ(irps.HeldPending(), 0) << "the removal returned before the held request completed";
        EXPECT_EQ(irps.History().size(), before) << "a power request of the driver reached the device after the "
                                                    "removal began";
    }
    RecordProperty("pnp_virtual_ms", std::to_string((sim::Now() - began) / kMs));
    RecordProperty("pnp_wall_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - wallBegan)
                                                     .count()));
    EXPECT_EQ(destroyedIn_.load(), std::this_thread::get_id()) << "the adapter was destroyed in another thread";
    EXPECT_FALSE(bus.IdleRequestPending());
    if (GetParam().pnp != Pnp::StopThenStart) return;

    // A new adapter arms its own selective suspend: it suspends, and a
    // request wakes it.
    irps.HoldD0(0);
    irps.Hold(PowerDeviceD2, 0);
    bus.ScriptIdle({simusb::IdleScript::Pend, STATUS_SUCCESS});
    ASSERT_EQ(pnp.StartDevice(), STATUS_SUCCESS);
    auto* adapter = static_cast<CUsbAudioHal*>(LoadPublishedAdapter(Context()));
    ASSERT_NE(adapter, nullptr);
    const int callbacks = bus.IdleCallbackCount();
    ASSERT_TRUE(bus.WaitUntil([&] { return bus.IdleCallbackCount() > callbacks && bus.suspended(); }, 6000));
    sim::SendIrp(pnp.Pdo(), [](PIRP, PIO_STACK_LOCATION sp) {
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = 0x2F0003;
    });
    EXPECT_FALSE(bus.suspended()) << "the new adapter's gate did not wake the device";
    uint8_t buffer[18];
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(adapter->Transport().SubmitUrbSync(&urb), STATUS_SUCCESS);
    const size_t started = irps.History().size();
    EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
    EXPECT_EQ(irps.History().size(), started) << "a power request of the driver reached the device after the "
                                                 "removal began";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalTest,
    ::testing::Values(RemovalCase{"RemoveWhileD0Held", Pnp::Remove, Moment::HeldD0},
                      RemovalCase{"RemoveWhileD2Held", Pnp::Remove, Moment::HeldD2},
                      RemovalCase{"RemoveWhileCheckQueued", Pnp::Remove, Moment::QueuedCheck},
                      RemovalCase{"SurpriseThenRemoveWhileD0Held", Pnp::SurpriseThenRemove, Moment::HeldD0},
                      RemovalCase{"SurpriseThenRemoveWhileD2Held", Pnp::SurpriseThenRemove, Moment::HeldD2},
                      RemovalCase{"SurpriseThenRemoveWhileCheckQueued", Pnp::SurpriseThenRemove,
                                  Moment::QueuedCheck},
                      RemovalCase{"StopThenStartWhileD0Held", Pnp::StopThenStart, Moment::HeldD0},
                      RemovalCase{"StopThenStartWhileD2Held", Pnp::StopThenStart, Moment::HeldD2},
                      RemovalCase{"StopThenStartWhileCheckQueued", Pnp::StopThenStart, Moment::QueuedCheck}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace adaptertest
