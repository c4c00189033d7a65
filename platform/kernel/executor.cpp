// The executor: thread registration, blocking and waking, the clock and its
// queue, and the scheduler thread that advances time, wakes Settle callers,
// grows the worker pool and reports deadlocks.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "executor_internal.h"

namespace sim::detail {

// Every function whose name ends in Locked expects the caller to hold this mutex, and Block and
// SchedulerLoop wait on condition variables while holding it.
std::mutex& Lock() {
    static std::mutex* lock = new std::mutex;  // outlives static destructors
    return *lock;
}

namespace {

// ResetInChild replaces this pointer in a forked child, which is why Exec() returns the current
// value rather than the one cached at installation.
Executor* g_executor = nullptr;

// Host threads kept for system threads to run on (ExecutorOptions::
// reuseSystemThreads): each waits for a body, runs it and waits again.
// They are not managed while they wait, so they never hold the clock.
struct HostThreadPool {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> bodies;
    // Counts pool threads parked in cv.wait. SpawnManaged compares it with the queue length to
    // choose between waking a parked thread and starting a new one.
    size_t idle = 0;
};
HostThreadPool* g_pool = new HostThreadPool;  // outlives static destructors

// Runs for the life of the process. Each pass marks the thread idle, waits for a queued body, then
// takes bodies one at a time in FIFO order.
void PooledThreadLoop(HostThreadPool* pool) {
    std::unique_lock<std::mutex> lk(pool->lock);
    for (;;) {
        ++pool->idle;
        pool->cv.wait(lk, [pool] { return !pool->bodies.empty(); });
        --pool->idle;
        std::function<void()> body = std::move(pool->bodies.front());
        pool->bodies.pop_front();
        // The pool lock is released while the body runs, so SpawnManaged can queue more bodies and
        // other pool threads can take them meanwhile.
        lk.unlock();
        body();
        lk.lock();
    }
}

// A forked child (a death test in the "fast" style) has none of the
// executor's threads: it gets a fresh executor that starts on first use.
void LockBeforeFork() { Lock().lock(); }
void UnlockInParent() { Lock().unlock(); }
// Runs in the child with Lock() still held from LockBeforeFork. Raising the generation makes every
// inherited ThreadRecord fail the generation checks in Registered and CurrentIfManaged. The fresh
// executor is not running, so EnsureStarted starts it again on first use.
void ResetInChild() {
    auto* fresh = new Executor;  // the parent's copy is left untouched
    fresh->generation.store(g_executor->generation.load() + 1);
    g_executor = fresh;
    g_pool = new HostThreadPool;  // the parent's kept threads are not here
    Lock().unlock();
}

Executor* InstallExecutor() {
    g_executor = new Executor;  // outlives static destructors
    // Before a fork, the prepare handler takes Lock(), so no parent thread can be halfway through
    // changing executor state when the child's memory is copied.
    pthread_atfork(LockBeforeFork, UnlockInParent, ResetInChild);
    return g_executor;
}

}  // namespace

Executor& Exec() {
    // The function-local static makes InstallExecutor run exactly once, even when several threads
    // call Exec() at the same time.
    static Executor* installed = InstallExecutor();
    (void)installed;
    return *g_executor;
}

TlsSlot& Tls() {
    // Each thread gets its own slot. It is destroyed at thread exit, which is how a host thread
    // that never unregisters is still removed.
    thread_local TlsSlot slot;
    return slot;
}

namespace {

std::atomic<int> g_hostThreadNumber{0};

bool Registered(const ThreadRecord* r) {
    // A record counts only if it was made under the current generation and the executor is
    // running. Records inherited across a fork, or cleared by UnregisterLocked, fail this check.
    return r != nullptr && r->generation == Exec().generation.load() && Exec().running;
}

void EraseThread(ThreadRecord* r) {
    auto& list = Exec().threads;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == r) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// A registered thread leaves: it no longer counts as running.
void UnregisterLocked(ThreadRecord* r) {
    EraseThread(r);
    // Only a thread that is not waiting is counted in runningCount. Block has already taken a
    // waiting thread out of that count.
    if (r->waitKind == WaitKind::None) --Exec().runningCount;
    // Zeroing the generation makes Registered false, so a second unregister or a later TlsSlot
    // destructor leaves the counts alone.
    r->generation = 0;
    NotifyScheduler();
}

}  // namespace

TlsSlot::~TlsSlot() {
    // Only host records are owned by the slot. Managed threads set ownsRecord to false, so
    // RetireManaged stays the only place that deletes them.
    if (record && ownsRecord) {
        {
            std::lock_guard<std::mutex> guard(Lock());
            if (Registered(record)) UnregisterLocked(record);
        }
        delete record;
    }
    record = nullptr;
}

ThreadRecord* CurrentIfManaged() {
    ThreadRecord* r = Tls().record;
    // Unlike Registered, this does not check running, so a record keeps working while the executor
    // is stopped.
    return (r && r->generation == Exec().generation.load()) ? r : nullptr;
}

ThreadRecord* RecordOf(PKTHREAD thread) {
    return thread ? static_cast<ThreadRecord*>(thread->SimThread) : nullptr;
}

ThreadRecord* CreateHostRecordLocked(const char* name) {
    auto* r = new ThreadRecord;
    r->kind = ThreadKind::Host;
    // Unnamed host threads get a process-wide sequence number, for example "host thread 3", and
    // the number is never reused.
    r->name = name ? name : "host thread " + std::to_string(++g_hostThreadNumber);
    r->kthread = &r->ownThread;
    InitHeader(&r->ownThread.Header, ThreadObject, 0);
    r->ownThread.Priority = r->ownThread.BasePriority = 8;
    r->ownThread.SimThread = r;
    r->ownThread.ThreadId = reinterpret_cast<ULONG_PTR>(r);
    r->generation = Exec().generation.load();
    Exec().threads.push_back(r);
    // A new host thread counts as running until it calls Block, which keeps the scheduler from
    // treating the executor as idle.
    ++Exec().runningCount;
    return r;
}

ThreadRecord* RegisterHostLocked(const char* name) {
    TlsSlot& t = Tls();
    // A record that is still registered is reused. A stale one, from an older generation or
    // already unregistered, is freed and replaced.
    if (t.record && t.ownsRecord) {
        if (Registered(t.record)) return t.record;
        delete t.record;
    }
    t.record = CreateHostRecordLocked(name);
    t.ownsRecord = true;
    return t.record;
}

void UnregisterHostLocked() {
    TlsSlot& t = Tls();
    if (t.record && t.ownsRecord && Registered(t.record)) UnregisterLocked(t.record);
}

ThreadRecord* Current() {
    if (ThreadRecord* r = CurrentIfManaged()) return r;
    // Starting takes Lock(), so it happens before the lock_guard below to avoid locking the same
    // mutex twice.
    EnsureStarted();
    std::lock_guard<std::mutex> guard(Lock());
    return RegisterHostLocked(nullptr);
}

void EnsureStarted() {
    std::lock_guard<std::mutex> guard(Lock());
    if (!Exec().running) StartLocked(ExecutorOptions::FromEnvironment());
}

void NotifyScheduler() { Exec().schedCv.notify_all(); }

// ------------------------------------------------------------------ clock

LONGLONG ClockNow() {
    Executor& e = Exec();
    // In virtual mode the clock moves only when HandleIdle stores a new virtualNow.
    if (!e.wallDriven.load()) return e.virtualNow.load();
    // The elapsed steady_clock count is divided by 100 and scaled by speed. For example, 1,000,000
    // counts at speed 2 gives 20,000 ticks, added to the boot value and any jumps made by
    // HandleIdle.
    auto elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - e.wallStartNs.load();
    double ticks = static_cast<double>(elapsed) / 100.0 * e.speed.load();
    return kBootInterruptTime + static_cast<LONGLONG>(ticks) + e.jumpOffset.load();
}

LONGLONG DeadlineFrom(LONGLONG timeout) {
    // A negative timeout is relative: with now at 1000, a timeout of -500 gives a deadline of
    // 1500. A zero or positive timeout is an absolute system time, moved from the system-time base
    // to the interrupt-time base.
    if (timeout < 0) return ClockNow() - timeout;
    return timeout - kBootSystemTime + kBootInterruptTime;
}

QueueKey ClockInsert(LONGLONG due, EntryKind kind, void* target, uint64_t id) {
    Executor& e = Exec();
    // The sequence number breaks ties, so entries with the same due time fire in insertion order,
    // and every key is unique, so Wake can erase its own entry exactly.
    QueueKey key{due, e.nextSeq++};
    e.clockQueue.emplace(key, QueueEntry{kind, target, id});
    // A wall-driven scheduler may be sleeping until a later due time, so it is woken to shorten
    // that sleep.
    if (e.wallDriven.load()) NotifyScheduler();
    return key;
}

// ------------------------------------------------------- block and wake

NTSTATUS Block(std::unique_lock<std::mutex>& lk, ThreadRecord* r, WaitKind kind, const char* api,
               bool hasDeadline, LONGLONG deadline) {
    Executor& e = Exec();
    r->waitKind = kind;
    r->waitApi = api;
    r->satisfied = false;
    r->hasDeadline = hasDeadline;
    // The deadline key is stored on the record so Wake can remove the time-out entry when
    // something else satisfies the wait first.
    if (hasDeadline) {
        QueueKey key = ClockInsert(deadline, EntryKind::WaitTimeout, r, 0);
        r->deadline = key.due;
        r->deadlineSeq = key.seq;
    }
    // The caller must hold Lock() through lk. When the last running thread blocks, the scheduler
    // is woken to handle the idle state. The loop below runs until Wake sets satisfied, which
    // guards against spurious wakeups.
    if (--e.runningCount == 0) NotifyScheduler();
    while (!r->satisfied) r->cv.wait(lk);
    // The wait fields are cleared here, after the wakeup, so DescribeWait still shows the wait up
    // until the moment the thread resumes.
    r->waitKind = WaitKind::None;
    r->waitCount = 0;
    r->waitObjects = nullptr;
    r->waitBlocks = nullptr;
    return r->waitStatus;
}

void Wake(ThreadRecord* r, NTSTATUS status) {
    // A second wake of the same wait does nothing. This matters when a time-out and a signal both
    // reach a thread before it runs again; the first to arrive sets the status.
    if (r->waitKind == WaitKind::None || r->satisfied) return;
    Executor& e = Exec();
    r->satisfied = true;
    r->waitStatus = status;
    // When FireDue delivers the time-out, the entry has already been erased, so this erase finds
    // nothing.
    if (r->hasDeadline) {
        e.clockQueue.erase(QueueKey{r->deadline, r->deadlineSeq});
        r->hasDeadline = false;
    }
    // Each wait block is unlinked from its object's wait list, and the arming done for that wait
    // is undone, so freeing the objects later does not bugcheck.
    if (r->waitKind == WaitKind::Dispatcher && r->waitBlocks) {
        for (ULONG i = 0; i < r->waitCount; ++i) {
            ListRemove(&r->waitBlocks[i].WaitListEntry);
            Disarm(r->waitObjects[i], ArmedKind::WaitedObject);
        }
    }
    // Wake counts the thread as running again before it actually runs. That keeps the scheduler
    // from finding runningCount at zero and moving the clock past a thread that is about to act.
    if (r->waitKind != WaitKind::Outside) ++e.runningCount;
    r->cv.notify_one();
}

// ----------------------------------------------------- managed threads

ThreadRecord* SpawnManaged(ThreadKind kind, const std::string& name, PKTHREAD object,
                           std::function<void(ThreadRecord*)> body, std::thread* out) {
    Executor& e = Exec();
    auto* r = new ThreadRecord;
    r->kind = kind;
    r->name = name;
    r->generation = e.generation.load();
    if (object) {
        r->kthread = object;
    } else {
        r->kthread = &r->ownThread;
        InitHeader(&r->ownThread.Header, ThreadObject, 0);
        r->ownThread.Priority = r->ownThread.BasePriority = kind == ThreadKind::Worker ? 12 : 31;
        r->ownThread.ThreadId = reinterpret_cast<ULONG_PTR>(r);
    }
    // Both a caller-supplied thread object and the record's own thread object point back to the
    // record, so RecordOf works for either.
    r->kthread->SimThread = r;
    e.threads.push_back(r);
    // The thread counts as running from the moment it is spawned, before its host thread even
    // starts. This closes the gap in which the scheduler could see nobody running.
    ++e.runningCount;
    // Pool threads reuse their thread_local slot from earlier bodies, so every field is reset
    // before this body runs.
    auto run = [r, body = std::move(body)] {
        TlsSlot& t = Tls();
        t.record = r;
        // With ownsRecord false, TlsSlot's destructor leaves the record to RetireManaged.
        t.ownsRecord = false;
        t.irql = PASSIVE_LEVEL;
        t.spinLocksHeld = 0;
        t.process = nullptr;
        body(r);
    };
    // When the caller wants the std::thread handle, the thread is dedicated to this body.
    // Otherwise the body goes to the host pool.
    if (out != nullptr) {
        *out = std::thread(std::move(run));
        return r;
    }
    HostThreadPool* pool = g_pool;
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->bodies.push_back(std::move(run));
    // A parked thread is woken only if there are at least as many idle threads as queued bodies.
    // For example, with 1 idle thread and 2 bodies queued, a new detached pool thread is started.
    if (pool->idle >= pool->bodies.size())
        pool->cv.notify_one();
    else
        std::thread(PooledThreadLoop, pool).detach();
    return r;
}

void RetireManaged(ThreadRecord* r) {
    {
        std::lock_guard<std::mutex> guard(Lock());
        EraseThread(r);
        // A retiring thread is always counted as running, since it is executing this code.
        --Exec().runningCount;
        NotifyScheduler();
    }
    // The slot is cleared before the delete, so a pool thread's later bodies and its TlsSlot
    // destructor never touch the freed record.
    Tls().record = nullptr;
    delete r;
}

// -------------------------------------------------------------- scheduler

namespace {

void FireDue(LONGLONG now) {
    Executor& e = Exec();
    // Entries fire in key order, earliest due time first, until the next entry is later than now.
    while (!e.clockQueue.empty() && e.clockQueue.begin()->first.due <= now) {
        auto it = e.clockQueue.begin();
        QueueKey key = it->first;
        QueueEntry entry = it->second;
        // The entry is copied and erased before it is dispatched, because the handlers may insert
        // into or erase from clockQueue, for example a timer that re-arms itself.
        e.clockQueue.erase(it);
        switch (entry.kind) {
        case EntryKind::Timer:
            FireTimer(static_cast<PKTIMER>(entry.target), key);
            break;
        case EntryKind::WaitTimeout:
            Wake(static_cast<ThreadRecord*>(entry.target), STATUS_TIMEOUT);
            break;
        case EntryKind::Callback:
            QueueCallbackItem(entry.id);
            break;
        }
    }
}

bool HasForeverWaiter() {
    for (ThreadRecord* r : Exec().threads) {
        // Delay, ServiceQueue and Outside waits are left out, so idle service threads or a thread
        // waiting outside the executor never count as a deadlock on their own.
        bool blocking = r->waitKind == WaitKind::Dispatcher || r->waitKind == WaitKind::Settle ||
                        r->waitKind == WaitKind::FlushDpcs;
        if (blocking && !r->hasDeadline) return true;
    }
    return false;
}

[[noreturn]] void ReportDeadlock() {
    std::string text = "deadlock: every managed thread waits and nothing is scheduled\n";
    text += DescribeThreadsLocked();
    Bugcheck(DEADLOCK_DETECTED, text);
}

bool ServiceThreadsIdle() {
    for (const ThreadRecord* r : Exec().threads) {
        bool service = r->kind == ThreadKind::Dpc || r->kind == ThreadKind::Worker;
        // A DPC or worker thread that is doing anything other than waiting on its queue means
        // drained work may still produce more.
        if (service && r->waitKind != WaitKind::ServiceQueue) return false;
    }
    return true;
}

// Wakes the Settle callers whose condition holds; true when any woke.
bool WakeSettleWaiters() {
    Executor& e = Exec();
    // No Settle caller is released while any DPC or work item is still queued.
    if (e.settleWaiters.empty() || !e.dpcQueue.empty() || !e.workQueue.empty()) return false;
    bool serviceIdle = ServiceThreadsIdle();
    bool woke = false;
    for (size_t i = 0; i < e.settleWaiters.size();) {
        ThreadRecord* r = e.settleWaiters[i];
        // A waiter without drainAll is released as soon as the queues are empty. A drainAll waiter
        // also waits until every service thread is parked on its queue.
        if (!r->drainAll || serviceIdle) {
            e.settleWaiters.erase(e.settleWaiters.begin() + static_cast<std::ptrdiff_t>(i));
            Wake(r, STATUS_SUCCESS);
            woke = true;
        } else {
            ++i;
        }
    }
    return woke;
}

// Every managed thread waits: do the next thing that can happen. Returns
// false when nothing can happen until a thread outside the executor acts.
bool HandleIdle(LONGLONG now) {
    Executor& e = Exec();
    // Being idle resets the stall timer and re-arms the single stall report that CheckStall
    // allows.
    e.lastIdleWall = std::chrono::steady_clock::now();
    e.stallReported = false;
    if (WakeSettleWaiters()) return true;
    // Queued work with no idle worker gets another worker, up to kMaxWorkers, before time is moved
    // forward.
    if (!e.workQueue.empty() && e.idleWorkers.empty() && e.workerCount < kMaxWorkers) {
        SpawnWorker();
        return true;
    }
    // Only virtual mode jumps ahead. For example, with now at 1000 and the earliest entry due at
    // 1500, either jumpOffset grows by 500 or virtualNow becomes 1500, then every entry due at or
    // before 1500 fires.
    if (!e.clockQueue.empty() && e.options.clock == ClockMode::Virtual) {
        LONGLONG due = e.clockQueue.begin()->first.due;
        if (due > now) {
            if (e.wallDriven.load()) {
                e.jumpOffset.fetch_add(due - now);
            } else {
                e.virtualNow.store(due);
            }
        }
        FireDue(due > now ? due : now);
        return true;
    }
    // Nothing is scheduled and some thread waits with no deadline, so no event can ever wake it.
    if (e.options.clock == ClockMode::Virtual && e.clockQueue.empty() && HasForeverWaiter()) ReportDeadlock();
    return false;
}

double StallSeconds() {
    const char* v = std::getenv("ZK_EXECUTOR_STALL_SECONDS");
    double s = v ? std::atof(v) : 0.0;
    // An unset, unparsable, zero or negative value gives 20 seconds.
    return s > 0 ? s : 20.0;
}

void CheckStall() {
    Executor& e = Exec();
    // The warning applies only when threads are running while virtual entries are pending, and it
    // is printed at most once per idle period.
    if (e.runningCount == 0 || e.clockQueue.empty() || e.stallReported || e.wallDriven.load()) return;
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - e.lastIdleWall).count();
    if (held < StallSeconds()) return;
    e.stallReported = true;
    std::fprintf(stderr,
                 "executor: virtual time held for %.0f s of wall time by running threads; a managed "
                 "thread blocked outside the stand-in (std::thread::join, a host mutex or sleep) stops "
                 "the clock: use sim::TestThread::Join or sim::OutsideWait.\n%s",
                 held, DescribeThreadsLocked().c_str());
}

void WaitForChange(std::unique_lock<std::mutex>& lk) {
    Executor& e = Exec();
    // The wait is capped at one second, so CheckStall runs regularly even when nothing notifies
    // schedCv.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (e.wallDriven.load() && !e.clockQueue.empty()) {
        LONGLONG ahead = e.clockQueue.begin()->first.due - ClockNow();
        // An entry that is already due makes this return at once, so SchedulerLoop fires it on its
        // next pass.
        if (ahead <= 0) return;
        // Ticks are turned back into wall nanoseconds: 10,000 ticks ahead at speed 2 is a 500,000
        // ns wait.
        auto wall = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ahead) * 100.0 / e.speed.load()));
        if (std::chrono::steady_clock::now() + wall < limit) limit = std::chrono::steady_clock::now() + wall;
    }
    e.schedCv.wait_until(lk, limit);
    CheckStall();
}

}  // namespace

