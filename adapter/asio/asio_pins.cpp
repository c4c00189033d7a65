// Pin walks and tests of the ASIO operations: which stream engines are ASIO
// pins, what their formats offer, and the walk shared by the I/O-format
// and rate requests.
#include "adapter/asio/asio_pins.h"

#include "adapter/usb_audio_hal.h"
#include "stream/wave/wave_guids.h"

namespace {

// Picks the subformat a pin format must carry for an I/O format: the DSD subformat for
// ASIO_IO_FORMAT_DSD and the PCM one for any other value, so callers reject unknown modes before
// asking.
const GUID& SubFormatOf(ULONG ioFormat) {
    return ioFormat == ASIO_IO_FORMAT_DSD ? KSDATAFORMAT_SUBTYPE_VENDOR_DSD : KSDATAFORMAT_SUBTYPE_PCM;
}

// The sample type a format maps to, 0 for none.
ULONG TypeOfFormat(const WAVEFORMATEXTENSIBLE& f) {
    // The container bits decide first, then, for 32-bit containers, the valid bits: 32/16 gives
    // ASIOSTInt32LSB16, 32/24 gives ASIOSTInt32LSB24, and 32 with any other valid count gives
    // ASIOSTInt32LSB. The subformat is not looked at.
    switch (f.Format.wBitsPerSample) {
        case 16: return ASIOSTInt16LSB;
        case 24: return ASIOSTInt24LSB;
        case 32:
            if (f.Samples.wValidBitsPerSample == 16) return ASIOSTInt32LSB16;
            if (f.Samples.wValidBitsPerSample == 24) return ASIOSTInt32LSB24;
            return ASIOSTInt32LSB;
        default: return 0;
    }
}

}  // namespace

// The result is the largest channel count, not a sum: a pin with PCM formats of 2 and 8 channels
// reports 8. Formats whose GetFormat fails are skipped.
ULONG AsioChannelCount(IStreamEngine* pin, ULONG ioFormat) {
    if (ioFormat != ASIO_IO_FORMAT_PCM && ioFormat != ASIO_IO_FORMAT_DSD) return 0;
    ULONG most = 0;
    for (ULONG i = 0, n = pin->GetFormatCount(); i < n; ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        if (!NT_SUCCESS(pin->GetFormat(i, &f)) || f.SubFormat != SubFormatOf(ioFormat)) continue;
        if (f.Format.nChannels > most) most = f.Format.nChannels;
    }
    return most;
}

// Returns TRUE at the first format of the mode's subformat; a pin with no formats, or an unknown
// mode, gives FALSE.
BOOLEAN AsioPinSupportsIoFormat(IStreamEngine* pin, ULONG mode) {
    if (mode != ASIO_IO_FORMAT_PCM && mode != ASIO_IO_FORMAT_DSD) return FALSE;
    for (ULONG i = 0, n = pin->GetFormatCount(); i < n; ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        if (NT_SUCCESS(pin->GetFormat(i, &f)) && f.SubFormat == SubFormatOf(mode)) return TRUE;
    }
    return FALSE;
}

BOOLEAN AsioPinSupportsRate(IStreamEngine* pin, ULONG mode, ULONG rate) {
    if (mode != ASIO_IO_FORMAT_PCM && mode != ASIO_IO_FORMAT_DSD) return FALSE;
    for (ULONG i = 0, n = pin->GetFormatCount(); i < n; ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        if (!NT_SUCCESS(pin->GetFormat(i, &f)) || f.SubFormat != SubFormatOf(mode)) continue;
        // For PCM the rate must equal some format's nSamplesPerSec exactly.
        if (mode == ASIO_IO_FORMAT_PCM) {
            if (f.Format.nSamplesPerSec == rate) return TRUE;
            continue;
        }
        // A DSD format of 0 bits or under 2 channels has no rate to match.
        const ULONG bits = f.Format.wBitsPerSample;
        if (bits == 0 || f.Format.nChannels < 2) continue;
        // The DSD bit rate is divided down to the format's sample rate: 16-bit formats divide by
        // 16 alone, others by the bits and by the channel pairs. For example 2822400 with 32 bits
        // and 4 channels gives 2822400 / 32 / 2 = 44100; 2 or 3 channels divide by 1.
        const ULONG perSecond = bits == 16 ? rate / 16 : rate / bits / (f.Format.nChannels / 2u);
        if (f.Format.nSamplesPerSec == perSecond) return TRUE;
    }
    return FALSE;
}

// Flags are only set, never cleared, so the caller zeroes the array first. A format that maps to
// 0, or to a type that is not a candidate, marks nothing.
VOID AsioSampleTypeFromFormat(IStreamEngine* pin, BOOLEAN flags[kAsioSampleTypeCandidateCount]) {
    for (ULONG i = 0, n = pin->GetFormatCount(); i < n; ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        if (!NT_SUCCESS(pin->GetFormat(i, &f))) continue;
        const ULONG type = TypeOfFormat(f);
        for (ULONG c = 0; c < kAsioSampleTypeCandidateCount; ++c)
            if (kAsioSampleTypeCandidates[c] == type) flags[c] = TRUE;
    }
}

