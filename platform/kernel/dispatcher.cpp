// Dispatcher objects and waits: events, mutexes, semaphores, waits on any
// of them (and on timers and threads), and KeDelayExecutionThread. All
// state changes happen under the scheduler lock; a signal satisfies the
// waiters in arrival order.
#include <cstdio>

#include "executor_internal.h"
#include "sim/hooks.h"

namespace sim::detail {

// Stores the type, the signature and the initial signal state and empties the wait list; the
// signature is what CheckDispatcherObject looks for, so an object that never went through an
// initialiser is caught at its first use.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
    h->Type = type;
    h->Signature = kDispatcherSignature;
    h->Inserted = 0;
    h->Reserved = 0;
    h->SignalState = state;
    ListInit(&h->WaitListHead);
}

// Accepts only the seven known header types carrying kDispatcherSignature; anything else, NULL
// included (the `h &&` makes `known` false before the signature is read), bugchecks with
// INVALID_DATA_ACCESS_TRAP, naming the API and the pointer.
void CheckDispatcherObject(const DISPATCHER_HEADER* h, const char* api) {
    bool known = h && (h->Type == EventNotificationObject || h->Type == EventSynchronizationObject ||
                       h->Type == MutantObject || h->Type == SemaphoreObject || h->Type == ThreadObject ||
                       h->Type == TimerNotificationObject || h->Type == TimerSynchronizationObject);
    if (!known || h->Signature != kDispatcherSignature) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %p is not an initialised dispatcher object", api,
                      static_cast<const void*>(h));
        Bugcheck(INVALID_DATA_ACCESS_TRAP, text);
    }
}

namespace {

// A mutex counts as signalled for its owner whatever its state, so the owner can acquire it again:
// free at 1, the first wait takes it to 0, a second wait by the same thread takes it to -1.
bool SignaledFor(const DISPATCHER_HEADER* h, PKTHREAD thread) {
    if (h->Type == MutantObject) {
        auto* m = reinterpret_cast<const KMUTEX*>(h);
        return h->SignalState > 0 || m->OwnerThread == thread;
    }
    return h->SignalState > 0;
}

// Takes what a satisfied wait consumes.
void Acquire(DISPATCHER_HEADER* h, ThreadRecord* r) {
    // Synchronization events and timers reset on each satisfied wait, so one signal releases one
    // waiter; a semaphore gives up one unit; notification objects and threads keep their state, so
    // every waiter of theirs gets through.
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        --h->SignalState;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<PKMUTEX>(h);
        // Ownership and the thread's ownedMutexes count change only on the first acquisition
        // (state 1 to 0); a recursive acquisition only lowers the state further.
        if (h->SignalState == 1) {
            m->OwnerThread = r->kthread;
            ++r->ownedMutexes;
        }
        --h->SignalState;
        break;
    }
    default:
        break;
    }
}

// WaitAny takes the first signalled object in array order and reports its index (objects 0 and 1
// not signalled, 2 signalled gives STATUS_WAIT_0 + 2); WaitAll checks every object before
// acquiring any, so a wait that cannot be met whole consumes nothing.
bool TrySatisfy(ThreadRecord* r, PVOID* objects, ULONG count, WAIT_TYPE type, NTSTATUS* status) {
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
            if (SignaledFor(h, r->kthread)) {
                Acquire(h, r);
                *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < count; ++i)
        if (!SignaledFor(static_cast<DISPATCHER_HEADER*>(objects[i]), r->kthread)) return false;
    for (ULONG i = 0; i < count; ++i) Acquire(static_cast<DISPATCHER_HEADER*>(objects[i]), r);
    *status = STATUS_SUCCESS;
    return true;
}

}  // namespace

// Called under the scheduler lock after a state rises. Waiters are tried in list order, which is
// arrival order; after each wake the walk starts again from the head, because Wake unlinks the
// woken thread's blocks. It stops when the state reaches 0 or a full pass wakes nobody, so a
// notification event wakes all its waiters and a synchronization event wakes one.
void SatisfyWaiters(DISPATCHER_HEADER* h) {
    bool again = true;
    while (again && h->SignalState > 0) {
        again = false;
        for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
            PKWAIT_BLOCK wb = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
            ThreadRecord* r = RecordOf(wb->Thread);
            NTSTATUS status;
            // Threads already woken are skipped, and a WaitAll waiter stays queued while any other
            // object it waits for is unsignalled.
            if (r && !r->satisfied && TrySatisfy(r, r->waitObjects, r->waitCount, r->waitType, &status)) {
                Wake(r, status);  // unlinks r's wait blocks: walk the list again
                again = true;
                break;
            }
        }
    }
}