void SchedulerLoop() {
    Executor& e = Exec();
    std::unique_lock<std::mutex> lk(Lock());
    e.lastIdleWall = std::chrono::steady_clock::now();
    // Lock() is held for the whole loop and released only inside the condition-variable wait.
    while (!e.stopping) {
        LONGLONG now = ClockNow();
        // In wall-driven mode due entries fire on every pass. In virtual mode they fire only
        // through HandleIdle.
        if (e.wallDriven.load()) FireDue(now);
        // When every thread waits but nothing can happen, control falls through to waiting for an
        // outside change.
        if (e.runningCount == 0 && HandleIdle(now)) continue;
        WaitForChange(lk);
    }
}

// ------------------------------------------------------------ reporting

namespace {

std::string Hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string ThreadName(PKTHREAD t) {
    ThreadRecord* r = RecordOf(t);
    return r ? "'" + r->name + "'" : "an ended thread " + Hex(t);
}

std::string DescribeObject(PVOID object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    std::string at = " " + Hex(object);
    // A positive signal state counts as signalled. For a mutex that means free, as the branch
    // below reports.
    std::string state = h->SignalState > 0 ? " (signalled)" : " (not signalled)";
    switch (h->Type) {
    case EventNotificationObject: return "notification event" + at + state;
    case EventSynchronizationObject: return "synchronization event" + at + state;
    case MutantObject: {
        auto* m = static_cast<PKMUTEX>(object);
        if (h->SignalState > 0) return "mutex" + at + " (free)";
        return "mutex" + at + " owned by " + ThreadName(m->OwnerThread);
    }
    case SemaphoreObject: return "semaphore" + at + " (count " + std::to_string(h->SignalState) + ")";
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return std::string("timer") + at + (h->Inserted ? " (set)" : " (not set)") + state;
    case ThreadObject: return "thread " + ThreadName(static_cast<PKTHREAD>(object)) + state;
    default: return "object" + at;
    }
}

const char* KindName(ThreadKind k) {
    switch (k) {
    case ThreadKind::Host: return "host";
    case ThreadKind::System: return "system";
    case ThreadKind::Dpc: return "DPC";
    case ThreadKind::Worker: return "worker";
    }
    return "?";
}

std::string DescribeWait(const ThreadRecord* r) {
    std::string timeout = r->hasDeadline ? " until " + std::to_string(r->deadline) : " without time-out";
    switch (r->waitKind) {
    case WaitKind::None: return "running";
    case WaitKind::Dispatcher: {
        std::string s = std::string("waits in ") + r->waitApi + timeout + " for ";
        // The any/all wording is added only for waits on more than one object.
        if (r->waitCount > 1) s += r->waitType == WaitAll ? "all of: " : "any of: ";
        for (ULONG i = 0; i < r->waitCount; ++i) s += (i ? "; " : "") + DescribeObject(r->waitObjects[i]);
        return s;
    }
    case WaitKind::Delay: return "sleeps (KeDelayExecutionThread)" + timeout;
    case WaitKind::ServiceQueue: return "waits for work";
    case WaitKind::Settle: return "waits in sim::Settle for the other threads to wait";
    case WaitKind::FlushDpcs: return "waits in KeFlushQueuedDpcs";
    case WaitKind::Outside: return std::string("blocked outside the stand-in (") + r->waitApi + ")";
    }
    return "?";
}

}  // namespace

