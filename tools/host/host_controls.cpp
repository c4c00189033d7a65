// Volume and mute through the topology filter (see host_controls.h).
#include "tools/host/host_controls.h"

#include <cstdio>
#include <deque>
#include <set>

#include "adapter/audio_hal.h"
#include "dsp/effect_nodes.h"
#include "ks/ks_guids.h"
#include "ks/ks_types.h"
#include "sim/ioctl_harness.h"
#include "topology/dsp_mute_node.h"
#include "topology/topo_guids.h"

namespace host {

namespace {

// One property request to the filter: request is the node property with
// its instance data, value is read (GET) or sent (SET), bytes long.
NTSTATUS SendProperty(HostSession& session, void* request, ULONG requestBytes, void* value, ULONG bytes) {
    // Without an FDO (driver not loaded, or nothing above the PDO) no handle can be opened, so
    // each property call fails with this status before touching the simulated I/O.
    if (session.Fdo() == NULL) return STATUS_DEVICE_DOES_NOT_EXIST;
    // Each request gets its own simulated client process and handle on the topology filter, opened
    // here and closed after the one IOCTL, so no handle state carries from one call to the next.
    sim::UserProcess client;
    sim::UserHandle filter(client);
    NTSTATUS status = filter.OpenDevice(session.Fdo(), u"\\GlobalTopo");
    if (!NT_SUCCESS(status)) return status;
    // The IOCTL's status is the call's result; the byte count it reports is not used, so callers
    // rely only on the status and on what the driver wrote into value.
    sim::IoctlResult r = filter.DeviceIoControl(IOCTL_KS_PROPERTY, request, requestBytes, value, bytes);
    filter.Close();
    return r.status;
}

// The topology flag ORed into the verb makes the request address the node in NodeId rather than
// the filter as a whole.
KSNODEPROPERTY NodeHeader(const GUID& set, ULONG id, ULONG verb, ULONG node) {
    KSNODEPROPERTY header = {};
    header.Property.Set = set;
    header.Property.Id = id;
    header.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    header.NodeId = node;
    return header;
}

// One property request on channel 0 of node.
NTSTATUS NodeProperty(HostSession& session, ULONG id, ULONG verb, ULONG node, void* value, ULONG bytes) {
    // Volume and mute are asked on channel 0 only; a node with more channels answers for its first
    // one.
    KSNODEPROPERTY_AUDIO_CHANNEL request = {};
    request.NodeProperty = NodeHeader(KSPROPSETID_Audio, id, verb, node);
    request.Channel = 0;
    return SendProperty(session, &request, sizeof(request), value, bytes);
}

// DEV_SPECIFIC of an effect node: its switch as a ULONG.
NTSTATUS EffectSwitch(HostSession& session, ULONG verb, ULONG node, ULONG* value) {
    KSNODEPROPERTY_AUDIO_DEV_SPECIFIC request = {};
    request.NodeProperty = NodeHeader(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, verb, node);
    // Length tells the driver the size of the dev-specific value, which is the ULONG that is also
    // passed as the output buffer.
    request.Length = sizeof(*value);
    return SendProperty(session, &request, sizeof(request), value, sizeof(*value));
}

// The effect-values run of one value: the instance {index, 1[, value]}
// (sent without the struct's tail padding: the instance's size counts).
constexpr ULONG kEffectValuesRun = 4;
// The header followed by up to three ULONGs: index, count and, for a set, the value.
struct EffectRunRequest {
    KSNODEPROPERTY header;
    ULONG run[3];
};

// A linear pass over the topology descriptor's nodes; nodes without a type are skipped, and a
// session without a topology filter yields an empty vector.
std::vector<ULONG> NodesOfType(HostSession& session, const GUID& type) {
    std::vector<ULONG> nodes;
    const PCFILTER_DESCRIPTOR* topology = session.TopologyDescriptor();
    for (ULONG node = 0; topology != NULL && node < topology->NodeCount; node++)
        if (topology->Nodes[node].Type != NULL && *topology->Nodes[node].Type == type) nodes.push_back(node);
    return nodes;
}

}  // namespace

std::vector<ULONG> VolumeNodes(HostSession& session) { return NodesOfType(session, KSNODETYPE_VOLUME); }
std::vector<ULONG> MuteNodes(HostSession& session) { return NodesOfType(session, KSNODETYPE_MUTE); }

RenderControls FindRenderControls(HostSession& session) {
    RenderControls found;
    const PCFILTER_DESCRIPTOR* topology = session.TopologyDescriptor();
    // false asks for a render filter: the first wave filter whose pin 0 does not flow out.
    WaveFilter render = session.FindWaveFilter(false);
    // No topology or no render filter leaves both flags false.
    if (topology == NULL || render.port == NULL) return found;
    ULONG pin = KSFILTER_NODE;
    // The topology pin is the one the render wave filter's connection lands on in "GlobalTopo"; if
    // several connections match, the last one wins.
    for (const auto& c : session.Connections())
        if (c.fromName == render.name && c.toName == u"GlobalTopo") pin = c.toPin;
    // A render filter not wired to the topology filter has no controls to report.
    if (pin == KSFILTER_NODE) return found;
    // Breadth first from the pin, each node once.
    std::deque<ULONG> queue;
    std::set<ULONG> seen;
    // Seeds the search with every node fed directly from that filter pin; connections that go
    // straight to another filter pin are not nodes and are dropped.
    for (ULONG i = 0; i < topology->ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR& c = topology->Connections[i];
        if (c.FromNode == KSFILTER_NODE && c.FromNodePin == pin && c.ToNode != KSFILTER_NODE) queue.push_back(c.ToNode);
    }
    // The walk stops as soon as both a volume and a mute node are found, or when the queue runs
    // dry.
    while (!queue.empty() && (!found.hasVolume || !found.hasMute)) {
        ULONG node = queue.front();
        queue.pop_front();
        // A node may be queued more than once; the seen set drops repeats here, which also keeps a
        // loop in the topology from cycling forever, and ids past NodeCount are ignored.
        if (node >= topology->NodeCount || !seen.insert(node).second) continue;
        const GUID* type = topology->Nodes[node].Type;
        // Only the first volume node in breadth-first order is kept; the aggregate follows the
        // field order hasVolume, hasMute, volumeNode, muteNode. For pin 0 → node 2 (volume) → node
        // 3 (mute), node 2 is popped first, node 3 is queued and popped next, giving {true, true,
        // 2, 3}.
        if (type && *type == KSNODETYPE_VOLUME && !found.hasVolume) found = {true, found.hasMute, node, found.muteNode};
        if (type && *type == KSNODETYPE_MUTE && !found.hasMute) found = {found.hasVolume, true, found.volumeNode, node};
        // Every outgoing connection of the node is followed, whatever its pin.
        for (ULONG i = 0; i < topology->ConnectionCount; i++) {
            const PCCONNECTION_DESCRIPTOR& c = topology->Connections[i];
            if (c.FromNode == node && c.ToNode != KSFILTER_NODE) queue.push_back(c.ToNode);
        }
    }
    return found;
}

NTSTATUS GetVolume(HostSession& session, ULONG node, LONG* level) {
    return NodeProperty(session, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, node, level, sizeof(*level));
}

NTSTATUS SetVolume(HostSession& session, ULONG node, LONG level) {
    return NodeProperty(session, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, node, &level, sizeof(level));
}

NTSTATUS GetVolumeRange(HostSession& session, ULONG node, VolumeRange* range) {
    // KSPROPERTY_DESCRIPTION, KSPROPERTY_MEMBERSHEADER and the stepping of
    // each channel; the first channel's is the node's range.
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG steps[32];
    } answer = {};
    // Basic support answers with a description, a members header and one stepping per channel; the
    // buffer has room for 32 steppings.
    NTSTATUS status = NodeProperty(session, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, node, &answer,
                                   sizeof(answer));
    if (!NT_SUCCESS(status)) return status;
    // A success with no members carries no range, so it is reported as not found instead of
    // returning the zeroed buffer.
    if (answer.members.MembersCount == 0) return STATUS_NOT_FOUND;
    range->minimum = answer.steps[0].Bounds.SignedMinimum;
    range->maximum = answer.steps[0].Bounds.SignedMaximum;
    // SteppingDelta is unsigned in the stepping structure; it is stored as a signed LONG like the
    // bounds.
    range->step = (LONG)answer.steps[0].SteppingDelta;
    return STATUS_SUCCESS;
}

