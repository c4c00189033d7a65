// The ASIO interface's clients, settings and queries: open and close of a
// handle, the driver name, channels, sample types, latencies, rates, the
// I/O format and the notify events. Every method runs at PASSIVE_LEVEL and
// holds the device lock for its whole run.
#include "adapter/asio/asio_pins.h"
#include "adapter/family_choice.h"
#include "adapter/usb_audio_hal.h"
#include "interfaces/settings.h"
#include "nt/rtl.h"
#include "usb/usbd.h"

namespace {

// The name of a device without a product string.
constexpr char kDefaultDriverName[] = "Tavrel USB ASIO Device";
constexpr ULONG kProductStringBytes = 260;
constexpr ULONG kProductStringRequest = 256;
constexpr USHORT kLanguageUs = 0x0409;
constexpr ULONG kPinNameBytes = 102;

// Holds the device lock for a scope, so every early return releases it. It is not copyable, so
// each lock is released exactly once.
class DeviceLockGuard {
public:
    explicit DeviceLockGuard(CMutexLock& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~DeviceLockGuard() { m_Lock.Unlock(); }
    DeviceLockGuard(const DeviceLockGuard&) = delete;
    DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

private:
    CMutexLock& m_Lock;
};

VOID WriteSetting(PDEVICE_OBJECT fdo, ULONG value, PCWSTR name) {
    SettingsNumberValue(fdo, SETTINGS_OP_WRITE, &value, sizeof(value), name);  // a failed write is ignored
}

// The size protocol of a variable-length reply: *length 0 asks for the
// size, a shorter one is refused with the size needed.
NTSTATUS SizeAnswer(const VOID* out, ULONG* length, ULONG needed) {
    // Example: out NULL with *length 0 sets *length to the size needed and returns
    // STATUS_BUFFER_OVERFLOW; out NULL with a nonzero length is refused. With out given, a *length
    // of 12 against 16 needed becomes 16 and returns STATUS_BUFFER_TOO_SMALL.
    if (out == NULL) {
        if (*length != 0) return STATUS_INVALID_PARAMETER;
        *length = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*length < needed) {
        *length = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // On success *length is left as it was, and the caller sets it.
    return STATUS_SUCCESS;
}

}  // namespace

// ---- clients ----------------------------------------------------------------

NTSTATUS CUsbAudioHal::AsioOpen(PFILE_OBJECT file) {
    // Each open gets a new client. It is seeded with the device-wide sample type, latency index
    // and rate, but always starts in PCM whatever m_nAsioIoFormat holds. It is inserted at the
    // head, so AsioFindClient sees newer clients first.
    DeviceLockGuard guard(DeviceLock);
    auto* client = static_cast<PASIO_CLIENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ASIO_CLIENT), ADAPTER_USB_TAG));
    if (client == NULL) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(client, sizeof(*client));
    client->FileObject = file;
    client->SampleType = m_Asio.m_nAsioSampleType;
    client->LatencyIndex = m_Asio.m_nAsioLatencyIndex;
    client->SampleRate = m_Asio.m_nAsioSampleRate;
    client->IoFormat = ASIO_IO_FORMAT_PCM;
    InsertHeadList(&m_Asio.m_AsioClients, &client->ListEntry);
    return STATUS_SUCCESS;
}

// Always fails.
NTSTATUS CUsbAudioHal::AsioUnused(PFILE_OBJECT) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CUsbAudioHal::AsioClose(PFILE_OBJECT file) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client)) return STATUS_UNSUCCESSFUL;
    // A client that created buffers has them stopped and disposed before its event references are
    // dropped.
    if (client->BuffersCreated == 1) {
        AsioStopOwner(client);
        AsioDisposeBuffers(file);
    }
    if (client->BufferSwitchEvent != NULL) {
        ObDereferenceObject(client->BufferSwitchEvent);
        client->BufferSwitchEvent = NULL;
    }
    // The owner's close, or any close while no buffers are owned, stores the pending sample type
    // and makes it the type in effect. A non-owner's close while another client owns buffers
    // leaves it pending.
    if (m_Asio.m_pAsioOwner == client) {
        m_Asio.m_pAsioOwner = NULL;
        m_Asio.m_bAsioBuffersOwned = 0;
        AsioSaveSampleType();
    } else if (m_Asio.m_bAsioBuffersOwned == 0) {
        AsioSaveSampleType();
    }
    if (client->NotifyEvent != NULL) {
        ObDereferenceObject(client->NotifyEvent);
        client->NotifyEvent = NULL;
    }
    // The client is unlinked and freed only after both of its event references are released.
    RemoveEntryList(&client->ListEntry);
    ExFreePoolWithTag(client, ADAPTER_USB_TAG);
    return STATUS_SUCCESS;
}

