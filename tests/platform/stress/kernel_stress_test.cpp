// The kernel core under real concurrency: host threads, two DPC threads and
// the worker pool contend on spin locks, mutexes, events, timers, work
// items and callback objects. Every test runs in stress mode whatever the
// environment says; the checks are totals that any lost update breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "nt/ex.h"
#include "nt/ke.h"
#include "nt/ps.h"
#include "sim/executor.h"
#include "tests/support/kernel_test.h"

namespace {

// Relative due times and time-outs below are negative multiples of this.
constexpr LONGLONG kMs = sim::kTicksPerMillisecond;

class KernelStressTest : public sim::KernelTest {
protected:
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        // Set after reading the environment, so stress mode is on whatever the environment says.
        options.stress = true;
        return options;
    }

    // Starts `count` host threads running body(index) and joins them.
    void RunThreads(int count, const std::function<void(int)>& body) {
        std::vector<std::unique_ptr<sim::TestThread>> threads;
        for (int i = 0; i < count; ++i)
            threads.push_back(std::make_unique<sim::TestThread>("stress " + std::to_string(i), [&body, i] { body(i); }));
        for (auto& t : threads) t->Join();
    }
};

TEST_F(KernelStressTest, RunsInStressMode) {
    EXPECT_TRUE(sim::StressMode());
    // Stress mode reports two processors, matching the two DPC threads.
    EXPECT_EQ(KeQueryActiveProcessorCount(nullptr), 2u);
}

struct SharedCounter {
    KSPIN_LOCK lock;
    long value = 0;  // guarded by lock
};

// A DPC already runs at DISPATCH_LEVEL, so it takes the lock with the DPC-level calls, which do
// not raise IRQL.
void IncrementAtDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<SharedCounter*>(context);
    KeAcquireSpinLockAtDpcLevel(&c->lock);
    ++c->value;
    KeReleaseSpinLockFromDpcLevel(&c->lock);
}

TEST_F(KernelStressTest, SpinLockSerialisesThreadsAndDpcs) {
    constexpr int kThreads = 4, kRounds = 2000, kDpcs = 64;
    SharedCounter counter;
    KeInitializeSpinLock(&counter.lock);
    // Each DPC object is inserted at most once, so every counted insert runs its routine exactly
    // once.
    std::vector<KDPC> dpcs(kDpcs);
    for (KDPC& d : dpcs) KeInitializeDpc(&d, IncrementAtDpc, &counter);
    std::atomic<int> queued{0};
    RunThreads(kThreads, [&](int index) {
        for (int i = 0; i < kRounds; ++i) {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&counter.lock, &handle);
            ++counter.value;
            KeReleaseInStackQueuedSpinLock(&handle);
            // Only thread 0 queues DPCs, every 2000/64 = 31 rounds (i = 0, 31, …, 1984). That
            // gives 65 chances, and the `queued < kDpcs` check caps them at 64.
            if (index == 0 && i % (kRounds / kDpcs) == 0 && queued < kDpcs) {
                KeInsertQueueDpc(&dpcs[queued], nullptr, nullptr);
                ++queued;
            }
        }
    });
    // Every queued DPC must have run before the total is read.
    KeFlushQueuedDpcs();
    KIRQL old;
    KeAcquireSpinLock(&counter.lock, &old);
    // With all 64 DPCs queued, the expected total is 4 × 2000 + 64 = 8064.
    EXPECT_EQ(counter.value, kThreads * kRounds + queued.load());
    KeReleaseSpinLock(&counter.lock, old);
}

