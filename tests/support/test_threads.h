// Test threads that end on every exit path of a test, and the pieces of a
// test that holds one thread at a chosen point (a stand-in hook) while
// another runs.
//
// LoopingThread runs its body until told to stop; its destructor stops and
// joins it, so a failed ASSERT (which leaves the test function early)
// cannot leave the thread looping. RacePartner runs one piece of work on a
// second thread at the same moment as another on the calling thread, round
// after round, for tests that race two requests; its waits go through the
// stand-in's events, so a waiting partner lets the virtual clock run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "nt/ke.h"
#include "sim/executor.h"

namespace sim {

class LoopingThread {
public:
    // body(stop) is called once; it returns when stop becomes true.
    LoopingThread(std::string name, std::function<void(const std::atomic<bool>& stop)> body)
        : m_Thread(std::move(name), [this, body = std::move(body)] { body(m_Stop); }) {}
    ~LoopingThread() { Stop(); }
    LoopingThread(const LoopingThread&) = delete;
    LoopingThread& operator=(const LoopingThread&) = delete;

    void Stop() {
        m_Stop = true;
        m_Thread.Join();
    }

private:
    std::atomic<bool> m_Stop{false};
    TestThread m_Thread;
};

// A short busy delay of about `steps` loop rounds: racing tests start one
// side a little later round by round, so the two requests meet at every
// offset.
inline void Stagger(int steps) {
    for (volatile int i = 0; i < steps * 200; i = i + 1) {
    }
}

class RacePartner {
public:
    explicit RacePartner(const char* name = "partner") {
        KeInitializeEvent(&m_Start, SynchronizationEvent, FALSE);
        KeInitializeEvent(&m_Done, SynchronizationEvent, FALSE);
        m_Thread = new TestThread(name, [this] { Serve(); });
    }
    ~RacePartner() {
        m_Work = nullptr;
        m_Quit = true;
        KeSetEvent(&m_Start, 0, FALSE);
        m_Thread->Join();
        delete m_Thread;
    }
    RacePartner(const RacePartner&) = delete;
    RacePartner& operator=(const RacePartner&) = delete;

    // Starts there on the partner, runs here on this thread as soon as the
    // partner is awake, and returns once both are done.
    void Race(const std::function<void()>& here, const std::function<void()>& there) {
        m_Work = &there;
        m_Awake = false;
        KeSetEvent(&m_Start, 0, FALSE);
        while (!m_Awake) std::this_thread::yield();
        here();
        KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, NULL);
        m_Work = nullptr;
    }

private:
    void Serve() {
        for (;;) {
            KeWaitForSingleObject(&m_Start, Executive, KernelMode, FALSE, NULL);
            if (m_Quit) return;
            m_Awake = true;
            (*m_Work)();
            KeSetEvent(&m_Done, 0, FALSE);
        }
    }

    KEVENT m_Start;
    KEVENT m_Done;
    const std::function<void()>* m_Work = nullptr;
    std::atomic<bool> m_Awake{false};
    std::atomic<bool> m_Quit{false};
    TestThread* m_Thread = nullptr;
};

// A one-shot gate between host threads: the held thread waits in Pass until
// the test opens it.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Reached = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Open; });
    }
    void WaitReached() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [this] { return m_Reached; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Reached = false;
    bool m_Open = false;
};

// Waits (real time) for a flag that another thread raises unless it is
// blocked; false when the span passed without it.
inline bool RaisedWithin(const std::atomic<bool>& flag, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sim