// Stores the pending type under ASIOMLDataBitDepth (a failed write is ignored) and makes it the
// type in effect, which AsioMakeBuffer and AsioGetChannelInfo read.
VOID CUsbAudioHal::AsioSaveSampleType() {
    WriteSetting(Fdo, m_Asio.m_nAsioPendingSampleType, u"ASIOMLDataBitDepth");
    m_Asio.m_nAsioSampleType = m_Asio.m_nAsioPendingSampleType;
}

// Sets the notify event of every client, the caller's included; clients without one are skipped.
VOID CUsbAudioHal::AsioSignalClients() {
    for (PLIST_ENTRY e = m_Asio.m_AsioClients.Flink; e != &m_Asio.m_AsioClients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, ASIO_CLIENT, ListEntry);
        if (client->NotifyEvent != NULL) KeSetEvent(client->NotifyEvent, IO_SOUND_INCREMENT, FALSE);
    }
}

NTSTATUS CUsbAudioHal::AsioSetNotifyEvent(PFILE_OBJECT file, const HANDLE* event) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    // Each client may hold one notify event, so a second set is refused until a clear.
    if (!AsioFindClient(file, &client) || event == NULL || client->NotifyEvent != NULL)
        return STATUS_INVALID_PARAMETER;
    PVOID object = NULL;
    // The handle is resolved in user mode, requiring modify-state access and an event object. The
    // reference is held until a clear or a close.
    NTSTATUS status = ObReferenceObjectByHandle(*event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, NULL);
    if (NT_SUCCESS(status)) client->NotifyEvent = static_cast<PKEVENT>(object);
    return status;
}

NTSTATUS CUsbAudioHal::AsioClearNotifyEvent(PFILE_OBJECT file) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    // Clearing with no event set is refused.
    if (!AsioFindClient(file, &client) || client->NotifyEvent == NULL) return STATUS_INVALID_PARAMETER;
    ObDereferenceObject(client->NotifyEvent);
    client->NotifyEvent = NULL;
    return STATUS_SUCCESS;
}

// ---- names and channels -------------------------------------------------------

