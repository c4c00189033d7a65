// The start-failure lines.
#include "base/start_log.h"

#include "nt/dbg.h"

NTSTATUS LogStartFailure(const char* step, NTSTATUS status) {
    // Any status NT_SUCCESS accepts, informational ones included, prints nothing; the cast feeds
    // the %x conversion.
    if (!NT_SUCCESS(status))
        DbgPrint("start: %s failed (status %x); the device is not started\n", step, (unsigned)status);
    return status;
}

// Same line as LogStartFailure with the interface number ahead of it; status returns unchanged.
NTSTATUS LogInterfaceStartFailure(ULONG interfaceNumber, const char* step, NTSTATUS status) {
    if (!NT_SUCCESS(status))
        DbgPrint("interface %u: %s failed (status %x); the device is not started\n", (unsigned)interfaceNumber, step,
                 (unsigned)status);
    return status;
}
