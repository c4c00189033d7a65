// IRQL per thread, spin locks and bugchecks. IRQL is simulated: raising it
// changes only what the stand-in's checks allow (no preemption is masked).
// A spin lock word holds its owner's identity (the address of the owner's
// 16-byte aligned thread-local slot), so a release by another thread, a
// recursive acquisition and an uninitialised lock word are caught.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "executor_internal.h"
#include "sim/hooks.h"

namespace sim {

// Maps each bugcheck code this file knows to its printable name; any other code yields an empty
// name, so the STOP line then shows only the hex code.
const char* BugcheckName(ULONG code) {
    switch (code) {
    case INVALID_DATA_ACCESS_TRAP: return "INVALID_DATA_ACCESS_TRAP";
    case IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case MAXIMUM_WAIT_OBJECTS_EXCEEDED: return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case SPIN_LOCK_ALREADY_OWNED: return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED: return "SPIN_LOCK_NOT_OWNED";
    case THREAD_NOT_MUTEX_OWNER: return "THREAD_NOT_MUTEX_OWNER";
    case NO_MORE_IRP_STACK_LOCATIONS: return "NO_MORE_IRP_STACK_LOCATIONS";
    case SEMAPHORE_LIMIT_EXCEEDED: return "SEMAPHORE_LIMIT_EXCEEDED";
    case SYSTEM_THREAD_EXCEPTION_NOT_HANDLED: return "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED";
    case BAD_POOL_CALLER: return "BAD_POOL_CALLER";
    case TIMER_OR_DPC_INVALID: return "TIMER_OR_DPC_INVALID";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case WORKER_THREAD_RETURNED_AT_BAD_IRQL: return "WORKER_THREAD_RETURNED_AT_BAD_IRQL";
    case WORKER_INVALID: return "WORKER_INVALID";
    case DEADLOCK_DETECTED: return "DEADLOCK_DETECTED";
    case MANUALLY_INITIATED_CRASH: return "MANUALLY_INITIATED_CRASH";
    case detail::kRuleViolation: return "STAND_IN_RULE_VIOLATION";
    default: return "";
    }
}

namespace {

// Holds 0 until the first call to Bugcheck stores its code; it is never reset, because Bugcheck
// always ends the process.
std::atomic<ULONG> g_pendingBugcheck{0};
// The value is read from a signal handler, so the atomic must not fall back to a hidden lock that
// the interrupted thread could be holding.
static_assert(std::atomic<ULONG>::is_always_lock_free, "read from a signal handler");

}  // namespace

// Returns 0 while no bugcheck has begun, otherwise the code passed to Bugcheck.
ULONG PendingBugcheck() { return g_pendingBugcheck.load(); }

// Never returns: it records the code, prints one STOP line to stderr and aborts.
void Bugcheck(ULONG code, const std::string& detail) {
    // The code is stored before anything is printed, so a SIGABRT handler reading PendingBugcheck
    // already sees it.
    g_pendingBugcheck.store(code);
    const char* name = BugcheckName(code);
    // Threads without a record are reported as 'unmanaged' rather than dereferencing null.
    const detail::ThreadRecord* r = detail::Tls().record;
    std::fprintf(stderr, "*** STOP 0x%08X %s on thread '%s' at IRQL %u: %s\n", code, name,
                 r ? r->name.c_str() : "unmanaged", static_cast<unsigned>(detail::Tls().irql), detail.c_str());
    // abort is not required to flush stdio streams, so the STOP line is flushed explicitly.
    std::fflush(stderr);
    std::abort();
}

}  // namespace sim