TEST_F(KernelStressTest, RecursiveMutexAcrossThreads) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    long value = 0;  // guarded by mutex
    RunThreads(4, [&](int) {
        for (int i = 0; i < 500; ++i) {
            // The second wait succeeds at once because the owning thread may acquire a mutex
            // recursively; it must then release it twice.
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            ++value;
            KeReleaseMutex(&mutex, FALSE);
            KeReleaseMutex(&mutex, FALSE);
        }
    });
    EXPECT_EQ(value, 2000);
    // State 1 means the mutex ended up unowned after 4 × 500 paired acquire and release rounds.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(KernelStressTest, SynchronizationEventsPingPong) {
    KEVENT ping, pong;
    // A synchronization event resets when it satisfies a wait, so each set releases exactly one
    // wait and the two threads strictly alternate.
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 2000;
    int seen = 0;  // handed over through the events
    sim::TestThread partner("partner", [&] {
        for (int i = 0; i < kRounds; ++i) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            ++seen;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    partner.Join();
    EXPECT_EQ(seen, kRounds);
}

struct TimedSignal {
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
};

void SignalFromDpc(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<TimedSignal*>(context)->event, 0, FALSE); }

// Which of timer and time-out wins a round is up to the clock and the DPC
// threads; every tenth round waits without a time-out, so each thread's
// timer must also fire and signal at least that often.
TEST_F(KernelStressTest, TimersRaceWaitTimeouts) {
    // Due times cycle through 1 to 5 ms against a 3 ms time-out. Rounds with i = 0, 10, …, 90 wait
    // without a time-out, so there are 10 per thread.
    constexpr int kThreads = 4, kRounds = 100, kUntimedEvery = 10;
    std::atomic<int> signalled{0}, timedOut{0};
    RunThreads(kThreads, [&](int index) {
        TimedSignal s;
        KeInitializeTimer(&s.timer);
        KeInitializeDpc(&s.dpc, SignalFromDpc, &s);
        KeInitializeEvent(&s.event, NotificationEvent, FALSE);
        for (int i = 0; i < kRounds; ++i) {
            // A notification event stays set, so it is cleared before each round.
            KeClearEvent(&s.event);
            LARGE_INTEGER due, timeout;
            due.QuadPart = -((i + index) % 5 + 1) * kMs;
            timeout.QuadPart = -3 * kMs;
            // `s` is on this thread's stack and reused every round, which is why the timer is
            // cancelled and DPCs flushed before the next round starts.
            KeSetTimer(&s.timer, due, &s.dpc);
            const bool untimed = i % kUntimedEvery == 0;
            NTSTATUS status = KeWaitForSingleObject(&s.event, Executive, KernelMode, FALSE, untimed ? nullptr : &timeout);
            EXPECT_TRUE(!untimed || status == STATUS_SUCCESS) << std::hex << status;
            (status == STATUS_SUCCESS ? signalled : timedOut)++;
            KeCancelTimer(&s.timer);
            KeFlushQueuedDpcs();  // the DPC may still touch s
        }
    });
    // However timers and time-outs split the rounds, there are 4 × 100 = 400 in total.
    EXPECT_EQ(signalled + timedOut, kThreads * kRounds);
}

// Each element chains DPC to work item to event: the DPC queues the item, and the item counts a
// run and sets `done`.
struct ChainedWork {
    KDPC dpc;
    WORK_QUEUE_ITEM item;
    KEVENT done;
    std::atomic<int>* ran;
};

void RunWork(PVOID context) {
    auto* w = static_cast<ChainedWork*>(context);
    ++*w->ran;
    KeSetEvent(&w->done, 0, FALSE);
}

void QueueWorkFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* w = static_cast<ChainedWork*>(context);
    ExQueueWorkItem(&w->item, DelayedWorkQueue);
}

TEST_F(KernelStressTest, DpcsQueueWorkItemsFromTwoDpcThreads) {
    constexpr int kItems = 32, kRounds = 20;
    std::atomic<int> ran{0};
    // The vector is never resized, so the element addresses handed to the DPCs and items stay
    // valid.
    std::vector<ChainedWork> work(kItems);
    for (int round = 0; round < kRounds; ++round) {
        for (ChainedWork& w : work) {
            w.ran = &ran;
            // Everything is re-initialised each round because the same DPCs, items and events are
            // reused.
            KeInitializeEvent(&w.done, NotificationEvent, FALSE);
            KeInitializeDpc(&w.dpc, QueueWorkFromDpc, &w);
            ExInitializeWorkItem(&w.item, RunWork, &w);
            KeInsertQueueDpc(&w.dpc, nullptr, nullptr);
        }
        for (ChainedWork& w : work) KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
        sim::Settle();  // every worker back on its queue before the items are reused
    }
    // 32 items × 20 rounds = 640 runs.
    EXPECT_EQ(ran.load(), kItems * kRounds);
}