BOOLEAN AsioGeometry(ULONG rate, ULONG ioFormat, ULONG bufferFrames, ASIO_GEOMETRY* out) {
    // A DSD frame holds 64 bits, so 2822400 gives 44 frames per ms; PCM 48000 gives 48. Rates
    // under 1000 (under 64000 for DSD) give 0 and the call fails.
    const ULONG fpms = ioFormat == ASIO_IO_FORMAT_DSD ? rate / 64000 : rate / 1000;
    if (fpms == 0) return FALSE;
    // The buffer length in whole milliseconds, never under 2. For example 256 frames at 48 per ms
    // gives 5.
    ULONG ms = bufferFrames / fpms;
    if (ms < 2) ms = 2;
    out->FramesPerMs = fpms;
    // Under 8 ms each transfer spans 1 ms. Longer buffers use 2, 4 or 5 ms per transfer, and from
    // 20 ms on there are at most 5 transfers. For example 512 frames at 48/ms is 10 ms, so 2 ms by
    // 5 transfers; 40 ms gives 5 ms by 5.
    if (ms < 8) {
        out->FramesPerTransfer = 1;
        out->Transfers = ms;
    } else if (ms < 16) {
        out->FramesPerTransfer = 2;
        out->Transfers = ms / 2;
    } else if (ms < 20) {
        out->FramesPerTransfer = 4;
        out->Transfers = ms / 4;
    } else {
        out->FramesPerTransfer = 5;
        out->Transfers = ms / 5 > 5 ? 5 : ms / 5;
    }
    // Every branch leaves Transfers at 2 or more. All transfers but one are registered, except
    // that a pair registers both, so Registered is never under 2.
    out->Registered = out->Transfers == 2 ? 2 : out->Transfers - 1;
    return TRUE;
}

ULONG AsioRingSize(ULONG rate, ULONG ioFormat, ULONG sampleType, ULONG channels) {
    ULONGLONG frameBytes, framesPerSecond;
    if (ioFormat == ASIO_IO_FORMAT_DSD) {
        // A DSD frame is 8 bytes per channel, at rate / 64 frames per second.
        frameBytes = 8ull * channels;
        framesPerSecond = rate / 64;
    } else {
        frameBytes = (ULONGLONG)AsioSampleTypeWidth(sampleType) * channels;
        framesPerSecond = rate;
    }
    if (frameBytes == 0) return 0;
    // This is 40 ms of frames, rounded down to whole frames. For example 48000 Hz with 2 channels
    // of 4 bytes gives 15360. At 1010 Hz with 3-byte frames it gives 121, which rounds down to
    // 120.
    ULONGLONG size = framesPerSecond * frameBytes * 40 / 1000;
    size -= size % frameBytes;
    // The limit leaves a page of headroom below 32 bits for the header and the page rounding. A
    // larger size returns 0, which callers with channels treat as a failure.
    return size > 0xFFFFFFFFull - PAGE_SIZE ? 0 : (ULONG)size;
}

// ---- CUsbAudioHal: the pin walks ------------------------------------------------

BOOLEAN CUsbAudioHal::AsioFindClient(PFILE_OBJECT file, PASIO_CLIENT* out) {
    // A linear search by file object. The first match wins, and a miss sets *out to NULL.
    for (PLIST_ENTRY e = m_Asio.m_AsioClients.Flink; e != &m_Asio.m_AsioClients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, ASIO_CLIENT, ListEntry);
        if (client->FileObject != file) continue;
        *out = client;
        return TRUE;
    }
    *out = NULL;
    return FALSE;
}

BOOLEAN CUsbAudioHal::AsioIsPin(ULONG index) {
    ENDPOINT_CAPS caps = {};
    // A failed capability query counts as "not an ASIO pin".
    return NT_SUCCESS(GetStreamEngineCapabilities(index, &caps)) && (caps.Flags & ENDPOINT_CAPS_ASIO) != 0;
}

// Every ASIO pin must pass the test. The first pin that cannot be fetched, or that fails the test,
// ends the walk with its status.
NTSTATUS CUsbAudioHal::AsioWalkPins(BOOLEAN rateTest, ULONG mode, ULONG rate) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG i = 0, n = GetStreamEngineCount(); i < n; ++i) {
        if (!AsioIsPin(i)) continue;
        IStreamEngine* pin = NULL;
        NTSTATUS found = GetStreamEngine(i, &pin);
        if (!NT_SUCCESS(found)) return found;
        if (pin == NULL) return STATUS_UNSUCCESSFUL;
        // Success is possible only once at least one ASIO pin is seen; with none the result stays
        // STATUS_INVALID_PARAMETER.
        status = STATUS_SUCCESS;
        BOOLEAN fits = rateTest ? AsioPinSupportsRate(pin, mode, rate) : AsioPinSupportsIoFormat(pin, mode);
        if (!fits) return STATUS_UNSUCCESSFUL;
    }
    return status;
}