NTSTATUS CUsbAudioHal::AsioGetDriverName(PFILE_OBJECT file, CHAR* out, ULONG* length) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || length == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR index = m_Transport.ProductStringIndex();
    // Index 0 means the device has no product string, so the fixed default name is returned.
    if (index == 0) {
        const ULONG nameLength = sizeof(kDefaultDriverName) - 1;
        // *length 0 asks for the size: the name plus its terminator. Otherwise the name is cut to
        // fit: a *length of 10 copies 9 characters and a 0, and *length becomes 10.
        if (*length == 0) {
            *length = nameLength + 1;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (out == NULL) return STATUS_INVALID_PARAMETER;
        const ULONG copied = *length - 1 < nameLength ? *length - 1 : nameLength;
        RtlCopyMemory(out, kDefaultDriverName, copied);
        out[copied] = 0;
        *length = copied + 1;
        return STATUS_SUCCESS;
    }
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kProductStringBytes, ADAPTER_USB_TAG));
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(buffer, kProductStringBytes);
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // A synchronous GET_DESCRIPTOR for the string at `index` in US English, reading at most
    // kProductStringRequest bytes into the zeroed buffer.
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, index, kLanguageUs, buffer, NULL,
                                 kProductStringRequest, NULL);
    NTSTATUS status = m_Transport.SubmitUrbSync(&urb);
    if (NT_SUCCESS(status)) {
        // The descriptor's own length, bounded by what arrived; a reply that
        // is not a string descriptor names nothing.
        ULONG received = urb.UrbControlDescriptorRequest.TransferBufferLength;
        if (received > kProductStringRequest) received = kProductStringRequest;
        // A failure here still runs the trimming below, but the conversion and the reply are
        // skipped.
        if (received < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE || buffer[0] < 2) status = STATUS_UNSUCCESSFUL;
        ULONG units = StringDescriptorUnits(buffer, received);
        auto* text = reinterpret_cast<PWCHAR>(buffer + 2);
        while (units > 0 && text[units - 1] == 0x0020) --units;
        text[units] = 0;
        ANSI_STRING ansi = {};
        UNICODE_STRING wide;
        wide.Buffer = text;
        wide.Length = (USHORT)(units * sizeof(WCHAR));
        wide.MaximumLength = (USHORT)(wide.Length + sizeof(WCHAR));
        // TRUE has the ANSI buffer allocated; RtlFreeAnsiString releases it below.
        if (NT_SUCCESS(status)) status = RtlUnicodeStringToAnsiString(&ansi, &wide, TRUE);
        if (NT_SUCCESS(status)) {
            const ULONG needed = ansi.Length + 1u;
            // In this path *length 0 asks for the size even when out is given. A short length gets
            // the size with STATUS_BUFFER_TOO_SMALL, while a NULL out with a nonzero length leaves
            // *length untouched.
            if (*length == 0) {
                status = STATUS_BUFFER_OVERFLOW;
            } else if (*length < needed || out == NULL) {
                status = out == NULL ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
            } else {
                RtlCopyMemory(out, ansi.Buffer, ansi.Length);
                out[ansi.Length] = 0;
            }
            if (status != STATUS_INVALID_PARAMETER) *length = needed;
            RtlFreeAnsiString(&ansi);
        }
    }
    // The descriptor buffer is freed on every path after its allocation.
    ExFreePoolWithTag(buffer, ADAPTER_USB_TAG);
    return status;
}

NTSTATUS CUsbAudioHal::AsioGetChannels(PFILE_OBJECT file, ULONG* out, ULONG outLength) {
    // The reply is four ULONGs: pin count, output channels, input channels, and a last slot that
    // stays 0. They are zeroed before the lock and before the caller is checked.
    if (out == NULL || outLength != 16) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(out, 16);
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client)) return STATUS_INVALID_PARAMETER;
    ULONG pins = 0;
    for (ULONG i = 0, n = GetStreamEngineCount(); i < n; ++i) {
        if (!AsioIsPin(i)) continue;
        IStreamEngine* pin = NULL;
        NTSTATUS status = GetStreamEngine(i, &pin);
        if (!NT_SUCCESS(status)) return status;
        if (pin == NULL) return STATUS_UNSUCCESSFUL;
        // Channels are counted under the device-wide I/O format, not the client's. Render pins add
        // to slot 1 and capture pins to slot 2.
        out[pin->IsCapture() ? 2 : 1] += AsioChannelCount(pin, m_Asio.m_nAsioIoFormat);
        ++pins;
    }
    // With no ASIO pin the call fails, leaving the zeroed slots.
    if (pins == 0) return STATUS_INVALID_PARAMETER;
    out[0] = pins;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetChannelInfo(PFILE_OBJECT file, ASIOChannelInfo* inOut, ULONG outLength) {
    // The name buffer comes from paged pool before the lock is taken, and is freed after the lock
    // on every path.
    auto* name = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, kPinNameBytes, ADAPTER_USB_TAG));
    if (name == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client;
    DeviceLock.Lock();
    if (inOut != NULL && outLength == sizeof(ASIOChannelInfo) && AsioFindClient(file, &client)) {
        // Channels are numbered across the direction's pins in walk order. With output pins of 2
        // and 8 channels, channel 5 reaches the second pin at total 10 and is named with local
        // index 5 - (10 - 8) = 3.
        const ULONG channel = (ULONG)inOut->channel;
        const ULONG isInput = inOut->isInput != 0;
        inOut->channelGroup = 0;
        ULONG total = 0;
        for (ULONG i = 0, n = GetStreamEngineCount(); i < n; ++i) {
            if (!AsioIsPin(i)) continue;
            IStreamEngine* pin = NULL;
            NTSTATUS found = GetStreamEngine(i, &pin);
            if (!NT_SUCCESS(found) || pin == NULL) {
                status = NT_SUCCESS(found) ? STATUS_UNSUCCESSFUL : found;
                break;
            }
            if (pin->IsCapture() != isInput) continue;
            const ULONG count = AsioChannelCount(pin, client->IoFormat);
            total += count;
            // A channel past every pin of the direction leaves the status at
            // STATUS_INVALID_PARAMETER.
            if (total <= channel) continue;
            RtlZeroMemory(name, kPinNameBytes);
            pin->GetName(name);
            RtlZeroMemory(inOut->name, sizeof(inOut->name));
            RtlStringCchPrintfA(inOut->name, sizeof(inOut->name), "%ws_%02d ch", name,
                                (int)(channel - (total - count)));
            // Active means that some client owns buffers, not that this channel was selected.
            inOut->isActive = m_Asio.m_pAsioOwner != NULL ? 1 : 0;
            // PCM reports the device-wide type in effect, not the client's or the pending one.
            inOut->type = client->IoFormat == ASIO_IO_FORMAT_DSD ? ASIOSTDSDInt8MSB1 : (LONG)m_Asio.m_nAsioSampleType;
            status = STATUS_SUCCESS;
            break;
        }
    }
    DeviceLock.Unlock();
    ExFreePoolWithTag(name, ADAPTER_USB_TAG);
    return status;
}