NTSTATUS GetMute(HostSession& session, ULONG node, bool* mute) {
    BOOL value = FALSE;
    // *mute is written whatever the status; value starts FALSE, so a caller should trust it only
    // when the status succeeds.
    NTSTATUS status = NodeProperty(session, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, node, &value, sizeof(value));
    *mute = value != FALSE;
    return status;
}

NTSTATUS SetMute(HostSession& session, ULONG node, bool mute) {
    // The property carries a BOOL, so the bool is widened to TRUE or FALSE rather than sent as one
    // byte.
    BOOL value = mute ? TRUE : FALSE;
    return NodeProperty(session, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, node, &value, sizeof(value));
}

bool DriverOnlyMute(HostSession& session, ULONG node) {
    IAudioHal* hal = session.Adapter();
    const PCFILTER_DESCRIPTOR* topology = session.TopologyDescriptor();
    // Only a node whose type is mute can be a driver-only mute; anything else, or a session
    // without adapter or topology, answers false.
    if (hal == NULL || topology == NULL || node >= topology->NodeCount || topology->Nodes[node].Type == NULL ||
        *topology->Nodes[node].Type != KSNODETYPE_MUTE)
        return false;
    // The topology filter's nodes are the adapter's units other than its
    // pins and clocks, in unit order.
    ULONG index = 0;
    // Counts the adapter's units that become topology nodes, skipping pins and clocks, until the
    // count reaches node. For units input pin, clock, X, mute, output pin, node 1 lands on the
    // mute unit, and the answer is true only if that unit's dynamic type is CDspMuteNode.
    for (ULONG i = 0; i < hal->GetUnitCount(); i++) {
        IUacUnit* unit = NULL;
        if (!NT_SUCCESS(hal->GetUnit(i, &unit)) || unit == NULL) continue;
        const ULONG kind = unit->GetKind();
        if (kind == UNIT_KIND_INPUT_PIN || kind == UNIT_KIND_OUTPUT_PIN || kind == UNIT_KIND_CLOCK) continue;
        if (index++ == node) return kind == UNIT_KIND_MUTE && dynamic_cast<CDspMuteNode*>(unit) != nullptr;
    }
    // A node id beyond the last counted unit matches no unit.
    return false;
}