void Count(PVOID context, PVOID, PVOID) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST_F(KernelStressTest, NotifyRacesRegisterAndUnregister) {
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(u"\\Callback\\Stress");
    // Length counts bytes, two per UTF-16 unit, and excludes the terminator; MaximumLength is the
    // same.
    name.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(name.Buffer) * 2);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object;
    // The two TRUE arguments create the object if it is absent and allow several registrations at
    // once, which the racing registrations need.
    ASSERT_EQ(ExCreateCallback(&object, &attr, TRUE, TRUE), STATUS_SUCCESS);
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    // This registration stays in place for the whole race.
    PVOID steady = ExRegisterCallback(object, Count, &calls);
    sim::TestThread notifier("notifier", [&] {
        int n = 0;
        while (!stop.load()) {
            ExNotifyCallback(object, nullptr, nullptr);
            ++n;
        }
        EXPECT_GE(calls.load(), n);  // the steady registration saw every notification
    });
    RunThreads(3, [&](int) {
        for (int i = 0; i < 300; ++i) {
            // Each thread notifies once while its own registration is in place, so `mine` reaches
            // at least 1 even if the notifier never catches it.
            std::atomic<int> mine{0};
            PVOID reg = ExRegisterCallback(object, Count, &mine);
            ASSERT_NE(reg, nullptr);
            ExNotifyCallback(object, nullptr, nullptr);
            ExUnregisterCallback(reg);  // returns only once no call into `mine` runs
            EXPECT_GE(mine.load(), 1);
        }
    });
    // Set only after all registering threads have been joined.
    stop = true;
    notifier.Join();
    ExUnregisterCallback(steady);
    // Drops the reference from ExCreateCallback; the object is not permanent.
    ObDereferenceObject(object);
}

// Every other thread ends through PsTerminateSystemThread, the rest return.
void ShortLivedThread(PVOID context) {
    // fetch_add returns the previous count, so calls that see an odd count terminate early and the
    // others simply return.
    if (static_cast<std::atomic<int>*>(context)->fetch_add(1) % 2) PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(KernelStressTest, SystemThreadsStartAndEndConcurrently) {
    std::atomic<int> ran{0};
    RunThreads(3, [&](int) {
        for (int i = 0; i < 40; ++i) {
            HANDLE handle;
            ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ShortLivedThread, &ran),
                      STATUS_SUCCESS);
            PVOID thread;
            // SYNCHRONIZE is the only access the wait below needs.
            ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                      STATUS_SUCCESS);
            ZwClose(handle);
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
    });
    // 3 threads × 40 system threads each = 120.
    EXPECT_EQ(ran.load(), 120);
}

TEST_F(KernelStressTest, InterlockedOperationsDoNotLoseUpdates) {
    volatile LONG counter = 0;
    volatile LONG64 wide = 0;
    volatile LONG bits = 0;
    RunThreads(4, [&](int index) {
        for (int i = 0; i < 10000; ++i) {
            InterlockedIncrement(&counter);
            InterlockedExchangeAdd64(&wide, 3);
            LONG seen;
            do {
                // An OR with 0 reads the value atomically. The compare-exchange then writes it
                // back with this thread's bit flipped, retrying whenever another thread changed it
                // in between.
                seen = InterlockedOr(&bits, 0);
            } while (InterlockedCompareExchange(&bits, seen ^ (1 << index), seen) != seen);
        }
    });
    // 4 × 10000 = 40000 increments and 4 × 10000 × 3 = 120000 added.
    EXPECT_EQ(InterlockedOr(&counter, 0), 40000);
    EXPECT_EQ(InterlockedExchangeAdd64(&wide, 0), 120000);
    EXPECT_EQ(InterlockedOr(&bits, 0), 0);  // each bit flipped an even number of times
}

}  // namespace
