// The executor's clock: virtual waits only move the virtual clock, timers
// and scheduled callbacks fire in due order, Settle, deadlock detection and
// the end-of-scope checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nt/ex.h"
#include "nt/ke.h"
#include "nt/ps.h"
#include "sim/executor.h"
#include "tests/support/kernel_test.h"

namespace {

// A negative QuadPart marks a relative interval for the Ke wait and timer calls. With 10,000 ticks
// per millisecond, as ClocksAgree expects, Relative(500 ms) stores -5,000,000.
LARGE_INTEGER Relative(LONGLONG ticks) {
    LARGE_INTEGER t;
    t.QuadPart = -ticks;
    return t;
}

// The fixture supplies the kernel scope that FinishScope ends in the scope tests.
class ExecutorTest : public sim::KernelTest {};

// An hour of waits passes at once: were the waits real, the test would
// outlast its time-out by far.
TEST_F(ExecutorTest, LongVirtualWaitsCostNoWallTime) {
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    LARGE_INTEGER halfSecond = Relative(500 * sim::kTicksPerMillisecond);
    // 7200 waits of 0.5 s each sum to 3600 s, and the virtual clock moves by exactly that sum.
    for (int i = 0; i < 7200; ++i) KeDelayExecutionThread(KernelMode, FALSE, &halfSecond);  // one virtual hour
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 3600 * sim::kTicksPerSecond);
}

TEST_F(ExecutorTest, ClocksAgree) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // The counter runs at 10 MHz and starts at the boot interrupt time. A 3 ms sleep therefore
    // moves it by 3 × 10,000 = 30,000.
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(static_cast<ULONGLONG>(counter.QuadPart), KeQueryInterruptTime());
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(sim::kBootInterruptTime));
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, sim::kBootSystemTime);
    sim::Sleep(3 * sim::kTicksPerMillisecond);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, sim::kBootInterruptTime + 30000);
}

struct TimerCount {
    KTIMER timer;
    KDPC dpc;
    int fired = 0;
    LONGLONG lastAt = 0;
};

void CountTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<TimerCount*>(context);
    ++t->fired;
    t->lastAt = sim::Now();
}

// The timer is due after 5 s and then every 5000 ms, so in 60 s it fires at 5, 10, …, 60 s: 12
// times, the last exactly at 60 s.
TEST_F(ExecutorTest, PeriodicTimerFiresTwelveTimesInAVirtualMinute) {
    TimerCount t;
    KeInitializeTimer(&t.timer);
    KeInitializeDpc(&t.dpc, CountTimerDpc, &t);
    LONGLONG start = sim::Now();
    KeSetTimerEx(&t.timer, Relative(5 * sim::kTicksPerSecond), 5000, &t.dpc);
    sim::Sleep(60 * sim::kTicksPerSecond);
    // Makes sure the DPC queued at the 60 s mark has run before the count is checked.
    KeFlushQueuedDpcs();
    EXPECT_EQ(t.fired, 12);
    EXPECT_EQ(t.lastAt - start, 60 * sim::kTicksPerSecond);
    // A periodic timer is still queued after firing, so cancelling it reports TRUE.
    EXPECT_TRUE(KeCancelTimer(&t.timer));
}

// A positive QuadPart is an absolute system time, and the wait ends exactly at that deadline.
TEST_F(ExecutorTest, AbsoluteDeadlineUsesSystemTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER absolute;
    absolute.QuadPart = now.QuadPart + 2 * sim::kTicksPerSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &absolute);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(after.QuadPart, absolute.QuadPart);
}

