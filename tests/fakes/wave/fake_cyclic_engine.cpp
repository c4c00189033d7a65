/*
 * A CStreamEngine that keeps ICyclicControl's client bookkeeping for at most one registered
 * client, plus foreign client records, and never moves any data. Each client call first logs its
 * name under m_LogLock. It then checks the status fields and the per-slot failure list, and only
 * after that touches m_Client. Messages reach the registered callback through ExNotifyCallback on
 * the engine's callback object, so Send* has a listener only after RegisterClient succeeds. The
 * destructor unregisters and frees the client and frees every foreign record, so the record
 * pointers handed out stay valid until then.
 */
#include "tests/fakes/wave/fake_cyclic_engine.h"

#include <algorithm>
#include <cstring>

namespace wavefakes {

namespace {
// Tag used for every pool block this fake allocates: the engine, the client record and foreign
// records. Each free passes the same tag.
constexpr ULONG kTag = MakePoolTag("FCyc");
}

// The engine starts with the one reference taken here, which belongs to the caller. Formats are
// added in the given order for later FindFormat matching.
FakeCyclicEngine* FakeCyclicEngine::Create(bool capture, const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    auto* engine = new (NonPagedPoolNx, kTag) FakeCyclicEngine(capture);
    engine->AddRef();
    for (const auto& f : formats) engine->AddFormat(&f);
    return engine;
}

// The direction reaches the base's Init as 1 for capture and 0 for render.
FakeCyclicEngine::FakeCyclicEngine(bool capture) : CStreamEngine(NULL, 1) { Init(capture ? 1 : 0); }

// A still-registered client is taken off the callback object before its record is freed, so no
// later notification carries a freed record.
FakeCyclicEngine::~FakeCyclicEngine() {
    if (m_Client) {
        UnregisterCallback(m_Client->Registration);
        ExFreePoolWithTag(m_Client, kTag);
    }
    // Foreign records never registered a callback, so freeing them is all that is needed.
    for (PCYCLIC_CLIENT c : m_Foreign) ExFreePoolWithTag(c, kTag);
}

// Only the two fake-specific interfaces are answered here; every other IID goes to the stream
// engine.
NTSTATUS FakeCyclicEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_ICyclicControl) return ReturnInterface(static_cast<ICyclicControl*>(this), out);
    if (iid == IID_IDrmContentForward) return ReturnInterface(static_cast<IDrmContentForward*>(this), out);
    return CStreamEngine::NonDelegatingQueryInterface(iid, out);
}