// ---- sample types and latencies ----------------------------------------------------

NTSTATUS CUsbAudioHal::AsioGetBuffersCreated(PFILE_OBJECT file, ULONG* out) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || out == NULL) return STATUS_INVALID_PARAMETER;
    *out = m_Asio.m_bAsioBuffersOwned;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetSampleTypes(PFILE_OBJECT file, ULONG* out, ULONG* length) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || length == NULL) return STATUS_INVALID_PARAMETER;
    // All candidates start marked, and each pin's offers are ANDed in, so a type is listed only if
    // every ASIO pin offers it.
    BOOLEAN marked[kAsioSampleTypeCandidateCount] = {TRUE, TRUE, TRUE, TRUE, TRUE};
    NTSTATUS walk = STATUS_INVALID_PARAMETER;  // no ASIO pin
    for (ULONG i = 0, n = GetStreamEngineCount(); i < n; ++i) {
        if (!AsioIsPin(i)) continue;
        IStreamEngine* pin = NULL;
        NTSTATUS found = GetStreamEngine(i, &pin);
        if (!NT_SUCCESS(found) || pin == NULL) {
            walk = NT_SUCCESS(found) ? STATUS_UNSUCCESSFUL : found;
            break;
        }
        walk = STATUS_SUCCESS;
        BOOLEAN offered[kAsioSampleTypeCandidateCount] = {};
        AsioSampleTypeFromFormat(pin, offered);
        for (ULONG c = 0; c < kAsioSampleTypeCandidateCount; ++c) marked[c] = marked[c] && offered[c];
    }
    ULONG count = 0;
    for (BOOLEAN m : marked) count += m ? 1 : 0;
    // The reply is the pending type, the count, then the types in candidate order; 3 types need 8
    // + 12 = 20 bytes.
    const ULONG needed = 8 + 4 * count;
    // Only a size query reports a failed walk. With a buffer given, the marks gathered so far are
    // answered.
    if (out == NULL && *length == 0 && !NT_SUCCESS(walk)) return walk;
    NTSTATUS status = SizeAnswer(out, length, needed);
    if (status != STATUS_SUCCESS) return status;
    // Answering also resets the client's own type to the pending device-wide one.
    client->SampleType = m_Asio.m_nAsioPendingSampleType;
    out[0] = m_Asio.m_nAsioPendingSampleType;
    out[1] = count;
    ULONG at = 2;
    for (ULONG c = 0; c < kAsioSampleTypeCandidateCount; ++c)
        if (marked[c]) out[at++] = kAsioSampleTypeCandidates[c];
    *length = needed;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetLatencyTable(PFILE_OBJECT file, ULONG* out, ULONG* length) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || length == NULL) return STATUS_INVALID_PARAMETER;
    // 40 bytes hold the current index, the entry count and the latencies in milliseconds.
    NTSTATUS status = SizeAnswer(out, length, 40);
    if (status != STATUS_SUCCESS) return status;
    client->LatencyIndex = m_Asio.m_nAsioLatencyIndex;
    out[0] = m_Asio.m_nAsioLatencyIndex;
    out[1] = ASIO_LATENCY_TABLE_ENTRIES;
    for (ULONG i = 0; i < ASIO_LATENCY_TABLE_ENTRIES; ++i) out[2 + i] = ASIO_LATENCY_TABLE_MS[i];
    return STATUS_SUCCESS;
}