TEST_F(ExecutorTest, ScheduledCallbacksRunInDueOrderAtDispatchLevel) {
    std::vector<int> order;
    std::vector<KIRQL> irqls;
    LONGLONG base = sim::Now();
    // Each callback keeps its id by value and the two vectors by reference.
    auto record = [&](int id) {
        return [&, id] {
            order.push_back(id);
            irqls.push_back(KeGetCurrentIrql());
        };
    };
    sim::ScheduleAt(base + 300, record(3));
    sim::ScheduleAt(base + 100, record(1));
    sim::ScheduleAt(base + 300, record(4));  // same time: queue order
    // Cancelled before it is due; a second cancel finds nothing and returns FALSE.
    uint64_t cancelled = sim::ScheduleAt(base + 200, record(99));
    // Relative to the clock, which still reads base, so it is due at base+200, between ids 1 and
    // 3.
    sim::ScheduleAfter(200, record(2));
    EXPECT_TRUE(sim::CancelScheduled(cancelled));
    EXPECT_FALSE(sim::CancelScheduled(cancelled));
    // Sleeping 1000 ticks moves the clock past every due time, so all remaining callbacks run.
    sim::Sleep(1000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    for (KIRQL irql : irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
}

// Settle lets the worker, woken by the event, run until it ends or waits again, while the clock
// stays put.
TEST_F(ExecutorTest, SettleWaitsForOtherThreadsWithoutMovingTheClock) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    int steps = 0;
    sim::TestThread worker("worker", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        ++steps;
    });
    LONGLONG before = sim::Now();
    KeSetEvent(&go, 0, FALSE);
    sim::Settle();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(sim::Now(), before);
    worker.Join();
}

// A main thread blocked in Join counts as waiting, so the clock can jump to the sleeper's
// deadline: woke is exactly 2 s after start.
TEST_F(ExecutorTest, JoinLetsTheClockRun) {
    LONGLONG woke = 0;
    sim::TestThread sleeper("sleeper", [&] {
        sim::Sleep(2 * sim::kTicksPerSecond);
        woke = sim::Now();
    });
    LONGLONG start = sim::Now();
    sleeper.Join();
    EXPECT_EQ(woke - start, 2 * sim::kTicksPerSecond);
}

// A pending timer and a 40-byte block are left behind on purpose. FinishScope reports them as
// text, and the block is freed only after the report has counted it.
TEST_F(ExecutorTest, ScopeReportsTimersLeftSetAndPoolLeaks) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(sim::kTicksPerSecond), nullptr);
    PVOID leak = ExAllocatePoolWithTag(NonPagedPoolNx, 40, MakePoolTag("Leak"));
    sim::ScopeReport report = FinishScope();
    EXPECT_NE(report.problems.find("still set"), std::string::npos) << report.problems;
    EXPECT_NE(report.problems.find("'Leak': 1 blocks, 40 bytes"), std::string::npos) << report.problems;
    ExFreePool(leak);
}

void SleepThenEnd(PVOID ended) {
    sim::Sleep(sim::kTicksPerSecond);
    *static_cast<bool*>(ended) = true;
}

// The handle is closed at once; the thread keeps running and still has to end before the scope can
// finish.
void StartThreadFromWork(PVOID ended) {
    HANDLE handle;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SleepThenEnd, ended);
    ZwClose(handle);
}

// FinishScope has to wait for the queued work item and the thread it starts. ended being true
// shows the scope waited through that thread's virtual second.
TEST_F(ExecutorTest, ScopeWaitsForThreadsThatLateWorkStarts) {
    bool ended = false;
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, StartThreadFromWork, &ended);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    sim::ScopeReport report = FinishScope();
    EXPECT_TRUE(report.Clean()) << report.problems;
    EXPECT_TRUE(ended);
}

TEST_F(ExecutorTest, ScopeReportsUnbalancedTimerResolution) {
    // An enabling request with no matching release leaves one request outstanding at scope end.
    ExSetTimerResolution(10000, TRUE);
    sim::ScopeReport report = FinishScope();
    EXPECT_NE(report.problems.find("ExSetTimerResolution requests outstanding: 1"), std::string::npos);
}