EffectNodes FindEffectNodes(HostSession& session) {
    EffectNodes found;
    const PCFILTER_DESCRIPTOR* topology = session.TopologyDescriptor();
    if (topology == NULL) return found;
    for (ULONG node = 0; node < topology->NodeCount; node++) {
        // Effect nodes are recognised by their Name GUID, not their Type; the first node with each
        // name is kept.
        const GUID* name = topology->Nodes[node].Name;
        if (name && *name == EFFECT_GUID_SURROUND && !found.hasSurround) {
            found.hasSurround = true;
            found.surroundNode = node;
        }
        if (name && *name == EFFECT_GUID_HEADPHONE && !found.hasHeadphone) {
            found.hasHeadphone = true;
            found.headphoneNode = node;
        }
    }
    return found;
}

NTSTATUS GetEffectSwitch(HostSession& session, ULONG node, bool* on) {
    ULONG value = 0;
    NTSTATUS status = EffectSwitch(session, KSPROPERTY_TYPE_GET, node, &value);
    *on = (value & 0xFF) != 0;
    return status;
}

NTSTATUS SetEffectSwitch(HostSession& session, ULONG node, bool on) {
    // The switch is always sent as exactly 0 or 1.
    ULONG value = on ? 1 : 0;
    return EffectSwitch(session, KSPROPERTY_TYPE_SET, node, &value);
}

NTSTATUS GetEffectValue(HostSession& session, ULONG node, ULONG index, ULONG* value) {
    EffectRunRequest request = {NodeHeader(KSPROPSETID_EffectValues, kEffectValuesRun, KSPROPERTY_TYPE_GET, node),
                                {index, 1, 0}};
    ULONG answer[3] = {};
    // The get sends only {index, 1}, two ULONGs after the header, so the zero third slot is not
    // sent; the answer comes back as a run {index, count, value}, whose third slot is the value.
    NTSTATUS status = SendProperty(session, &request, sizeof(KSNODEPROPERTY) + 8, answer, sizeof(answer));
    *value = answer[2];
    return status;
}

NTSTATUS SetEffectValue(HostSession& session, ULONG node, ULONG index, ULONG value) {
    EffectRunRequest request = {NodeHeader(KSPROPSETID_EffectValues, kEffectValuesRun, KSPROPERTY_TYPE_SET, node),
                                {index, 1, value}};
    ULONG unused = 0;
    // The set carries the whole run {index, 1, value}; its one-ULONG output is not used.
    return SendProperty(session, &request, sizeof(KSNODEPROPERTY) + sizeof(request.run), &unused, sizeof(unused));
}

std::string LevelText(LONG level) {
    // The smallest LONG is shown as minus infinity instead of a number.
    if (level == (LONG)0x80000000) return "-inf dB";
    char buffer[32];
    // Levels are in 1/65536 dB: -393216 / 65536 prints "-6.00 dB".
    std::snprintf(buffer, sizeof(buffer), "%.2f dB", level / 65536.0);
    return buffer;
}

}  // namespace host
