// Holds a kernel mutex for one scope (PASSIVE_LEVEL). A kernel mutex may be
// taken again by the thread that owns it, so an operation of a node that
// calls another of the same node's operations holds it once more.
#pragma once

#include "nt/ke.h"

class CMutexHold {
public:
    explicit CMutexHold(PKMUTEX mutex) : m_Mutex(mutex) {
        KeWaitForSingleObject(m_Mutex, Executive, KernelMode, FALSE, NULL);
    }
    ~CMutexHold() { KeReleaseMutex(m_Mutex, FALSE); }
    CMutexHold(const CMutexHold&) = delete;
    CMutexHold& operator=(const CMutexHold&) = delete;

private:
    PKMUTEX m_Mutex;
};
