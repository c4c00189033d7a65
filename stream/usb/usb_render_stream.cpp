// UAC 1.0 render stream: packet geometry, the sampling-rate selection, the
// transfer builder and its completion.
#include "stream/usb/usb_render_stream.h"

#include <cstring>

#include "nt/dbg.h"

// Splits the rate into whole samples per packet and a remainder counted in samples × packets per
// second. At 44100 Hz with P = 1 this gives Unit 1000, Base 44, Remainder 100 and Largest 45. With
// P = 8 it gives Unit 8000, Base 5, Remainder 4100 and Largest 6.
RENDER_PACKET_SIZES RenderPacketSizes(ULONG rate, ULONG packetsPerFrame) {
    RENDER_PACKET_SIZES sizes;
    sizes.Unit = packetsPerFrame * 1000;
    sizes.Base = rate / sizes.Unit;
    sizes.Remainder = rate - sizes.Base * sizes.Unit;
    sizes.Largest = sizes.Base + (sizes.Remainder != 0 ? 1 : 0);
    return sizes;
}

CUsbRenderStream::CUsbRenderStream(PUNKNOWN outer, ULONG interfaceNumber, ULONG terminalId)
    : CCyclicControl(outer, interfaceNumber, terminalId) {
    // Ten 1 ms frames per transfer until ComputeGeometry takes the client's count.
    m_nFramesPerTransfer = 10;
}