std::string DescribeThreadsLocked() {
    std::string out;
    char head[64];
    std::snprintf(head, sizeof head, "  virtual time %" PRId64 ", %zu clock entries\n",
                  static_cast<int64_t>(ClockNow()), Exec().clockQueue.size());
    out += head;
    for (const ThreadRecord* r : Exec().threads)
        out += "  '" + r->name + "' (" + KindName(r->kind) + "): " + DescribeWait(r) + "\n";
    return out;
}

// ----------------------------------------------------------- armed map

namespace {

struct ArmedEntry {
    size_t size;
    ArmedKind kind;
    // The number of unmatched Arm calls for this address. The entry stays until it drops to zero.
    int count;
};

// This lock is separate from Lock(), since Wake calls Disarm while already holding Lock().
std::mutex& ArmedLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<uintptr_t, ArmedEntry>& Armed() {
    static auto* armed = new std::map<uintptr_t, ArmedEntry>;
    return *armed;
}

const char* ArmedName(ArmedKind k) {
    switch (k) {
    case ArmedKind::Timer: return "a queued timer";
    case ArmedKind::Dpc: return "a queued DPC";
    case ArmedKind::WorkItem: return "a queued work item";
    case ArmedKind::WaitedObject: return "an object threads are waiting on";
    }
    return "?";
}

}  // namespace