// The type only becomes pending device-wide until AsioSaveSampleType commits it; every client's
// notify event is then set.
NTSTATUS CUsbAudioHal::AsioSetSampleType(PFILE_OBJECT file, ULONG type) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client)) return STATUS_INVALID_PARAMETER;
    client->SampleType = type;
    m_Asio.m_nAsioPendingSampleType = type;
    AsioSignalClients();
    return STATUS_SUCCESS;
}

// An index past the table is refused: it would index past the latencies.
NTSTATUS CUsbAudioHal::AsioSetLatency(PFILE_OBJECT file, ULONG index) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    // The new index takes effect device-wide at once and is stored under ASIOMLDataLatency.
    if (!AsioFindClient(file, &client) || index >= ASIO_LATENCY_TABLE_ENTRIES) return STATUS_INVALID_PARAMETER;
    client->LatencyIndex = index;
    m_Asio.m_nAsioLatencyIndex = index;
    WriteSetting(Fdo, index, u"ASIOMLDataLatency");
    AsioSignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetLatencies(PFILE_OBJECT file, ULONG* out) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || out == NULL) return STATUS_INVALID_PARAMETER;
    // The index comes from device state, which AsioSetLatency keeps inside the table.
    const ULONG index = m_Asio.m_nAsioLatencyIndex;
    client->LatencyIndex = index;
    const ULONG t = ASIO_LATENCY_TABLE_MS[index];
    const ULONG r = client->SampleRate;
    // PCM: the first value is t ms of frames and the second is twice that; 10 ms at 48000 gives
    // 480 and 960.
    if (client->IoFormat != ASIO_IO_FORMAT_DSD) {
        out[0] = t * (r / 1000);
        out[1] = 2 * t * (r / 1000);
    } else if (r < ASIO_DSD_RATE_MIN) {
        out[0] = t * 2816;
        out[1] = t * 5632;
    } else if (r % 44100 == 0) {
        out[0] = t * (r / 44100) * 44;
        out[1] = t * (r / 44100) * 88;
    } else {
        out[0] = t * (r / 48000) * 48;
        out[1] = t * (r / 48000) * 96;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetBufferSize(PFILE_OBJECT file, ULONG* out) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || out == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG index = m_Asio.m_nAsioLatencyIndex;
    client->LatencyIndex = index;
    const ULONG* t = ASIO_LATENCY_TABLE_MS;
    const ULONG r = client->SampleRate;
    if (client->IoFormat != ASIO_IO_FORMAT_DSD) {
        // PCM: minimum from the first latency, maximum from the eighth, preferred from the current
        // index, granularity 1. At 48000 this gives 192, 2400, and 480 for 10 ms.
        const ULONG f = r / 1000;
        out[0] = t[0] * f;
        out[1] = t[7] * f;
        out[2] = t[index] * f;
        out[3] = 1;
        return STATUS_SUCCESS;
    }
    // DSD needs a multiple of 44100 or 48000 at or above the minimum. The minimum uses the second
    // latency, index 0 is raised to 1, and the granularity is the multiple. At 2822400: 6 x 64 x
    // 44 = 16896 and 50 x 64 x 44 = 140800.
    if (r < ASIO_DSD_RATE_MIN || (r % 44100 != 0 && r % 48000 != 0)) return STATUS_INVALID_PARAMETER;
    const bool base44 = r % 44100 == 0;
    const ULONG k = base44 ? r / 44100 : r / 48000;
    const ULONG b = base44 ? 44 : 48;
    out[0] = t[1] * k * b;
    out[1] = t[7] * k * b;
    out[2] = t[index > 0 ? index : 1] * k * b;
    out[3] = k;
    return STATUS_SUCCESS;
}

