// Software mute node.
#include "topology/dsp_mute_node.h"

#include <cstring>

#include "topology/dsp_format.h"

namespace {
// Pool tag for the one-element value array that Init asks InitValues to allocate for the mute
// state.
constexpr ULONG kMuteValueTag = MakePoolTag("DSPs");
}

CDspMuteNode::CDspMuteNode(PUNKNOWN outer, ULONG id) : CBoolUnit(outer, id, UNIT_KIND_MUTE) {}

// The base unit's interfaces are tried first. Its status is returned as is when it succeeded or
// when out is NULL. Only then is IDspNode offered on top, and any other interface fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS CDspMuteNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CBoolUnit::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IDspNode)) {
        return ReturnInterface(static_cast<IDspNode*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

// Only a single channel is accepted, and any other count fails with STATUS_INSUFFICIENT_RESOURCES.
// The node then keeps one value fed from sourceId.
NTSTATUS CDspMuteNode::Init(ULONG sourceId, ULONG channelCount) {
    if (channelCount != 1) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return InitValues(sourceId, 1, kMuteValueTag);
}

// Audio passes untouched unless channel 0 is muted and both format and data are given. For PCM,
// data is an array of per-channel float buffers, each zeroed for frames samples. Otherwise data is
// one block of frames × nBlockAlign bytes.
NTSTATUS CDspMuteNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    if (!FirstChannelMuted() || format == NULL || data == NULL) {
        return STATUS_SUCCESS;
    }
    if (DspIsPcm(format)) {
        DspZeroChannels(static_cast<float* const*>(data), DspChannelCount(format), frames);
    } else {
        memset(data, 0, (size_t)frames * format->Format.nBlockAlign);
    }
    return STATUS_SUCCESS;
}
