// CMutexLock over a kernel mutex.
#include "base/mutex_lock.h"

// Level 0, and the mutex starts unowned (signalled), so the first Lock returns at once.
CMutexLock::CMutexLock() { KeInitializeMutex(&m_Mutex, 0); }

BOOLEAN CMutexLock::Lock() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    return TRUE;
}

BOOLEAN CMutexLock::Reserved1() { return FALSE; }

BOOLEAN CMutexLock::Unlock() {
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}

BOOLEAN CMutexLock::Reserved2() { return FALSE; }

BOOLEAN CMutexLock::TryLock() {
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    // A zero time-out only polls: a mutex held by another thread yields STATUS_TIMEOUT rather than
    // STATUS_SUCCESS, so TryLock returns FALSE without blocking.
    return KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS;
}

BOOLEAN CMutexLock::TryUnlock() {
    KeReleaseMutex(&m_Mutex, FALSE);
    return TRUE;
}
