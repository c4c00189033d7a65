// Executor lifetime (start, stop, KernelScope and its end-of-scope checks)
// and the sim:: thread helpers (registration, TestThread, OutsideWait,
// Settle, Sleep).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "executor_internal.h"
#include "sim/debug.h"
#include "sim/object.h"
#include "sim/pool.h"
#include "sim/system.h"

namespace sim::detail {

// Called with Lock() held, as KernelScope's constructor does. It empties every queue and thread
// list, so the new run starts with no timers, DPCs or work items from an earlier one. The
// scheduler, DPC and worker threads start only after that reset.
void StartLocked(const ExecutorOptions& options) {
    Executor& e = Exec();
    e.options = options;
    // Each start gets a new generation. StopExecutor sets the records of host threads that outlive
    // a run to generation 0.
    e.generation.fetch_add(1);
    e.running = true;
    e.stopping = false;
    e.threads.clear();
    e.runningCount = 0;
    e.clockQueue.clear();
    e.timerKeys.clear();
    e.callbacks.clear();
    e.dpcQueue.clear();
    e.dpcRunning.clear();
    e.idleDpcThreads.clear();
    e.flushWaiters.clear();
    e.workQueue.clear();
    e.idleWorkers.clear();
    e.workerCount = 0;
    e.settleWaiters.clear();
    e.nextSeq = 1;
    bool realTime = options.clock == ClockMode::RealTime;
    e.wallDriven.store(realTime || options.stress);
    // Worked example: a real-time clock runs at speed 1.0. A virtual clock with stressSpeed 0 runs
    // at 50.0, and with stressSpeed 8 it runs at 8.0.
    e.speed.store(realTime ? 1.0 : (options.stressSpeed > 0 ? options.stressSpeed : 50.0));
    e.wallStartNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
    e.jumpOffset.store(0);
    // The virtual clock always begins at kBootInterruptTime, and SystemTimeNow maps this to
    // kBootSystemTime.
    e.virtualNow.store(kBootInterruptTime);
    ClearArmed();
    e.scheduler = std::thread(SchedulerLoop);
    // The thread counts fall back to a default when the option is 0 or less: 2 in stress mode,
    // otherwise 1.
    StartDpcThreads(options.dpcThreads > 0 ? options.dpcThreads : (options.stress ? 2 : 1));
    StartWorkers(options.initialWorkers > 0 ? options.initialWorkers : (options.stress ? 2 : 1));
}

namespace {

// Runs under Lock() once the scheduler has ended. A DPC or worker thread must be either waiting on
// its service queue or not waiting at all. Any system thread record still listed counts as a
// violation.
void CheckServiceThreadsIdle() {
    for (const ThreadRecord* r : Exec().threads) {
        bool service = r->kind == ThreadKind::Dpc || r->kind == ThreadKind::Worker;
        if (service && r->waitKind != WaitKind::ServiceQueue && r->waitKind != WaitKind::None)
            RuleViolation("executor stopped while a work item still blocks:\n" + DescribeThreadsLocked());
        if (r->kind == ThreadKind::System)
            RuleViolation("executor stopped while a system thread still runs:\n" + DescribeThreadsLocked());
    }
}

}  // namespace

// Does nothing when no executor runs. The scheduler thread, the service threads and the system
// threads are each moved out under the lock and joined only after it is released.
void StopExecutor() {
    Executor& e = Exec();
    std::unique_lock<std::mutex> lk(Lock());
    if (!e.running) return;
    e.stopping = true;
    NotifyScheduler();
    // The scheduler is joined with the lock released, so that it can still take the lock on its
    // way out.
    std::thread scheduler = std::move(e.scheduler);
    lk.unlock();
    if (scheduler.joinable()) scheduler.join();
    lk.lock();
    CheckServiceThreadsIdle();
    // Wakes the idle DPC and worker threads, which are then joined below.
    for (ThreadRecord* r : e.idleDpcThreads) Wake(r, STATUS_SUCCESS);
    for (ThreadRecord* r : e.idleWorkers) Wake(r, STATUS_SUCCESS);
    e.idleDpcThreads.clear();
    e.idleWorkers.clear();
    std::vector<std::thread> service = std::move(e.serviceThreads);
    std::vector<std::unique_ptr<SystemThreadSlot>> systems = std::move(e.systemThreads);
    lk.unlock();
    for (std::thread& t : service) t.join();
    for (auto& slot : systems)
        JoinSlot(*slot);
    lk.lock();
    // Host threads are never joined: they keep their records, and generation 0 marks those records
    // as belonging to a stopped run.
    for (ThreadRecord* r : e.threads) r->generation = 0;  // host threads still alive
    e.threads.clear();
    e.running = false;
    ClearArmed();
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

// Only the stress flag comes from the environment. It is set only when the variable is exactly
// "1", so "true" or "01" leave it off. Every other option keeps its default.
ExecutorOptions ExecutorOptions::FromEnvironment() {
    ExecutorOptions options;
    const char* stress = std::getenv("ZK_EXECUTOR_STRESS");
    options.stress = stress != nullptr && std::strcmp(stress, "1") == 0;
    return options;
}

LONGLONG Now() { return ClockNow(); }
// Worked example: right after a start, virtualNow is kBootInterruptTime, so this returns
// kBootSystemTime. Once the clock has moved n ticks, it returns kBootSystemTime + n.
LONGLONG SystemTimeNow() { return ClockNow() - kBootInterruptTime + kBootSystemTime; }

// The options are read under the lock because StartLocked rewrites them.
bool StressMode() {
    std::lock_guard<std::mutex> guard(Lock());
    return Exec().options.stress;
}

ClockMode CurrentClockMode() {
    std::lock_guard<std::mutex> guard(Lock());
    return Exec().options.clock;
}

// ------------------------------------------------------------------ scope

namespace {

// Waits for every system thread to end; returns whether there was one.
bool WaitForSystemThreads() {
    // Finds the first slot that is not done. It takes a reference under the lock, so the object
    // outlives the wait, which happens without the lock. It repeats until no slot is left running.
    bool waited = false;
    for (;;) {
        PKTHREAD object = nullptr;
        {
            std::lock_guard<std::mutex> guard(Lock());
            for (auto& slot : Exec().systemThreads) {
                if (!slot->done) {
                    object = slot->object;
                    ObReferenceObject(object);
                    break;
                }
            }
        }
        if (!object) return waited;
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(object);
        waited = true;
    }
}

// Waits until the queues are empty and every DPC and worker thread waits for
// work, letting the clock run (a work item may still sleep).
void Drain() {
    // Setting drainAll makes this settle wait also require idle DPC and worker threads. The flag
    // is cleared again once Block returns.
    ThreadRecord* r = Current();
    std::unique_lock<std::mutex> lk(Lock());
    r->drainAll = true;
    Exec().settleWaiters.push_back(r);
    Block(lk, r, WaitKind::Settle, "KernelScope::Finish", false, 0);
    r->drainAll = false;
}

// Gives one line for each timer still set, with its due time, and one summary line when callbacks
// are left. It returns an empty string when nothing is left.
std::string LeftoverClockEntries() {
    std::string out;
    std::lock_guard<std::mutex> guard(Lock());
    char line[160];
    for (auto& [timer, key] : Exec().timerKeys) {
        std::snprintf(line, sizeof line, "timer %p still set (due at interrupt time %lld)\n",
                      static_cast<const void*>(timer), static_cast<long long>(key.due));
        out += line;
    }
    if (!Exec().callbacks.empty()) {
        std::snprintf(line, sizeof line, "%zu scheduled callback(s) never ran or were cancelled\n",
                      Exec().callbacks.size());
        out += line;
    }
    return out;
}

// Puts the virtual clock back at its start when nothing is queued on it,
// so every episode of a long-lived scope sees the same times.
void RewindIdleClock() {
    std::lock_guard<std::mutex> guard(Lock());
    Executor& e = Exec();
    // With an entry queued, moving the clock back would push that entry's due time further from
    // now. A wall-driven clock is never rewound.
    if (e.wallDriven.load() || !e.clockQueue.empty() || !e.callbacks.empty()) return;
    e.virtualNow.store(kBootInterruptTime);
}

}  // namespace

// Only one scope may be active at a time. Any executor left running is stopped before the settings
// and the debug output are reset. The pool and handle baselines are taken after the start, so
// blocks the start itself allocates are not reported as left over.
KernelScope::KernelScope(const ExecutorOptions& options) {
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (Exec().scopeActive) RuleViolation("a KernelScope is already active");
    }
    StopExecutor();
    ResetSystemSettings();
    ClearDebugOutput();
    {
        std::lock_guard<std::mutex> guard(Lock());
        StartLocked(options);
        Exec().scopeActive = true;
        RegisterHostLocked("main");
    }
    poolBaseline_ = PoolLiveBlocks();
    handleBaseline_ = ObOpenHandleCount();
}

// A destructor cannot return the report, so any problems go to stderr instead.
KernelScope::~KernelScope() {
    if (finished_) return;
    ScopeReport report = Finish();
    if (!report.Clean()) std::fprintf(stderr, "KernelScope ended with problems:\n%s", report.problems.c_str());
}

// Only the first call does the work; any later call returns an empty report.
ScopeReport KernelScope::Finish() {
    if (finished_) return ScopeReport();
    finished_ = true;
    return EndEpisode(true);
}

// Ends an episode but keeps the executor running. It then resets the per-episode state and takes
// new baselines, so the next episode's leaks are counted from here.
ScopeReport KernelScope::Checkpoint() {
    if (finished_) return ScopeReport();
    ScopeReport report = EndEpisode(false);
    ClearDebugOutput();
    ResetSystemSettings();
    RewindIdleClock();
    poolBaseline_ = PoolLiveBlocks();
    handleBaseline_ = ObOpenHandleCount();
    return report;
}

// The end-of-episode checks; `finish` also stops the executor (before the
// namespace goes, as the service threads may still hold objects).
ScopeReport KernelScope::EndEpisode(bool finish) {
    ScopeReport report;
    // Repeats until a pass finds no system thread to wait for, so work queued while such a thread
    // ran is drained as well.
    do {
        Drain();  // a work item may still start a system thread
    } while (WaitForSystemThreads());
    // An ended thread drops its object's last reference after it signals.
    if (!finish) ReapEndedThreads();
    report.problems += LeftoverClockEntries();
    LONG resolution = TimerResolutionRequests();
    if (resolution != 0)
        report.problems += "ExSetTimerResolution requests outstanding: " + std::to_string(resolution) + "\n";
    // The main host record is dropped before the stop. scopeActive is cleared only after the
    // executor has fully stopped.
    if (finish) {
        {
            std::lock_guard<std::mutex> guard(Lock());
            UnregisterHostLocked();
        }
        StopExecutor();
        {
            std::lock_guard<std::mutex> guard(Lock());
            Exec().scopeActive = false;
        }
    }
    // The report on permanent objects is taken before ObResetNamespace clears the namespace.
    report.permanentObjects = ObPermanentReport();
    ObResetNamespace();
    // Worked example: a baseline of 12 live blocks and 15 at the end reports "3 more than at the
    // start", followed by the leak report.
    if (PoolLiveBlocks() != poolBaseline_)
        report.problems += "pool blocks left at the end (" + std::to_string(PoolLiveBlocks() - poolBaseline_) +
                           " more than at the start):\n" + PoolLeakReport();
    if (ObOpenHandleCount() != handleBaseline_)
        report.problems += "handles left open: " + std::to_string(ObOpenHandleCount() - handleBaseline_) + "\n";
    return report;
}

// ------------------------------------------------------- thread helpers

void Settle() {
    // Settle blocks, so it must be called at APC_LEVEL or below. Unlike Drain, it leaves drainAll
    // unset.
    CheckIrqlAtMost(APC_LEVEL, "sim::Settle");
    ThreadRecord* r = Current();
    std::unique_lock<std::mutex> lk(Lock());
    Exec().settleWaiters.push_back(r);
    Block(lk, r, WaitKind::Settle, "sim::Settle", false, 0);
}

void Sleep(LONGLONG delay) {
    LARGE_INTEGER interval;
    // The negative value makes KeDelayExecutionThread wait relative to now. For example, a delay
    // of 100 becomes -100.
    interval.QuadPart = -delay;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void RegisterCurrentThread(const char* name) {
    EnsureStarted();
    std::lock_guard<std::mutex> guard(Lock());
    ThreadRecord* r = RegisterHostLocked(name);
    // A null name keeps whatever name the record got at registration.
    if (name) r->name = name;
}

void UnregisterCurrentThread() {
    std::lock_guard<std::mutex> guard(Lock());
    UnregisterHostLocked();
}

bool IsCurrentThreadManaged() {
    std::lock_guard<std::mutex> guard(Lock());
    // After a stop, host records still exist, but the running flag makes this return false.
    return CurrentIfManaged() != nullptr && Exec().running;
}

void SetCurrentThreadName(const char* name) {
    ThreadRecord* r = Current();
    std::lock_guard<std::mutex> guard(Lock());
    r->name = name;
}

// The state lives on the heap because the thread's lambda holds a raw pointer to it. The
// destructor joins before deleting it.
struct TestThread::State {
    std::thread thread;
    KEVENT done;
    bool joined = false;
};

TestThread::TestThread(std::string name, std::function<void()> body) : state_(new State) {
    KeInitializeEvent(&state_->done, NotificationEvent, FALSE);
    EnsureStarted();
    ThreadRecord* r;
    {
        // Registered before it starts, so the clock cannot move in between.
        std::lock_guard<std::mutex> guard(Lock());
        r = CreateHostRecordLocked(name.c_str());
    }
    State* s = state_;
    // The body takes over the pre-made record and sets ownsRecord. The done event is set only
    // after the owned-mutex check.
    s->thread = std::thread([s, r, body = std::move(body)] {
        TlsSlot& t = Tls();
        t.record = r;
        t.ownsRecord = true;
        body();
        // The record (and the KTHREAD a mutex names as owner) is freed when
        // this thread exits: a mutex still owned would point at freed memory.
        if (r->ownedMutexes != 0) RuleViolation("test thread '" + r->name + "' ended holding a mutex");
        KeSetEvent(&s->done, 0, FALSE);
    });
}

TestThread::~TestThread() {
    Join();
    delete state_;
}

// Waits on the kernel event first, so the wait goes through the executor's own waiting. The join
// then only waits for the host thread to exit. The joined flag makes repeated calls and the
// destructor's call harmless.
void TestThread::Join() {
    if (state_->joined) return;
    state_->joined = true;
    KeWaitForSingleObject(&state_->done, Executive, KernelMode, FALSE, nullptr);
    state_->thread.join();
}

// Marks the thread as waiting outside the executor. It no longer counts as running, and when it
// was the last running thread the scheduler is notified.
OutsideWait::OutsideWait(const char* what) : active_(true) {
    ThreadRecord* r = Current();
    std::lock_guard<std::mutex> guard(Lock());
    r->waitKind = WaitKind::Outside;
    r->waitApi = what;
    if (--Exec().runningCount == 0) NotifyScheduler();
}

OutsideWait::~OutsideWait() {
    if (!active_) return;
    std::lock_guard<std::mutex> guard(Lock());
    ThreadRecord* r = CurrentIfManaged();
    // The running count is restored only if the thread is still managed and still marked Outside,
    // for example not when the executor was stopped in between.
    if (r == nullptr || r->waitKind != WaitKind::Outside) return;
    r->waitKind = WaitKind::None;
    ++Exec().runningCount;
}

}  // namespace sim
