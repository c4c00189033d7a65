// Formats of the wave filter: data-range intersection, validation of a
// data format handed to NewStream or SetFormat, the signal-processing
// mode in a format's attribute list, and the check of the private format
// property. The intersection answers one of the formats the engine offers;
// validation and the format property accept any format of the engine.
#include <cstring>

#include "stream/wave/miniport_wave_cyclic.h"

namespace {

// Accepted data-format sizes and where their wave format starts. Formats
// with an attribute list (KSDATAFORMAT_ATTRIBUTES) carry the list after
// FormatSize rounded up to 8, so their own sizes differ.
struct FormatLayout {
    BOOLEAN attributes;
    ULONG formatSize;
    ULONG waveOffset;
};

const FormatLayout kFormatLayouts[] = {
    {FALSE, 82, 64}, {FALSE, 90, 72}, {FALSE, 104, 64}, {TRUE, 88, 64}, {TRUE, 96, 72}, {TRUE, 104, 64},
};

// Bytes an extensible wave format needs in its data format, and the
// smallest cbSize that makes all of them part of it.
constexpr ULONG kExtensibleBytes = sizeof(WAVEFORMATEXTENSIBLE);
constexpr USHORT kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

const FormatLayout* FindLayout(const KSDATAFORMAT* format) {
    BOOLEAN attributes = (format->Flags & KSDATAFORMAT_ATTRIBUTES) != 0;
    for (const FormatLayout& layout : kFormatLayouts)
        if (layout.attributes == attributes && layout.formatSize == format->FormatSize) return &layout;
    return NULL;
}

bool Fits(const WAVEFORMATEXTENSIBLE& f, const GUID& subFormat, const KSDATARANGE_AUDIO& bounds) {
    const ULONG bits = f.Samples.wValidBitsPerSample;
    const ULONG rate = f.Format.nSamplesPerSec;
    return WaveSubFormat(f) == subFormat && f.Format.nChannels <= bounds.MaximumChannels &&
           bits >= bounds.MinimumBitsPerSample && bits <= bounds.MaximumBitsPerSample &&
           rate >= bounds.MinimumSampleFrequency && rate <= bounds.MaximumSampleFrequency;
}

// Whether a outranks b as an answer: more channels, then more valid bits,
// then a higher rate.
bool Outranks(const WAVEFORMATEXTENSIBLE& a, const WAVEFORMATEXTENSIBLE& b) {
    if (a.Format.nChannels != b.Format.nChannels) return a.Format.nChannels > b.Format.nChannels;
    if (a.Samples.wValidBitsPerSample != b.Samples.wValidBitsPerSample)
        return a.Samples.wValidBitsPerSample > b.Samples.wValidBitsPerSample;
    return a.Format.nSamplesPerSec > b.Format.nSamplesPerSec;
}

// The header of an answer: 104 bytes with nothing after them, so no
// attribute list may be announced.
VOID FinishAnswer(KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format, ULONG sampleSize) {
    format->DataFormat.Flags &= ~(ULONG)KSDATAFORMAT_ATTRIBUTES;
    format->DataFormat.SampleSize = sampleSize;
    format->DataFormat.FormatSize = WAVE_RESULT_FORMAT_SIZE;
}

NTSTATUS CheckLengths(ULONG outputBufferLength, PULONG resultantFormatLength) {
    if (outputBufferLength == 0) {
        *resultantFormatLength = WAVE_RESULT_FORMAT_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    return outputBufferLength < WAVE_RESULT_FORMAT_SIZE ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

}  // namespace

VOID WaveCopyFormat(PKSDATAFORMAT dataFormat, const WAVEFORMATEX* wave, WAVEFORMATEXTENSIBLE* out) {
    memset(out, 0, sizeof(*out));
    ULONG offset = (ULONG)(reinterpret_cast<const UCHAR*>(wave) - reinterpret_cast<const UCHAR*>(dataFormat));
    ULONG available = dataFormat->FormatSize > offset ? dataFormat->FormatSize - offset : 0;
    ULONG bytes = sizeof(WAVEFORMATEX) + wave->cbSize;
    if (bytes > sizeof(WAVEFORMATEXTENSIBLE)) bytes = sizeof(WAVEFORMATEXTENSIBLE);
    if (bytes > available) bytes = available;
    memcpy(out, wave, bytes);
}

NTSTATUS CMiniportWaveCyclic::ValidateDataFormat(PKSDATAFORMAT dataFormat, WAVEFORMATEX** waveFormat) {
    if (dataFormat == NULL || waveFormat == NULL) return STATUS_INVALID_PARAMETER;
    const FormatLayout* layout = FindLayout(dataFormat);
    if (layout == NULL || dataFormat->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return STATUS_INVALID_PARAMETER;
    auto* wave = reinterpret_cast<WAVEFORMATEX*>(reinterpret_cast<PUCHAR>(dataFormat) + layout->waveOffset);
    // An extensible format is compared and copied as 40 bytes: they must
    // lie inside the data format and inside the wave format's own size.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        (layout->formatSize - layout->waveOffset < kExtensibleBytes || wave->cbSize < kExtensibleExtra))
        return STATUS_INVALID_PARAMETER;
    *waveFormat = wave;
    if (m_pStreamEngine == NULL) return STATUS_INVALID_PARAMETER;
    return NT_SUCCESS(m_pStreamEngine->FindFormat(wave)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CMiniportWaveCyclic::ParseSignalProcessingMode(const KSMULTIPLE_ITEM* attributes, ULONG size, GUID* mode) {
    *mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    if (attributes == NULL || size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
    const UCHAR* cursor = reinterpret_cast<const UCHAR*>(attributes) + sizeof(KSMULTIPLE_ITEM);
    ULONG left = size - sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < attributes->Count; i++) {
        if (left < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
        KSATTRIBUTE attribute;
        memcpy(&attribute, cursor, sizeof(attribute));
        if (attribute.Attribute != KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) return STATUS_NOT_SUPPORTED;
        if (left < sizeof(KSATTRIBUTE) + sizeof(GUID) || attribute.Size != sizeof(KSATTRIBUTE) + sizeof(GUID))
            return STATUS_INVALID_PARAMETER;
        memcpy(mode, cursor + sizeof(KSATTRIBUTE), sizeof(GUID));
        ULONG step = (attribute.Size + 7) & ~7u;
        if (step > left) step = left;
        cursor += step;
        left -= step;
    }
    return STATUS_SUCCESS;
}

// ---- intersection ------------------------------------------------------------

BOOLEAN CMiniportWaveCyclic::IsSubFormatSupported(const GUID& subFormat) {
    ULONG count = m_pStreamEngine ? m_pStreamEngine->GetFormatCount() : 0;
    for (ULONG i = 0; i < count; i++) {
        WAVEFORMATEXTENSIBLE format;
        if (NT_SUCCESS(m_pStreamEngine->GetFormat(i, &format)) && WaveSubFormat(format) == subFormat) return TRUE;
    }
    return FALSE;
}

NTSTATUS CMiniportWaveCyclic::BestEngineFormat(const GUID& subFormat, const KSDATARANGE_AUDIO& bounds,
                                               WAVEFORMATEXTENSIBLE* format) {
    ULONG count = m_pStreamEngine ? m_pStreamEngine->GetFormatCount() : 0;
    BOOLEAN found = FALSE;
    for (ULONG i = 0; i < count; i++) {
        WAVEFORMATEXTENSIBLE record;
        if (!NT_SUCCESS(m_pStreamEngine->GetFormat(i, &record)) || !Fits(record, subFormat, bounds)) continue;
        if (found && !Outranks(record, *format)) continue;
        *format = record;
        found = TRUE;
    }
    return found ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

NTSTATUS CMiniportWaveCyclic::DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE matchingRange,
                                                    ULONG outputBufferLength, PVOID resultantFormat,
                                                    PULONG resultantFormatLength) {
    if (clientRange == NULL || matchingRange == NULL || resultantFormatLength == NULL)
        return STATUS_INVALID_PARAMETER;
    if (clientRange->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) return STATUS_NO_MATCH;
    if (!IsSubFormatSupported(clientRange->SubFormat)) return STATUS_NO_MATCH;
    if (clientRange->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = CheckLengths(outputBufferLength, resultantFormatLength);
    if (status != STATUS_SUCCESS) return status;
    // Only this filter's audio ranges carry the bounds read below (the
    // bridge pin's range is a bare header).
    if (matchingRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* matching = reinterpret_cast<const KSDATARANGE_AUDIO*>(matchingRange);
    if (clientRange->Specifier == KSDATAFORMAT_SPECIFIER_WILDCARD) {
        if (resultantFormat == NULL) return STATUS_INVALID_PARAMETER;
        status = IntersectWildcard(matching, resultantFormat);
    } else {
        if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_INVALID_PARAMETER;
        status = IntersectAudioRange(reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange), matching,
                                     resultantFormat);
    }
    if (NT_SUCCESS(status)) *resultantFormatLength = WAVE_RESULT_FORMAT_SIZE;
    return status;
}

// A format with every maximum of the bounds, where one is offered, is the
// best one that fits them; where the maxima lie in different formats (8
// channels at 48 kHz, 2 at 96 kHz) the answer is still an offered format.
NTSTATUS CMiniportWaveCyclic::IntersectWildcard(const KSDATARANGE_AUDIO* matching, PVOID result) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    format.DataFormat = matching->DataRange;
    NTSTATUS status = BestEngineFormat(KSDATAFORMAT_SUBTYPE_PCM, *matching, &format.WaveFormatExt);
    if (!NT_SUCCESS(status)) return status;
    FinishAnswer(&format, 0);
    memcpy(result, &format, sizeof(format));
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::IntersectAudioRange(const KSDATARANGE_AUDIO* client, const KSDATARANGE_AUDIO* matching,
                                                  PVOID result) {
    if (client->MinimumSampleFrequency > matching->MaximumSampleFrequency ||
        client->MaximumSampleFrequency < matching->MinimumSampleFrequency ||
        client->MinimumBitsPerSample > matching->MaximumBitsPerSample ||
        client->MaximumBitsPerSample < matching->MinimumBitsPerSample)
        return STATUS_NO_MATCH;
    if (result == NULL) return STATUS_INVALID_PARAMETER;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = {};
    format.DataFormat = client->DataRange;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    NTSTATUS status = BestEngineFormat(client->DataRange.SubFormat, *client, &format.WaveFormatExt);
    if (!NT_SUCCESS(status)) return status;
    FinishAnswer(&format, format.WaveFormatExt.Format.nBlockAlign);
    memcpy(result, &format, sizeof(format));
    return STATUS_SUCCESS;
}

// ---- the private format property ------------------------------------------------

// The answer the pin gives the same wave format (ValidateDataFormat): an
// extensible format must be one of the engine's records, all 40 bytes; a
// plain one must name one by channels, rate, bits and tag. The engine's
// whole list counts, as for the pin, not only the formats it offers.
NTSTATUS CMiniportWaveCyclic::IsFormatSupported(const WAVEFORMATEXTENSIBLE* format) {
    if (format == NULL || m_pStreamEngine == NULL) return STATUS_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE wanted;  // FindFormat may rewrite a plain format
    memcpy(&wanted, format, sizeof(wanted));
    return NT_SUCCESS(m_pStreamEngine->FindFormat(&wanted.Format)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
