// CMutexLock on the kernel stand-in: recursion for its owner, TryLock
// against another thread, Lock waiting for the owner, PASSIVE_LEVEL only.
#include <gtest/gtest.h>

#include "base/mutex_lock.h"
#include "sim/executor.h"
#include "tests/support/kernel_test.h"

namespace {

// Exercises CMutexLock from the test thread and from sim::TestThread threads under KernelTest's
// virtual clock, so waits are measured in exact ticks. Ownership belongs to one thread: the owner
// may acquire again, and every Lock or TryLock must be released before another thread can acquire.
// Lock at DISPATCH_LEVEL must end the process with a message naming IRQL.
class MutexLockTest : public sim::KernelTest {};

// Three acquisitions (Lock, Lock, TryLock) meet only two releases at first, so another thread's
// TryLock fails. After the third release another thread acquires and releases.
TEST_F(MutexLockTest, OwnerMayLockAgainAndEveryLockNeedsItsUnlock) {
    CMutexLock lock;
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.TryLock());
    EXPECT_FALSE(lock.Reserved1());
    EXPECT_FALSE(lock.Reserved2());
    EXPECT_TRUE(lock.TryUnlock());
    EXPECT_TRUE(lock.Unlock());

    BOOLEAN whileHeld = TRUE;
    sim::TestThread other("other", [&] { whileHeld = lock.TryLock(); });
    other.Join();
    EXPECT_FALSE(whileHeld) << "one Lock is still outstanding";

    EXPECT_TRUE(lock.Unlock());
    BOOLEAN afterRelease = FALSE;
    sim::TestThread again("again", [&] {
        afterRelease = lock.TryLock();
        if (afterRelease) lock.TryUnlock();
    });
    again.Join();
    EXPECT_TRUE(afterRelease);
}

TEST_F(MutexLockTest, TryLockOnAMutexAnotherThreadHoldsFailsAtOnce) {
    CMutexLock lock;
    ASSERT_TRUE(lock.Lock());
    BOOLEAN acquired = TRUE;
    LONGLONG waited = -1;
    sim::TestThread other("other", [&] {
        LONGLONG start = sim::Now();
        // TryLock returns at once without waiting, so no virtual time passes.
        acquired = lock.TryLock();
        waited = sim::Now() - start;
    });
    other.Join();
    EXPECT_FALSE(acquired);
    EXPECT_EQ(waited, 0);
    lock.Unlock();
}

TEST_F(MutexLockTest, LockWaitsUntilTheOwnerUnlocks) {
    CMutexLock lock;
    ASSERT_TRUE(lock.Lock());
    LONGLONG acquiredAt = 0;
    LONGLONG start = sim::Now();
    sim::TestThread waiter("waiter", [&] {
        lock.Lock();
        acquiredAt = sim::Now();
        lock.Unlock();
    });
    // The main thread holds the lock for 100 ms. The waiter must acquire it exactly when the main
    // thread unlocks, at start plus 100 ms.
    sim::Sleep(100 * sim::kTicksPerMillisecond);
    EXPECT_EQ(acquiredAt, 0) << "the waiter got the mutex while it was held";
    lock.Unlock();
    waiter.Join();
    EXPECT_EQ(acquiredAt - start, 100 * sim::kTicksPerMillisecond);
}

TEST_F(MutexLockTest, LockAtDispatchLevelBugchecks) {
    // EXPECT_DEATH runs the block in a child process. Raising IRQL to DISPATCH_LEVEL and then
    // calling Lock must die with a message containing "IRQL".
    EXPECT_DEATH(
        {
            CMutexLock lock;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            lock.Lock();
        },
        "IRQL");
}

}  // namespace