// ---- rates and I/O formats ------------------------------------------------------

NTSTATUS CUsbAudioHal::AsioGetSampleRate(PFILE_OBJECT file, ULONG* out) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || out == NULL) return STATUS_INVALID_PARAMETER;
    *out = m_Asio.m_nAsioSampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioCanSampleRate(PFILE_OBJECT file, const ULONG* rate) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || rate == NULL) return STATUS_INVALID_PARAMETER;
    // The rate is tested against every ASIO pin under the client's own I/O format, without the
    // range checks a set applies.
    return AsioWalkPins(TRUE, client->IoFormat, *rate);
}

// A rate must suit the caller's I/O format; a PCM rate under 1 kHz gives
// no frames per millisecond and is refused as well.
NTSTATUS CUsbAudioHal::AsioSetSampleRate(PFILE_OBJECT file, const ULONG* rate) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || rate == NULL) return STATUS_INVALID_PARAMETER;
    // The signed view turns rates of 2^31 or more negative, which fails both the PCM floor and the
    // DSD minimum.
    const LONG value = (LONG)*rate;
    if (client->IoFormat == ASIO_IO_FORMAT_PCM) {
        if (value >= ASIO_DSD_RATE_MIN || value < 1000) return STATUS_INVALID_PARAMETER;
    } else if (client->IoFormat != ASIO_IO_FORMAT_DSD || value < ASIO_DSD_RATE_MIN) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AsioWalkPins(TRUE, client->IoFormat, *rate);
    if (!NT_SUCCESS(status)) return status;
    // With buffers created the client keeps the rate its rings were sized for. Only the
    // device-wide rate changes and is stored, and then every client is notified.
    if (client->BuffersCreated != 1) client->SampleRate = *rate;
    m_Asio.m_nAsioSampleRate = *rate;
    WriteSetting(Fdo, *rate, u"ASIOMLSampleRate");
    if (client->BuffersCreated == 1) AsioSignalClients();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioCanIoFormat(PFILE_OBJECT file, const ULONG* mode) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || mode == NULL) return STATUS_INVALID_PARAMETER;
    // The mode is passed unchecked; the per-pin tests refuse unknown modes, and a device with no
    // ASIO pin fails.
    return AsioWalkPins(FALSE, *mode, 0);
}

NTSTATUS CUsbAudioHal::AsioSetIoFormat(PFILE_OBJECT file, const ULONG* mode) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || mode == NULL) return STATUS_INVALID_PARAMETER;
    // Both the client's and the device-wide format change. Nothing is stored or signalled, and
    // created buffers keep the format they were made with.
    NTSTATUS status = AsioWalkPins(FALSE, *mode, 0);
    if (!NT_SUCCESS(status)) return status;
    client->IoFormat = *mode;
    m_Asio.m_nAsioIoFormat = *mode;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioHal::AsioGetIoFormat(PFILE_OBJECT file, ULONG* out) {
    DeviceLockGuard guard(DeviceLock);
    PASIO_CLIENT client;
    if (!AsioFindClient(file, &client) || out == NULL) return STATUS_INVALID_PARAMETER;
    *out = client->IoFormat;
    return STATUS_SUCCESS;
}