void Arm(const void* p, size_t size, ArmedKind kind) {
    std::lock_guard<std::mutex> guard(ArmedLock());
    // A repeated Arm of an address only raises the count, and the size and kind from the first Arm
    // are kept.
    auto [it, inserted] = Armed().emplace(reinterpret_cast<uintptr_t>(p), ArmedEntry{size, kind, 1});
    if (!inserted) ++it->second.count;
}

void Disarm(const void* p, ArmedKind) {
    std::lock_guard<std::mutex> guard(ArmedLock());
    auto it = Armed().find(reinterpret_cast<uintptr_t>(p));
    // Disarming an address that is not in the map does nothing, and the kind argument is not
    // checked.
    if (it != Armed().end() && --it->second.count == 0) Armed().erase(it);
}

void CheckNotArmed(const void* p, size_t size, const char* api) {
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> guard(ArmedLock());
    auto& armed = Armed();
    if (armed.empty()) return;
    auto it = armed.lower_bound(start);
    const std::pair<const uintptr_t, ArmedEntry>* hit = nullptr;
    // A size of zero is checked as one byte. This finds an armed entry that starts inside the
    // range being freed.
    if (it != armed.end() && it->first < start + (size ? size : 1)) hit = &*it;
    // Otherwise, the entry just below the range may reach into it. For example, an entry at 0x1000
    // of 0x40 bytes covers a free of 0x1020.
    if (!hit && it != armed.begin()) {
        --it;
        if (it->first + it->second.size > start) hit = &*it;
    }
    if (!hit) return;
    char text[256];
    std::snprintf(text, sizeof text, "%s: memory at %p (%zu bytes) holds %s at %p", api, p, size,
                  ArmedName(hit->second.kind), reinterpret_cast<void*>(hit->first));
    Bugcheck(TIMER_OR_DPC_INVALID, text);
}

void ClearArmed() {
    std::lock_guard<std::mutex> guard(ArmedLock());
    Armed().clear();
}

// Called by the pool before a block is freed.
void CheckPoolFree(PVOID p, SIZE_T size) { CheckNotArmed(p, size, "ExFreePool"); }

}  // namespace sim::detail

namespace sim {

std::string DescribeThreads() {
    std::lock_guard<std::mutex> guard(detail::Lock());
    return detail::DescribeThreadsLocked();
}

int ManagedThreadCount() {
    std::lock_guard<std::mutex> guard(detail::Lock());
    // The count covers every record in the thread list, host threads included.
    return static_cast<int>(detail::Exec().threads.size());
}

}  // namespace sim