// P packets per 1 ms frame of S = rate / (P x 1000) samples, plus one more
// whenever the remainder accumulator passes P x 1000; the data block holds
// S + 1 samples for every packet.
NTSTATUS CUsbRenderStream::ComputeGeometry(PCYCLIC_CLIENT client, UCHAR alternateSetting) {
    const WAVEFORMATEX& format = client->Format.Format;
    // Every check runs before any member is written, so a refused client leaves the previous
    // geometry as it was.
    if (client->FramesPerTransfer == 0 || client->Transfers == 0 || client->Transfers > CYCLIC_TRANSFER_SLOTS ||
        format.nSamplesPerSec == 0 || format.nBlockAlign == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG packetsPerFrame = GetPacketsPerFrame(alternateSetting);
    // A zero packet count would make Unit zero, and RenderPacketSizes divides by it.
    if (packetsPerFrame == 0) return STATUS_INVALID_PARAMETER;
    m_nFramesPerTransfer = client->FramesPerTransfer;
    m_nTransfers = client->Transfers;
    m_nPacketsPerFrame = packetsPerFrame;
    m_nSampleRate = format.nSamplesPerSec;
    m_nSamplesPerPacket = RenderPacketSizes(m_nSampleRate, packetsPerFrame).Base;
    m_nBlockAlign = format.nBlockAlign;
    m_nPacketsPerTransfer = m_nFramesPerTransfer * packetsPerFrame;
    // The URB is the isochronous header plus one packet descriptor per packet: 10 frames at 8
    // packets per frame need 80 descriptors.
    m_nUrbBytes = sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * m_nPacketsPerTransfer;
    // Samples per frame the data block is sized for. At 44100 Hz, P = 1 gives 44 + 1 = 45. P = 8
    // gives 44 / 8 × 8 + 8 = 48, which covers eight packets of up to 6 samples.
    ULONG perFrame = (m_nSampleRate / 1000) / packetsPerFrame * packetsPerFrame + packetsPerFrame;
    m_nDataBytes = perFrame * m_nBlockAlign * m_nFramesPerTransfer;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbRenderStream::SelectAlternateSetting(UCHAR alternateSetting, PCYCLIC_CLIENT client) {
    NTSTATUS rateStatus;
    // A device that refuses the sampling rate still plays.
    return SelectInterface(alternateSetting, client, FALSE, &rateStatus);
}

NTSTATUS CUsbRenderStream::SubmitTransfer() {
    KIRQL irql;
    KeAcquireSpinLock(&m_SubmitLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    // Once the device is gone or the stream has stopped, nothing is built and the call still
    // succeeds.
    if (!DeviceGone() && IsRunning()) status = BuildTransfer();
    KeReleaseSpinLock(&m_SubmitLock, irql);
    return status;
}

NTSTATUS CUsbRenderStream::BuildTransfer() {
    ULONG bytes = 0;
    PUSB_TRANSFER_CONTEXT ctx = FillTransfer(&bytes);
    if (ctx == NULL) return STATUS_BUFFER_TOO_SMALL;
    // Length is the sum of the packet lengths, which ConsumedBytes reports when the transfer
    // completes.
    ctx->Length = bytes;
    return SendTransfer(ctx);
}

PUSB_TRANSFER_CONTEXT CUsbRenderStream::FillTransfer(ULONG* bytes) {
    PUSB_TRANSFER_CONTEXT ctx = BeginTransfer(USBD_TRANSFER_DIRECTION_OUT, m_nPacketsPerTransfer);
    if (ctx == NULL) return NULL;
    auto& iso = ctx->Urb->UrbIsochronousTransfer;
    const RENDER_PACKET_SIZES sizes = RenderPacketSizes(m_nSampleRate, m_nPacketsPerFrame);
    ULONG offset = 0;
    // m_nRateRemainder carries over from one transfer to the next, so the pattern crosses transfer
    // boundaries. At 44100 Hz with P = 1, each packet adds 100, and every tenth packet reaches
    // 1000 and carries one extra sample.
    for (ULONG i = 0; i < m_nPacketsPerTransfer; i++) {
        m_nRateRemainder += (LONG)sizes.Remainder;
        ULONG extra = (ULONG)m_nRateRemainder / sizes.Unit;
        m_nRateRemainder %= (LONG)sizes.Unit;
        ULONG length = (sizes.Base + extra) * m_nBlockAlign;
        iso.IsoPacket[i].Offset = offset;
        iso.IsoPacket[i].Length = length;
        offset += length;
    }
    // The packets are contiguous, so the buffer needs exactly the final offset in bytes.
    FillBuffer(ctx, offset);
    *bytes = offset;
    return ctx;
}

NTSTATUS CUsbRenderStream::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PUSB_TRANSFER_CONTEXT ctx) {
    NTSTATUS irpStatus = irp->IoStatus.Status;
    // A vanished device is recorded only while the stream runs.
    if (IsRunning() && (irpStatus == STATUS_DEVICE_NOT_CONNECTED || irpStatus == STATUS_NO_SUCH_DEVICE))
        SetDeviceGone(TRUE);
    // Every transfer the owner filled is accounted for, whatever its fate.
    PublishBytesDone(ConsumedBytes(ctx));
    auto& iso = ctx->Urb->UrbIsochronousTransfer;
    USBD_STATUS urbStatus = iso.Hdr.Status;
    // Reads no more packet descriptors than this stream laid out, even when the URB reports more.
    ULONG packets = iso.NumberOfPackets < m_nPacketsPerTransfer ? iso.NumberOfPackets : m_nPacketsPerTransfer;
    // The first failing packet's status replaces a successful URB status, and the scan stops
    // there.
    for (ULONG i = 0; i < packets && USBD_SUCCESS(urbStatus); i++)
        if (USBD_ERROR(iso.IsoPacket[i].Status)) urbStatus = iso.IsoPacket[i].Status;
    if (irpStatus != STATUS_CANCELLED)
        NoteTransferResult(!NT_SUCCESS(irpStatus) || USBD_ERROR(urbStatus), irpStatus, urbStatus);
    return FinishTransfer(ctx, irpStatus, urbStatus);
}

// A cancelled transfer (the stream stopping) is neither a failure nor the
// end of a run of them.
VOID CUsbRenderStream::NoteTransferResult(BOOLEAN failed, NTSTATUS irpStatus, USBD_STATUS urbStatus) {
    if (!failed) {
        // A successful transfer ends a run of failures, so the next failure logs again.
        InterlockedExchange(&m_bFailing, 0);
        return;
    }
    const LONG failures = InterlockedIncrement(&m_nFailedTransfers);
    // The exchange returns the previous flag, so only the first failure of a run prints. Later
    // failures only raise the count.
    if (InterlockedExchange(&m_bFailing, 1) == 0)
        DbgPrint("render stream of interface %u: transfers failing (status %x, USBD status %x), %d failed so far\n",
                 (unsigned)m_nInterfaceNumber, (unsigned)irpStatus, (unsigned)urbStatus, (int)failures);
}
