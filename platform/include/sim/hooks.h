// Test hooks into the kernel stand-in: a test stops a thread at a chosen
// point of the stand-in's work to force an interleaving with other threads.
#pragma once

#include <functional>

#include "nt/ke.h"

namespace sim {

// Calls `hook` on the releasing thread after every KeReleaseMutex that
// leaves the mutex free (an empty hook removes it): a test stops a driver
// right after it lets a lock go.
void SetMutexReleasedHook(std::function<void(PRKMUTEX)> hook);

// Calls `hook` on the releasing thread after every
// KeReleaseInStackQueuedSpinLock, once the lock is free and the IRQL back
// where it was (an empty hook removes it): a test stops a driver right
// after it leaves a spin-locked section.
void SetSpinLockReleasedHook(std::function<void(PKSPIN_LOCK)> hook);

// Where KeSetEvent calls the event hook: before the event changes, or after
// it is set and its waiters are released.
enum class EventSetPoint { Before, After };

// Calls `hook` on the setting thread at both points of every KeSetEvent,
// outside the stand-in's own locks (an empty hook removes it): a test
// holds a driver at the moment it signals an event, with whatever it holds
// then still held.
void SetEventSetHook(std::function<void(PRKEVENT, EventSetPoint)> hook);

}  // namespace sim