namespace {

NTSTATUS WaitImpl(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks,
                  const char* api) {
    // A zero time-out is a poll that cannot block, so it is allowed up to DISPATCH_LEVEL; any wait
    // that may block needs APC_LEVEL or lower.
    bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    CheckIrqlAtMost(mayBlock ? APC_LEVEL : DISPATCH_LEVEL, api);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        Bugcheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, std::string(api) + ": object count out of range");
    // Without a caller's array the thread's own builtinBlocks are used, which hold only
    // THREAD_WAIT_OBJECTS entries.
    if (count > THREAD_WAIT_OBJECTS && blocks == nullptr)
        Bugcheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED,
                 std::string(api) + ": more than THREAD_WAIT_OBJECTS objects need a wait block array");
    if (type != WaitAll && type != WaitAny) RuleViolation(std::string(api) + ": invalid wait type");
    ThreadRecord* r = Current();
    bool hasDeadline = timeout != nullptr && timeout->QuadPart != 0;
    LONGLONG deadline = hasDeadline ? DeadlineFrom(timeout->QuadPart) : 0;

    std::unique_lock<std::mutex> lk(Lock());
    // The objects are checked under the lock, so the checks and the satisfaction attempt see the
    // same state.
    for (ULONG i = 0; i < count; ++i) CheckDispatcherObject(static_cast<DISPATCHER_HEADER*>(objects[i]), api);
    NTSTATUS status;
    // An object already signalled satisfies the wait at once, and nothing is queued.
    if (TrySatisfy(r, objects, count, type, &status)) return status;
    // A poll, or a deadline already reached, returns STATUS_TIMEOUT without touching any wait
    // list.
    if (!mayBlock || (hasDeadline && deadline <= ClockNow())) return STATUS_TIMEOUT;
    if (blocks == nullptr) blocks = r->builtinBlocks;
    for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        blocks[i].Thread = r->kthread;
        blocks[i].Object = objects[i];
        // The blocks form a ring through NextWaitBlock, with the last pointing back to the first.
        blocks[i].NextWaitBlock = i + 1 < count ? &blocks[i + 1] : &blocks[0];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        blocks[i].BlockState = 1;
        // Tail insertion keeps arrival order, which SatisfyWaiters follows.
        ListInsertTail(&h->WaitListHead, &blocks[i].WaitListEntry);
        // Arm records each header as one a wait is queued on (ArmedKind::WaitedObject).
        Arm(h, sizeof(DISPATCHER_HEADER), ArmedKind::WaitedObject);
    }
    // These fields let SatisfyWaiters, reached through any one object's list, re-run TrySatisfy
    // over the whole wait.
    r->waitCount = count;
    r->waitObjects = objects;
    r->waitBlocks = blocks;
    r->waitType = type;
    // Block gives the wait's final status: the one Wake passed in, or whatever Block returns on
    // the deadline.
    return Block(lk, r, WaitKind::Dispatcher, api, hasDeadline, deadline);
}

// Beyond the general header check, only the two event types are accepted; a mutex or semaphore
// passed as an event bugchecks.
DISPATCHER_HEADER* EventHeader(PRKEVENT event, const char* api) {
    CheckDispatcherObject(&event->Header, api);
    if (event->Header.Type != EventNotificationObject && event->Header.Type != EventSynchronizationObject)
        Bugcheck(INVALID_DATA_ACCESS_TRAP, std::string(api) + ": the object is not an event");
    return &event->Header;
}

PKMUTEX MutexOf(PRKMUTEX mutex, const char* api) {
    CheckDispatcherObject(&mutex->Header, api);
    if (mutex->Header.Type != MutantObject)
        Bugcheck(INVALID_DATA_ACCESS_TRAP, std::string(api) + ": the object is not a mutex");
    return mutex;
}

}  // namespace
}  // namespace sim::detail