// Log and failure list share one lock because client calls and test checks can come from different
// threads.
void FakeCyclicEngine::Note(const std::string& call) {
    std::lock_guard<std::mutex> guard(m_LogLock);
    m_Calls.push_back(call);
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<std::string> FakeCyclicEngine::Calls() {
    std::lock_guard<std::mutex> guard(m_LogLock);
    return m_Calls;
}

void FakeCyclicEngine::ClearCalls() {
    std::lock_guard<std::mutex> guard(m_LogLock);
    m_Calls.clear();
}

// Appends rather than replaces: a slot can hold several failures, Scripted answers the first of
// them, and Heal drops them all.
void FakeCyclicEngine::Fail(const std::string& slot, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(m_LogLock);
    m_Failures.emplace_back(slot, status);
}

void FakeCyclicEngine::Heal(const std::string& slot) {
    std::lock_guard<std::mutex> guard(m_LogLock);
    m_Failures.erase(std::remove_if(m_Failures.begin(), m_Failures.end(),
                                    [&slot](const auto& failure) { return failure.first == slot; }),
                     m_Failures.end());
}

// Returns the first matching entry in insertion order, else success. Example: Fail("run", A) then
// Fail("run", B) makes run answer A until Heal("run").
NTSTATUS FakeCyclicEngine::Scripted(const std::string& slot) {
    std::lock_guard<std::mutex> guard(m_LogLock);
    for (const auto& [name, status] : m_Failures)
        if (name == slot) return status;
    return STATUS_SUCCESS;
}

// With InstallsNothing set, the three install hooks succeed without reaching the stream engine, so
// the device model can hold this engine without a wave subdevice.
NTSTATUS FakeCyclicEngine::SetTopology(PUNKNOWN port, PUNKNOWN miniport) {
    return InstallsNothing ? STATUS_SUCCESS : CStreamEngine::SetTopology(port, miniport);
}
NTSTATUS FakeCyclicEngine::InstallMiniport(PDEVICE_OBJECT fdo, PIRP irp, PUNKNOWN adapter) {
    return InstallsNothing ? STATUS_SUCCESS : CStreamEngine::InstallMiniport(fdo, irp, adapter);
}
NTSTATUS FakeCyclicEngine::RemoveMiniport(PDEVICE_OBJECT fdo) {
    return InstallsNothing ? STATUS_SUCCESS : CStreamEngine::RemoveMiniport(fdo);
}

// m_Client is the only client slot, so the count is 0 or 1.
size_t FakeCyclicEngine::RegisteredClients() { return m_Client ? 1 : 0; }
PCYCLIC_CLIENT FakeCyclicEngine::Registered() { return m_Client; }

// Checks run in a fixed order: log, scripted failure, format match, busy, then allocation. Each
// early return leaves *client NULL and m_Client unchanged.
NTSTATUS FakeCyclicEngine::RegisterClient(ULONG priority, WAVEFORMATEXTENSIBLE* format, ULONG framesPerTransfer,
                                          ULONG transfers, PCALLBACK_FUNCTION callback, PVOID context,
                                          PCYCLIC_CLIENT* client) {
    Note("register");
    *client = NULL;
    NTSTATUS status = Scripted("register");
    if (!NT_SUCCESS(status)) return status;
    // The format must match one given to Create; otherwise FindFormat's status is returned as it
    // is.
    status = FindFormat(&format->Format);
    if (!NT_SUCCESS(status)) return status;
    if (m_Client) return STATUS_DEVICE_BUSY;  // one client is all the tests need
    auto* record = static_cast<PCYCLIC_CLIENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CYCLIC_CLIENT), kTag));
    memset(record, 0, sizeof(*record));
    record->Priority = priority;
    record->FramesPerTransfer = framesPerTransfer;
    record->Transfers = transfers;
    memcpy(&record->Format, format, sizeof(record->Format));
    // The direction comes from the engine, not from the caller.
    record->IsCapture = IsCapture();
    // The registration handle stored in the record is the handle UnregisterClient later compares.
    // Any failure here is reported as STATUS_INSUFFICIENT_RESOURCES, whatever the callback status
    // was.
    status = RegisterCallback(callback, context, &record->Registration);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(record, kTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record becomes the client only once its callback is registered.
    m_Client = record;
    *client = record;
    return STATUS_SUCCESS;
}

// The handle must be the current client's registration, so a foreign record's handle answers
// STATUS_UNSUCCESSFUL.
NTSTATUS FakeCyclicEngine::UnregisterClient(PVOID handle) {
    Note("unregister");
    if (NTSTATUS status = Scripted("unregister"); !NT_SUCCESS(status)) return status;
    if (m_Client == NULL || m_Client->Registration != handle) return STATUS_UNSUCCESSFUL;
    UnregisterCallback(handle);
    ExFreePoolWithTag(m_Client, kTag);
    m_Client = NULL;
    return STATUS_SUCCESS;
}

// The handle is not looked at. AcquireStatus is tested before the scripted slot, so it wins when
// both are set.
NTSTATUS FakeCyclicEngine::ClientAcquire(PVOID, PULONG framesPerTransfer, PULONG frameNumber) {
    Note("acquire");
    if (!NT_SUCCESS(AcquireStatus)) return AcquireStatus;
    if (NTSTATUS status = Scripted("acquire"); !NT_SUCCESS(status)) return status;
    *framesPerTransfer = m_Client->FramesPerTransfer;
    *frameNumber = 100;
    return STATUS_SUCCESS;
}

// The start frame is logged as "run:<frame>", e.g. "run:100". RunStatus wins over a scripted "run"
// failure.
NTSTATUS FakeCyclicEngine::ClientRun(PVOID, ULONG startFrame, PULONG framesPerTransfer, IDspNode*) {
    Note("run:" + std::to_string(startFrame));
    if (!NT_SUCCESS(RunStatus)) return RunStatus;
    if (NTSTATUS status = Scripted("run"); !NT_SUCCESS(status)) return status;
    // Release ordering publishes Running after the record's other fields. The FORMAT message with
    // the changed bit then reaches the callback synchronously, before Run returns.
    __atomic_store_n(&m_Client->Running, TRUE, __ATOMIC_RELEASE);
    SendFormat(m_Client, m_Client->FramesPerTransfer, m_Client->Transfers, true);
    *framesPerTransfer = m_Client->FramesPerTransfer;
    return STATUS_SUCCESS;
}

