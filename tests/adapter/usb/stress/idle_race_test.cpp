// Selective suspend under real concurrency (the executor's stress mode:
// two DPC threads, two workers, an accelerated clock): IRPs through the
// gate cancel idle requests while other threads submit them and the bus
// completes them, calls the hub callback and moves the device between D2
// and D0; synchronous URBs come and go meanwhile. Run by the
// thread-sanitizer target; any lost reference, double free or IRP touched
// after its completion shows there or in the end-of-test checks.
//
// How many requests get out, and whether one of them reaches D2 while the
// threads race, is up to the scheduler, so the race checks only what holds
// on every path. The full cycle (a request out, the hub's callback, D2, an
// IRP that cancels the request, its completion bringing the device back to
// D0) is then driven with the racing threads gone, twice, so that the
// second cycle also shows that the first one's completion let a new
// request go out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sim/executor.h"
#include "sim/iomgr.h"
#include "tests/adapter/usb/usb_adapter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/test_threads.h"

namespace adaptertest {
namespace {

class IdleRaceTest : public UsbAdapterTest {
protected:
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = true;
        return options;
    }
};

// Virtual time between two steps of a thread: 0 to 3 ms in a fixed pattern.
void Pause(int i, int salt) { sim::Sleep(((i * 7 + salt) % 4) * sim::kTicksPerMillisecond); }

// Rounds of the race: the tsan program runs thousands, the plain and
// sanitizer suites a few hundred.
#ifndef IDLE_RACE_ROUNDS
#define IDLE_RACE_ROUNDS 400
#endif

// What SubmitIdleRequest may answer while the gate and the URBs race it:
// out, one already out (or being freed), the device asleep, or something
// started between the request's making and its sending.
bool IsRaceAnswer(NTSTATUS status) {
    return status == STATUS_PENDING || status == STATUS_DEVICE_BUSY || status == STATUS_POWER_STATE_INVALID ||
           status == STATUS_UNSUCCESSFUL;
}

// Bound of the cycle's waits on the virtual clock. It only turns a device
// that never sleeps or never wakes into a failure: with nothing else to
// do the clock jumps from one idle check to the next, and while threads
// run it passes at the stress mode's pace (an hour is more than a minute
// of wall time).
constexpr ULONG kCycleWaitMs = 3600 * 1000;

// The first device power IRP of `state` that reached the device after
// position `from` of the history; -1 when none has yet.
int FindPowerIrp(const UsbAdapter& a, DEVICE_POWER_STATE state, int from) {
    const std::vector<DEVICE_POWER_STATE> history = a.PowerIrpHistory();
    for (size_t i = (size_t)from + 1; i < history.size(); ++i)
        if (history[i] == state) return (int)i;
    return -1;
}

// The device's power IRPs so far, its stored state and the bus's view.
std::string Describe(UsbAdapter& a) {
    std::string out = "power IRPs";
    for (DEVICE_POWER_STATE state : a.PowerIrpHistory()) out += " D" + std::to_string(state - PowerDeviceD0);
    out += "; stored D" + std::to_string(a.power() - PowerDeviceD0);
    out += a.bus().suspended() ? ", suspended" : ", awake";
    out += a.bus().IdleRequestPending() ? ", an idle request out" : ", no idle request out";
    return out;
}

// One cycle after the power IRP at `from`: an idle request (the test's or
// the idle timer's, whichever gets out) takes the device to D2, and an IRP
// through the gate cancels it, whose completion brings the device back to
// D0. Returns the position of that D0 in the history (-1 on failure).
int SleepAndWake(UsbAdapter& a, int from) {
    a.idle().SubmitIdleRequest();
    int d2 = -1;
    EXPECT_TRUE(a.bus().WaitUntil([&] { return (d2 = FindPowerIrp(a, PowerDeviceD2, from)) >= 0; }, kCycleWaitMs))
        << "no idle request took the device to D2 (" << Describe(a) << ")";
    if (d2 < 0) return -1;
    a.SendDeviceControl();
    int d0 = -1;
    EXPECT_TRUE(a.bus().WaitUntil([&] { return (d0 = FindPowerIrp(a, PowerDeviceD0, d2)) >= 0; }, kCycleWaitMs))
        << "the cancelled idle request did not bring the device back to D0 (" << Describe(a) << ")";
    return d0;
}

TEST_F(IdleRaceTest, CancelSubmitAndCompletionAgreeOnEveryIdleIrp) {
    constexpr int kRounds = IDLE_RACE_ROUNDS;
    UsbAdapter& a = Make(simusb::BuildUac1Headset());
    a.port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    int submitted = 0;
    {
        // Synchronous URBs move InFlightCount up and down all along.
        sim::LoopingThread urbs("urbs", [&](const std::atomic<bool>& stop) {
            uint8_t buffer[18];
            for (int i = 0; !stop.load(); ++i) {
                URB urb{};
                UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                             USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof(buffer),
                                             nullptr);
                const NTSTATUS status = a.transport().SubmitUrbSync(&urb);
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_NOT_READY) << std::hex << status;
                Pause(i, 3);
            }
        });
        // Each round submits an idle request as the checks would while an
        // IRP passes the gate on the partner thread, started a little later
        // round by round: the IRP cancels the request before, while or after
        // it is sent. Every eighth round sends no IRP, so that a request may
        // stay out long enough for the hub to call back and for D2, which the
        // next round's IRP then meets.
        sim::RacePartner gate("gate");
        for (int n = 0; n < kRounds; ++n) {
            NTSTATUS status = STATUS_SUCCESS;
            gate.Race([&] { status = a.idle().SubmitIdleRequest(); },
                      [&] {
                          if (n % 8 == 7) return;
                          sim::Stagger(n % 64);
                          a.SendDeviceControl();
                      });
            EXPECT_TRUE(IsRaceAnswer(status)) << std::hex << status << " in round " << n;
            if (status == STATUS_PENDING) ++submitted;
            if (n % 2) Pause(n, 1);
        }
    }
    RecordProperty("submitted", submitted);
    EXPECT_GE(a.bus().IdleRequestCount(), submitted) << "a request said to be out never reached the bus";

    // The racing threads are gone; the idle timer still runs. First an IRP
    // wakes the device from wherever the race left it.
    const int start = (int)a.PowerIrpHistory().size() - 1;
    a.SendDeviceControl();
    const int first = SleepAndWake(a, start);
    ASSERT_GE(first, 0);
    ASSERT_GE(SleepAndWake(a, first), 0) << "no idle request went out after the first one completed";

    a.idle().Shutdown();
    EXPECT_FALSE(a.bus().IdleRequestPending()) << "an idle IRP outlived the shutdown";
}