using namespace sim::detail;

// Object types for events and semaphores that live as kernel objects (the
// user-mode events a simulated process hands to a driver by handle).
namespace {
_OBJECT_TYPE g_eventType{"Event", nullptr};
_OBJECT_TYPE g_semaphoreType{"Semaphore", nullptr};
POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_semaphoreTypePointer = &g_semaphoreType;
}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePointer;

// ---------------------------------------------------------------- events

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // CheckNotArmed runs before InitHeader, so an object still in use (one a wait is queued on,
    // for example) is reported instead of having its wait list silently emptied.
    CheckNotArmed(Event, sizeof(KEVENT), "KeInitializeEvent");
    InitHeader(&Event->Header, Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
               State ? 1 : 0);
}

namespace {

// The test's hook around KeSetEvent; the flag spares the lock when there is
// none.
std::atomic<bool> g_hasEventSetHook{false};
std::mutex g_eventSetHookLock;
std::function<void(PRKEVENT, sim::EventSetPoint)> g_eventSetHook;

void CallEventSetHook(PRKEVENT event, sim::EventSetPoint point) {
    // The flag is read without the lock, so KeSetEvent pays nothing when no hook is set; the hook
    // is copied under the lock and called outside it, so a hook may block or replace itself
    // without deadlocking on g_eventSetHookLock.
    if (!g_hasEventSetHook.load(std::memory_order_acquire)) return;
    std::function<void(PRKEVENT, sim::EventSetPoint)> hook;
    {
        std::lock_guard<std::mutex> guard(g_eventSetHookLock);
        hook = g_eventSetHook;
    }
    if (hook) hook(event, point);
}

}  // namespace

void sim::SetEventSetHook(std::function<void(PRKEVENT, EventSetPoint)> hook) {
    std::lock_guard<std::mutex> guard(g_eventSetHookLock);
    // Both the flag and the function change under the lock; a reader that sees the flag set but
    // finds an empty copy simply calls nothing.
    g_hasEventSetHook.store(static_cast<bool>(hook), std::memory_order_release);
    g_eventSetHook = std::move(hook);
}

// The Before hook runs before the scheduler lock is taken, and the After hook runs once it is
// released and the waiters have been woken; the return value is the state before the set (0 or 1).
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    // Current() makes the caller a managed thread before the executor's state changes.
    Current();
    CallEventSetHook(Event, sim::EventSetPoint::Before);
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(Lock());
        DISPATCHER_HEADER* h = EventHeader(Event, "KeSetEvent");
        previous = h->SignalState;
        h->SignalState = 1;
        SatisfyWaiters(h);
    }
    CallEventSetHook(Event, sim::EventSetPoint::After);
    return previous;
}

// The event is set only while SatisfyWaiters runs and is left at 0: a notification event releases
// every thread waiting at that moment, a synchronization event at most one. No event hook is
// called here.
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    Current();
    std::lock_guard<std::mutex> guard(Lock());
    DISPATCHER_HEADER* h = EventHeader(Event, "KePulseEvent");
    LONG previous = h->SignalState;
    h->SignalState = 1;
    SatisfyWaiters(h);
    h->SignalState = 0;
    return previous;
}

// Only lowers the state; no waiter is woken, and the previous state is returned.
LONG KeResetEvent(PRKEVENT Event) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> guard(Lock());
    DISPATCHER_HEADER* h = EventHeader(Event, "KeResetEvent");
    LONG previous = h->SignalState;
    h->SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> guard(Lock());
    return EventHeader(Event, "KeReadStateEvent")->SignalState;
}

// --------------------------------------------------------------- mutexes

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    UNREFERENCED_PARAMETER(Level);
    CheckNotArmed(Mutex, sizeof(KMUTEX), "KeInitializeMutex");
    // State 1 means free; KMUTEX ownership and recursion are tracked through this count and
    // OwnerThread.
    InitHeader(&Mutex->Header, MutantObject, 1);
    ListInit(&Mutex->MutantListEntry);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