// Stop only clears Running; the client stays registered and its callback still receives messages.
NTSTATUS FakeCyclicEngine::ClientStop(PVOID, IDspNode*) {
    Note("stop");
    if (NTSTATUS status = Scripted("stop"); !NT_SUCCESS(status)) return status;
    if (m_Client == NULL) return STATUS_UNSUCCESSFUL;
    __atomic_store_n(&m_Client->Running, FALSE, __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
}

// Nothing is undone; only the scripted status is returned.
NTSTATUS FakeCyclicEngine::ClientRelease(PVOID) {
    Note("release");
    return Scripted("release");
}

// The content ID is only logged; the rights are ignored and this never fails.
NTSTATUS FakeCyclicEngine::SetContentId(ULONG contentId, PCDRMRIGHTS) {
    Note("content:" + std::to_string(contentId));
    return STATUS_SUCCESS;
}

// When raise is set, the callback runs at DISPATCH_LEVEL and the previous IRQL is restored
// afterwards; otherwise it runs at the caller's IRQL.
void FakeCyclicEngine::Publish(CYCLIC_CONTROL_MSG* message, bool raise) {
    KIRQL irql = PASSIVE_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ExNotifyCallback(m_pCallbackObject, message, NULL);
    if (raise) KeLowerIrql(irql);
}

void FakeCyclicEngine::SendBytesDone(ULONG bytes, PCYCLIC_CLIENT owner) {
    CYCLIC_CONTROL_MSG m = {};
    // If owner is NULL and no client is registered, pClient is NULL as well.
    m.pClient = owner ? owner : m_Client;
    m.Code = CYCLIC_MSG_BYTES_DONE;
    m.Bytes = bytes;
    Publish(&m, true);
}

void FakeCyclicEngine::SendFill(PUCHAR buffer, ULONG length, PCYCLIC_CLIENT owner) {
    CYCLIC_CONTROL_MSG m = {};
    m.pClient = owner ? owner : m_Client;
    m.Code = CYCLIC_MSG_RENDER_FILL;
    m.Buffer = buffer;
    m.Length = length;
    Publish(&m, true);
}

void FakeCyclicEngine::SendCapture(PUCHAR buffer, ULONG length, PCYCLIC_CLIENT owner) {
    CYCLIC_CONTROL_MSG m = {};
    m.pClient = owner ? owner : m_Client;
    m.Code = CYCLIC_MSG_CAPTURE_DATA;
    m.Buffer = buffer;
    m.Length = length;
    Publish(&m, true);
}

void FakeCyclicEngine::SendFormat(PCYCLIC_CLIENT owner, ULONG framesPerTransfer, ULONG transfers, bool changed) {
    CYCLIC_CONTROL_MSG m = {};
    m.pClient = owner;
    m.Code = CYCLIC_MSG_FORMAT;
    // The changed flag is ORed into the frame count. For example, 5 frames with changed set gives
    // 5 | CYCLIC_MSG_FORMAT_CHANGED, and a receiver masks the flag off to get 5 back.
    m.FramesPerTransfer = framesPerTransfer | (changed ? CYCLIC_MSG_FORMAT_CHANGED : 0);
    m.Transfers = transfers;
    Publish(&m, false);
}

// The record is marked running at ASIO priority and is never registered with the callback object.
// It only serves as a message owner until the engine is destroyed.
PCYCLIC_CLIENT FakeCyclicEngine::ForeignClient(const WAVEFORMATEXTENSIBLE& format, ULONG framesPerTransfer,
                                               ULONG transfers) {
    auto* record = static_cast<PCYCLIC_CLIENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CYCLIC_CLIENT), kTag));
    memset(record, 0, sizeof(*record));
    record->Priority = CYCLIC_CLIENT_ASIO;
    record->Registration = record;  // any handle other than the wave client's
    record->FramesPerTransfer = framesPerTransfer;
    record->Transfers = transfers;
    record->Format = format;
    record->Running = TRUE;
    m_Foreign.push_back(record);
    return record;
}

}  // namespace wavefakes