namespace sim::detail {

// Rule breaches use the kRuleViolation code, which BugcheckName prints as STAND_IN_RULE_VIOLATION.
void RuleViolation(const std::string& detail) { Bugcheck(kRuleViolation, detail); }

// Passes when the thread's IRQL is at or below max; for example, IRQL 2 with max 1 bugchecks with
// "called at IRQL 2 (allowed up to 1)".
void CheckIrqlAtMost(KIRQL max, const char* api) {
    KIRQL irql = Tls().irql;
    if (irql <= max) return;
    Bugcheck(IRQL_NOT_LESS_OR_EQUAL, std::string(api) + " called at IRQL " + std::to_string(irql) +
                                         " (allowed up to " + std::to_string(max) + ")");
}

namespace {

// The owner identity is the address of the calling thread's slot; being 16-byte aligned, its low
// four bits are always zero and it is never 0, so it differs from a free word.
ULONG_PTR Self() { return reinterpret_cast<ULONG_PTR>(&Tls()); }

// A word with any of its low four bits set can be neither 0 nor an owner address, so it is
// reported as an uninitialised lock; 0 and aligned words pass.
void CheckLockWord(PKSPIN_LOCK lock, ULONG_PTR word, const char* api) {
    if ((word & 0xF) == 0) return;
    char text[160];
    std::snprintf(text, sizeof text, "%s: spin lock at %p is not initialised (word 0x%llx)", api,
                  static_cast<void*>(lock), static_cast<unsigned long long>(word));
    RuleViolation(text);
}

// Spins until a compare-exchange swaps 0 for the caller's identity; on failure the
// compare-exchange writes the current owner into expected, which drives the checks below.
void AcquireWord(PKSPIN_LOCK lock, const char* api) {
    ULONG_PTR self = Self();
    for (int spins = 0;; ++spins) {
        // Must be reset each round, because a failed compare-exchange overwrote it with the
        // current word.
        ULONG_PTR expected = 0;
        // Acquire ordering pairs with the release store in ReleaseWord, so the previous owner's
        // writes are visible once the lock is taken.
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        // The owner word equals our own identity only if this thread already holds the lock;
        // spinning would then never end.
        if (expected == self)
            Bugcheck(SPIN_LOCK_ALREADY_OWNED, std::string(api) + ": the calling thread already holds this lock");
        // A garbage word would never become 0, so it is reported instead of spinning forever.
        CheckLockWord(lock, expected, api);
        // The first 65 failed rounds spin tight; after that each round yields the CPU.
        if (spins > 64) std::this_thread::yield();
    }
    // The per-thread count lets KeLowerIrql refuse to drop below DISPATCH_LEVEL while any lock is
    // held.
    ++Tls().spinLocksHeld;
}

// Only the thread whose identity is in the word may release; a free lock (word 0) counts as not
// owned.
void ReleaseWord(PKSPIN_LOCK lock, const char* api) {
    if (lock == nullptr) Bugcheck(SPIN_LOCK_NOT_OWNED, std::string(api) + ": NULL lock");
    ULONG_PTR word = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (word != Self()) {
        // An uninitialised word is reported as such before the more generic not-owned bugcheck.
        CheckLockWord(lock, word, api);
        Bugcheck(SPIN_LOCK_NOT_OWNED, std::string(api) + ": the lock is not held by the calling thread");
    }
    // Release ordering publishes the critical section's writes to the next acquirer.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    --Tls().spinLocksHeld;
}

// IRQL above DISPATCH_LEVEL is accepted; only lower levels bugcheck.
void RequireDispatch(const char* api) {
    if (Tls().irql < DISPATCH_LEVEL)
        Bugcheck(IRQL_NOT_GREATER_OR_EQUAL, std::string(api) + " needs IRQL DISPATCH_LEVEL, the caller is at " +
                                                std::to_string(Tls().irql));
}

}  // namespace
}  // namespace sim::detail

using namespace sim::detail;

// ------------------------------------------------------------------ IRQL

KIRQL KeGetCurrentIrql() { return Tls().irql; }

// Raising to the current IRQL is allowed; only a lower target bugchecks. The old level is written
// to OldIrql for the matching KeLowerIrql.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL current = Tls().irql;
    if (NewIrql < current)
        sim::Bugcheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to " + std::to_string(NewIrql) + " from " +
                                                     std::to_string(current));
    *OldIrql = current;
    // Only the thread-local value changes; nothing is actually masked.
    Tls().irql = NewIrql;
}

// Lowering to the current level is allowed; raising through this call bugchecks.
VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL current = Tls().irql;
    if (NewIrql > current)
        sim::Bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to " + std::to_string(NewIrql) + " from " +
                                                  std::to_string(current));
    // A spin lock is released at DISPATCH_LEVEL or above, so dropping below it with spinLocksHeld
    // above 0 breaks that rule.
    if (NewIrql < DISPATCH_LEVEL && Tls().spinLocksHeld > 0)
        RuleViolation("KeLowerIrql below DISPATCH_LEVEL while holding a spin lock");
    Tls().irql = NewIrql;
}