// The device sleeps in D2 with no idle request out (the cancelled request's
// D0 request failed); two device-control requests then race through the
// gate. Whichever asks for D0, the other finds it asked or done, and the
// device is back once both have passed.
TEST_F(IdleRaceTest, RequestsRacingInD2BringTheDeviceBack) {
    constexpr int kRounds = IDLE_RACE_ROUNDS / 40;
    UsbAdapter& a = Make(simusb::BuildUac1Headset());
    a.port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    sim::RacePartner partner("partner");
    int from = -1;
    for (int n = 0; n < kRounds; ++n) {
        int d2 = -1;
        a.idle().SubmitIdleRequest();
        ASSERT_TRUE(a.bus().WaitUntil([&] { return (d2 = FindPowerIrp(a, PowerDeviceD2, from)) >= 0; }, kCycleWaitMs))
            << "round " << n << ": no D2 (" << Describe(a) << ")";
        ASSERT_TRUE(a.bus().WaitUntil([&] { return a.power() == PowerDeviceD2; }, kCycleWaitMs));
        sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
        a.SendRequest(IRP_MJ_CLOSE);  // cancels the request; its D0 request fails
        ASSERT_EQ(a.power(), PowerDeviceD2) << "round " << n;
        partner.Race([&] { a.SendDeviceControl(); },
                     [&] {
                         sim::Stagger(n % 16);
                         a.SendDeviceControl();
                     });
        EXPECT_EQ(a.power(), PowerDeviceD0) << "round " << n << ": " << Describe(a);
        from = d2;
    }
    a.idle().Shutdown();
}

}  // namespace
}  // namespace adaptertest
