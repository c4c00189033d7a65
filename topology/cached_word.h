// One word of a unit's cached state that a property request and a
// device-status thread (or the audio path) both touch. It is read and
// written whole through the processor's atomic operations, with no lock:
// a reader never waits, at any IRQL and in paged or non-paged memory, and
// never sees a value half written.
#pragma once

#include "nt/ke.h"

class CCachedWord {
public:
    explicit CCachedWord(ULONG value = 0) : m_Value(static_cast<LONG>(value)) {}
    CCachedWord(const CCachedWord&) = delete;
    CCachedWord& operator=(const CCachedWord&) = delete;

    ULONG Get() const { return static_cast<ULONG>(ReadNoFence(&m_Value)); }
    void Set(ULONG value) { InterlockedExchange(&m_Value, static_cast<LONG>(value)); }

private:
    volatile LONG m_Value;
};

// A count worked out once from what never changes after a unit's Init:
// `cached` holds 0 until counted, else count + 1. Without a word to keep
// it in, the count is worked out every time.
template <typename CountFn>
ULONG CountOnce(CCachedWord* cached, CountFn count) {
    const ULONG kept = cached != NULL ? cached->Get() : 0;
    if (kept != 0) return kept - 1;
    const ULONG n = count();
    if (cached != NULL) cached->Set(n + 1);
    return n;
}

// The same for one element of a cached array of levels.
inline LONG ReadCachedLevel(const LONG* levels, ULONG index) { return ReadNoFence(&levels[index]); }
inline void WriteCachedLevel(LONG* levels, ULONG index, LONG level) { InterlockedExchange(&levels[index], level); }