// Always raises to DISPATCH_LEVEL; a caller already above it bugchecks inside KeRaiseIrql.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// PASSIVE_LEVEL and APC_LEVEL pass; anything above APC_LEVEL bugchecks, naming the function.
VOID KeCheckPagedCode(const char* function) {
    if (Tls().irql > APC_LEVEL)
        sim::Bugcheck(IRQL_NOT_LESS_OR_EQUAL, std::string("PAGED_CODE in ") + function + " at IRQL " +
                                                  std::to_string(Tls().irql));
}

// The four parameters are only formatted into the detail text; snprintf truncates the text to 127
// characters if it is longer.
VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    char text[128];
    std::snprintf(text, sizeof text, "KeBugCheckEx (0x%llx, 0x%llx, 0x%llx, 0x%llx)",
                  static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                  static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
    sim::Bugcheck(BugCheckCode, text);
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

// ------------------------------------------------------------ spin locks

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED); }

// IRQL is raised before spinning, and the returned old level is what the caller passes to
// KeReleaseSpinLock.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    AcquireWord(SpinLock, "KeAcquireSpinLock");
    return old;
}

// The lock is released before IRQL is lowered; in the other order spinLocksHeld would still be
// non-zero and KeLowerIrql would flag a rule violation.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ReleaseWord(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

// Leaves IRQL unchanged, so the caller must already be at DISPATCH_LEVEL.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeAcquireSpinLockAtDpcLevel");
    AcquireWord(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

// Leaves IRQL at its current level; only the lock word and the held count change.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeReleaseSpinLockFromDpcLevel");
    ReleaseWord(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// A single compare-exchange with no spinning: TRUE and the held count incremented on success,
// FALSE when another thread owns the lock.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR expected = 0;
    // Same identity as Self(), the address of the thread-local slot.
    ULONG_PTR self = reinterpret_cast<ULONG_PTR>(&Tls());
    if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        ++Tls().spinLocksHeld;
        return TRUE;
    }
    if (expected == self)
        sim::Bugcheck(SPIN_LOCK_ALREADY_OWNED, "KeTryToAcquireSpinLockAtDpcLevel: already held by the caller");
    return FALSE;
}

// A relaxed snapshot: TRUE means the word was 0 at the moment of the load, and another thread may
// take the lock right after.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// The handle records the lock and the pre-raise IRQL so the release needs only the handle.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    AcquireWord(SpinLock, "KeAcquireInStackQueuedSpinLock");
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = old;
}

namespace {

// The test's hook after an in-stack queued spin lock is let go; the flag
// spares the lock when there is none.
std::atomic<bool> g_hasSpinLockReleasedHook{false};
// Guards g_spinLockReleasedHook; the flag above is written only while this is held.
std::mutex g_spinLockHookLock;
std::function<void(PKSPIN_LOCK)> g_spinLockReleasedHook;

// Copies the hook under the mutex and calls the copy after unlocking, so a hook that calls
// SetSpinLockReleasedHook does not deadlock on the non-recursive mutex.
void CallSpinLockReleasedHook(PKSPIN_LOCK lock) {
    // Fast path: when no hook is set, the mutex is never touched.
    if (!g_hasSpinLockReleasedHook.load(std::memory_order_acquire)) return;
    std::function<void(PKSPIN_LOCK)> hook;
    {
        std::lock_guard<std::mutex> guard(g_spinLockHookLock);
        hook = g_spinLockReleasedHook;
    }
    if (hook) hook(lock);
}

}  // namespace

void sim::SetSpinLockReleasedHook(std::function<void(PKSPIN_LOCK)> hook) {
    std::lock_guard<std::mutex> guard(g_spinLockHookLock);
    // An empty function stores false, so installing an empty hook turns the callback off.
    g_hasSpinLockReleasedHook.store(static_cast<bool>(hook), std::memory_order_release);
    g_spinLockReleasedHook = std::move(hook);
}

// Clears the handle's lock pointer and restores the saved IRQL, then runs the test hook with the
// already-free lock, so the hook may take it again.
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    ReleaseWord(lock, "KeReleaseInStackQueuedSpinLock");
    LockHandle->LockQueue.Lock = nullptr;
    KeLowerIrql(LockHandle->OldIrql);
    CallSpinLockReleasedHook(lock);
}

// OldIrql is set to DISPATCH_LEVEL, so passing this handle to KeReleaseInStackQueuedSpinLock
// leaves the thread at DISPATCH_LEVEL.
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    AcquireWord(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
}

// Unlike KeReleaseInStackQueuedSpinLock, IRQL stays where it is and no release hook runs.
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDispatch("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    ReleaseWord(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    LockHandle->LockQueue.Lock = nullptr;
}