namespace {

// The test's hook after a mutex becomes free; the flag spares the lock
// when there is none.
std::atomic<bool> g_hasReleasedHook{false};
std::mutex g_releasedHookLock;
std::function<void(PRKMUTEX)> g_releasedHook;

void CallReleasedHook(PRKMUTEX mutex) {
    if (!g_hasReleasedHook.load(std::memory_order_acquire)) return;
    std::function<void(PRKMUTEX)> hook;
    {
        std::lock_guard<std::mutex> guard(g_releasedHookLock);
        hook = g_releasedHook;
    }
    if (hook) hook(mutex);
}

}  // namespace

void sim::SetMutexReleasedHook(std::function<void(PRKMUTEX)> hook) {
    std::lock_guard<std::mutex> guard(g_releasedHookLock);
    g_hasReleasedHook.store(static_cast<bool>(hook), std::memory_order_release);
    g_releasedHook = std::move(hook);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    ThreadRecord* r = Current();
    LONG previous;
    bool freed = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        PKMUTEX m = MutexOf(Mutex, "KeReleaseMutex");
        // Releasing a free mutex, or one another thread owns, bugchecks with
        // THREAD_NOT_MUTEX_OWNER.
        if (m->Header.SignalState > 0 || m->OwnerThread != r->kthread)
            sim::Bugcheck(THREAD_NOT_MUTEX_OWNER, "KeReleaseMutex: the mutex is not owned by the calling thread '" +
                                                 r->name + "'");
        previous = m->Header.SignalState;
        // Each release undoes one acquisition. Owned twice (state -1), the first release returns
        // -1 and leaves 0 with the mutex still held; the second returns 0, reaches 1, clears the
        // owner and wakes the next waiter.
        if (++m->Header.SignalState == 1) {
            m->OwnerThread = NULL;
            --r->ownedMutexes;
            SatisfyWaiters(&m->Header);
            freed = true;
        }
    }
    // The hook runs only when the mutex became free, and only after the scheduler lock is dropped,
    // so a test can block there.
    if (freed) CallReleasedHook(Mutex);
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard<std::mutex> guard(Lock());
    return MutexOf(Mutex, "KeReadStateMutex")->Header.SignalState;
}

// ------------------------------------------------------------ semaphores

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // The initial count must lie between 0 and a positive limit, as in count 0 with limit 1.
    if (Count < 0 || Limit <= 0 || Count > Limit)
        RuleViolation("KeInitializeSemaphore: count " + std::to_string(Count) + " and limit " +
                      std::to_string(Limit) + " are inconsistent");
    CheckNotArmed(Semaphore, sizeof(KSEMAPHORE), "KeInitializeSemaphore");
    InitHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    Current();
    std::lock_guard<std::mutex> guard(Lock());
    CheckDispatcherObject(&Semaphore->Header, "KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    // The test is written as previous > Limit - Adjustment so that no sum is formed: with limit 3
    // and state 2, an adjustment of 2 gives 2 > 1 and bugchecks, while an adjustment of 1 brings
    // the count to 3.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
        sim::Bugcheck(SEMAPHORE_LIMIT_EXCEEDED, "KeReleaseSemaphore: adjustment beyond the limit");
    Semaphore->Header.SignalState = previous + Adjustment;
    SatisfyWaiters(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> guard(Lock());
    return Semaphore->Header.SignalState;
}

// ------------------------------------------------------------------ waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // A single object is a one-element WaitAny, so a success returns STATUS_WAIT_0 and the
    // thread's built-in blocks are used.
    PVOID objects[1] = {Object};
    return WaitImpl(1, objects, WaitAny, Timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    return WaitImpl(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    CheckIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (Interval == nullptr) RuleViolation("KeDelayExecutionThread: NULL interval");
    ThreadRecord* r = Current();
    // The deadline is worked out before the lock is taken, from the interval as given.
    LONGLONG deadline = DeadlineFrom(Interval->QuadPart);
    std::unique_lock<std::mutex> lk(Lock());
    // A deadline already reached does not block; the thread only yields its host time slice and
    // reports success.
    if (deadline <= ClockNow()) {
        lk.unlock();
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    // The delay always returns STATUS_SUCCESS, whatever Block reports.
    Block(lk, r, WaitKind::Delay, "KeDelayExecutionThread", true, deadline);
    return STATUS_SUCCESS;
}