// OutsideWait marks the main thread as blocked outside the simulation, so the clock may advance
// for the sleeper while main sleeps on the host.
TEST_F(ExecutorTest, OutsideWaitLetsTheClockRunDuringAHostBlock) {
    std::atomic<bool> done{false};
    sim::TestThread sleeper("sleeper", [&] {
        sim::Sleep(10 * sim::kTicksPerSecond);
        done = true;
    });
    {
        // Ends as soon as the sleeper has run; the bound (two minutes of 1 ms
        // host sleeps at least) only turns a clock that never runs into a failure.
        sim::OutsideWait wait("host sleep");
        for (int i = 0; i < 120000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done);
    sleeper.Join();
}

// Switches the executor clock to wall time for this fixture's tests.
class RealTimeTest : public sim::KernelTest {
protected:
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options;
        options.clock = sim::ClockMode::RealTime;
        return options;
    }
};

// The clock moves while this thread runs and waits for nothing, which a
// virtual clock never does; a sleep and a timer end no earlier than their
// time on it. The bound on the first loop (two minutes of 1 ms host sleeps
// at least) only turns a clock that never moves into a failure.
TEST_F(RealTimeTest, ClockAndTimersFollowWallTime) {
    LONGLONG start = sim::Now();
    for (int i = 0; i < 120000 && sim::Now() == start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(sim::Now(), start) << "the clock stood still while nothing waited";
    start = sim::Now();
    sim::Sleep(30 * sim::kTicksPerMillisecond);
    // Real sleeps can overshoot, so only a lower bound holds.
    EXPECT_GE(sim::Now() - start, 30 * sim::kTicksPerMillisecond);
    KTIMER timer;
    KeInitializeTimer(&timer);
    start = sim::Now();
    KeSetTimer(&timer, Relative(20 * sim::kTicksPerMillisecond), nullptr);
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
    EXPECT_GE(sim::Now() - start, 20 * sim::kTicksPerMillisecond);
}

using ExecutorDeathTest = ExecutorTest;

// The lone thread waits on an event nobody sets, so the executor dies and lists each wait with the
// thread name and object kind.
TEST_F(ExecutorDeathTest, DeadlockIsReportedWithTheWaits) {
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            sim::SetCurrentThreadName("stuck test");
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "DEADLOCK_DETECTED.*\n(.*\n)*.*'stuck test'.*waits in KeWaitForSingleObject without time-out for "
        "notification event");
}

// Main holds a and waits for b; other holds b and waits for a. The report names the owner of the
// mutex main is blocked on.
TEST_F(ExecutorDeathTest, MutexDeadlockBetweenTwoThreadsNamesTheOwner) {
    EXPECT_DEATH(
        {
            KMUTEX a;
            KMUTEX b;
            KeInitializeMutex(&a, 0);
            KeInitializeMutex(&b, 0);
            KEVENT holdsB;
            KeInitializeEvent(&holdsB, NotificationEvent, FALSE);
            // Main owns `a` before `other` exists: otherwise `other` could
            // take both mutexes and end before main waits at all.
            KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            sim::TestThread other("other", [&] {
                KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&holdsB, 0, FALSE);
                KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            });
            KeWaitForSingleObject(&holdsB, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
        },
        "mutex 0x[0-9a-f]+ owned by 'other'");
}

// holder takes m and returns without releasing it, so Join ends in a rule violation.
TEST_F(ExecutorDeathTest, TestThreadEndingWithAMutexHeldIsARuleViolation) {
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            sim::TestThread holder("holder", [&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); });
            holder.Join();
        },
        "STAND_IN_RULE_VIOLATION.*test thread 'holder' ended holding a mutex");
}

// A fork-style death test after the executor started (lazily, no scope):
// the child must get a working executor of its own instead of hanging.
TEST(ExecutorForkDeathTest, ForkedChildGetsAFreshExecutor) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not allow threads after a multi-threaded fork";
#endif
    std::string style = GTEST_FLAG_GET(death_test_style);
    // The "fast" style forks without re-running the binary, so the child inherits the parent's
    // already started executor.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A one-tick delay starts the executor lazily before the fork.
    LARGE_INTEGER tick = Relative(1);
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
    EXPECT_DEATH(
        {
            KeDelayExecutionThread(KernelMode, FALSE, &tick);
            KeBugCheck(MANUALLY_INITIATED_CRASH);
        },
        "MANUALLY_INITIATED_CRASH");
    // Restores the previous style for later tests.
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
