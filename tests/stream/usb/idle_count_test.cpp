// The outstanding-transfer count and its idle event, driven through the two
// interleavings that matter, one step at a time: the test holds a
// completion at the moment it sets the idle event (the stand-in's KeSetEvent
// hook) while a submit or a waiter runs on another thread.
//
//   A completion takes the count to 0 and is held just before it sets the
//   event; a submit on another processor takes the count back to 1. Once
//   both are through, the event must be clear: the submit's transfer is out.
//
//   The last completion has set the event and is held before it lets go of
//   the idle lock; a waiter for idle must not return (and free the stream)
//   until it has.
#include <atomic>

#include "sim/hooks.h"
#include "tests/stream/usb/stream_fixture.h"
#include "tests/support/test_threads.h"

namespace streamtest {
namespace {

class IdleProbe : public CUsbCaptureStream {
public:
    using CUsbCaptureStream::CUsbCaptureStream;
    void Started() { TransferStarted(); }
    void Done() { TransferDone(); }
    void Wait() { WaitForIdle(); }
    PRKEVENT IdleEvent() { return &m_IdleEvent; }
    LONG Outstanding() const { return m_nOutstanding; }
};

constexpr std::chrono::milliseconds kBlockedSpan{200};

class IdleCountTest : public UsbStreamTest {
protected:
    IdleProbe* MakeProbe() { return Make<IdleProbe>(kCaptureInterface, 1, CaptureFormats()); }

    // Holds the thread that sets the probe's idle event at `point`, once.
    void HoldIdleSet(IdleProbe* probe, sim::EventSetPoint point) {
        sim::SetEventSetHook([this, event = probe->IdleEvent(), point](PRKEVENT set, sim::EventSetPoint at) {
            if (set == event && at == point && !held_.exchange(true)) gate_.Pass();
        });
    }

    void TearDown() override {
        sim::SetEventSetHook(nullptr);
        gate_.Open();
        UsbStreamTest::TearDown();
    }

    sim::Gate gate_;
    std::atomic<bool> held_{false};
};

// Completion at DISPATCH_LEVEL, as the bus calls it.
void CompleteAtDispatch(IdleProbe* probe) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    probe->Done();
    KeLowerIrql(old);
}

TEST_F(IdleCountTest, SubmitBetweenTheLastCompletionAndItsEvent) {
    IdleProbe* probe = MakeProbe();
    probe->Started();
    HoldIdleSet(probe, sim::EventSetPoint::Before);
    sim::TestThread completion("completion", [&] { CompleteAtDispatch(probe); });
    gate_.WaitReached();
    std::atomic<bool> submitted{false};
    sim::TestThread submit("submit", [&] {
        probe->Started();
        submitted = true;
    });
    // The submit may wait for the completion (it must not set the event
    // over the new transfer); either way the completion goes on now.
    sim::RaisedWithin(submitted, kBlockedSpan);
    gate_.Open();
    completion.Join();
    submit.Join();
    EXPECT_EQ(probe->Outstanding(), 1);
    EXPECT_EQ(KeReadStateEvent(probe->IdleEvent()), 0) << "the idle event is set while a transfer is out";
    probe->Done();
}

TEST_F(IdleCountTest, WaiterGoesOnOnlyAfterTheLastCompletionLetGo) {
    IdleProbe* probe = MakeProbe();
    probe->Started();
    HoldIdleSet(probe, sim::EventSetPoint::After);
    sim::TestThread completion("completion", [&] { CompleteAtDispatch(probe); });
    gate_.WaitReached();
    std::atomic<bool> idle{false};
    sim::TestThread waiter("waiter", [&] {
        probe->Wait();
        idle = true;
    });
    const bool returnedWhileHeld = sim::RaisedWithin(idle, kBlockedSpan);
    gate_.Open();
    completion.Join();
    waiter.Join();
    EXPECT_FALSE(returnedWhileHeld) << "WaitForIdle returned while the last completion still held the idle lock";
    EXPECT_EQ(probe->Outstanding(), 0);
}

}  // namespace
}  // namespace streamtest
