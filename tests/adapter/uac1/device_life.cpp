// One device life on its own kernel scope, and seeded configuration
// mutations.
#include "tests/adapter/uac1/device_life.h"

#include <memory>
#include <random>
#include <vector>

#include "adapter/audio_hal.h"
#include "adapter/driver_entry.h"
#include "interfaces/device_context.h"
#include "platform/portcls/sim_portcls.h"
#include "platform/usb/usb_port.h"
#include "sim/executor.h"
#include "sim/pool.h"
#include "sim/registry.h"

namespace uac1test {

// Model string put at string index 0x50 of every set that DeviceAround builds.
const char16_t kNeutralModelString[] = u"GENERIC-UAC1";

namespace {

// The adapter through Init, Start and Stop; the release destroys it with
// the model, whose threads have ended by then.
void Live(simusb::SimUsbPort& port, uint64_t failAllocation, LifeOutcome* outcome) {
    // If loading the driver or adding the device fails, the life ends with only problems set, and
    // init and start keep the values LifeOutcome starts with.
    if (port.harness().LoadDriver(DriverEntry) != STATUS_SUCCESS || port.harness().AddDevice() != STATUS_SUCCESS) {
        outcome->problems = "driver load or AddDevice failed\n";
        return;
    }
    // The counters are reset after the driver load, so the attempt count and the failAllocation-th
    // failure count only from the adapter's creation on.
    sim::PoolResetCounters();
    // Zero means no allocation is made to fail.
    if (failAllocation != 0) sim::PoolFailNth(failAllocation);
    PUNKNOWN adapter = NULL;
    outcome->init = CreateUsbAudioHal(&adapter);
    if (!NT_SUCCESS(outcome->init)) return;
    IAudioHal* hal = NULL;
    // The query's status overwrites init, so a failed query is reported as the init status.
    outcome->init = adapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (NT_SUCCESS(outcome->init)) {
        hal->Release();
        PDEVICE_CONTEXT context = GetDeviceContext(port.harness().TopDevice());
        outcome->init = hal->Init(NULL, port.harness().TopDevice(), context->LowerDevice, context->Pdo);
        // Start runs only after a successful Init, but Stop runs whenever the query succeeded,
        // even when Init failed.
        if (NT_SUCCESS(outcome->init)) outcome->start = hal->Start();
        hal->Stop();
    }
    adapter->Release();
    // Failures are cleared after the release, so the scope's end and the next life allocate
    // without any injected failure.
    sim::PoolClearFailures();
}

}  // namespace

// Each life gets a fresh KernelScope and reset registry and portcls state, so lives do not see
// each other's state. attempts may be null.
LifeOutcome RunDeviceLife(const simusb::DescriptorSet& set, uint64_t failAllocation, uint64_t* attempts) {
    LifeOutcome outcome;
    sim::PoolClearFailures();
    auto scope = std::make_unique<sim::KernelScope>();
    sim::RegistryReset();
    sim::PcResetState();
    {
        simusb::SimUsbPort port(set);
        Live(port, failAllocation, &outcome);
        // Read before the port goes out of scope, so allocations made while the port is torn down
        // are not counted.
        if (attempts != nullptr) *attempts = sim::PoolAllocationAttempts();
    }
    sim::PcResetState();
    // Finish runs after the port and its harness are destroyed, so its problems cover the whole
    // teardown and are appended to Live's.
    outcome.problems += scope->Finish().problems;
    return outcome;
}

// Wraps raw configuration bytes in a full set: fixed vendor and product ids, a language-id table
// at string 0 and the model string at 0x50.
simusb::DescriptorSet DeviceAround(const simusb::Bytes& configuration) {
    simusb::DeviceFields fields;
    fields.idVendor = 0x1209;
    fields.idProduct = 0x7A2F;
    simusb::DescriptorSet set;
    set.device = simusb::BuildDeviceDescriptor(fields);
    set.configuration = configuration;
    set.strings[0] = simusb::BuildLanguageIds({0x0409});
    set.strings[0x50] = simusb::BuildStringDescriptor(kNeutralModelString);
    return set;
}


// ---- mutations -----------------------------------------------------------------------

namespace {

// One descriptor as the walker saw it: offset, and the subclass of the
// interface it follows (1 Audio Control, 2 Audio Streaming, else 0).
struct Seen {
    size_t at;
    uint8_t subclass;
};

std::vector<Seen> Walk(const simusb::Bytes& b) {
    std::vector<Seen> seen;
    uint8_t subclass = 0;
    // The walk stops quietly at the first descriptor that has fewer than 2 bytes left, a bLength
    // under 2, or a body past the end. For example, with 10 bytes a descriptor at offset 9 fails 9
    // + 2 <= 10.
    for (size_t at = 0; at + 2 <= b.size() && b[at] >= 2 && at + b[at] <= b.size(); at += b[at]) {
        // An interface descriptor of at least 9 bytes sets the subclass to its byte 6 when byte 5
        // is 1, else to 0; the value applies to it and to every descriptor after it.
        if (b[at + 1] == 4 && b[at] >= 9) subclass = b[at + 5] == 1 ? b[at + 6] : 0;
        seen.push_back({at, subclass});
    }
    return seen;
}

// Offsets of every byte of one kind, over the descriptors that have it.
std::vector<size_t> Fields(const simusb::Bytes& b, MutationKind kind) {
    std::vector<size_t> fields;
    for (const Seen& s : Walk(b)) {
        const uint8_t* d = &b[s.at];
        const size_t length = d[0];
        // Class-specific (0x24) descriptors of at least 4 bytes, split by the subclass of the
        // interface they follow; d[2] is their subtype.
        const bool acUnit = d[1] == 0x24 && s.subclass == 1 && length >= 4;
        const bool asDescriptor = d[1] == 0x24 && s.subclass == 2 && length >= 4;
        switch (kind) {
        case MutationKind::BLength: fields.push_back(s.at); break;
        case MutationKind::PinCount:
            if (acUnit && (d[2] == 4 || d[2] == 5) && length > 4) fields.push_back(s.at + 4);
            break;
        case MutationKind::ControlSize:
            if (acUnit && d[2] == 6 && length > 5) fields.push_back(s.at + 5);
            break;
        case MutationKind::RateCount:
            if (asDescriptor && d[2] == 2 && length > 7) fields.push_back(s.at + 7);
            break;
        case MutationKind::EndpointCount:
            // Byte 4 of every interface descriptor of 9 or more bytes, whatever its subclass.
            if (d[1] == 4 && length >= 9) fields.push_back(s.at + 4);
            break;
        case MutationKind::EntityId:
            if (acUnit && d[2] >= 2 && d[2] <= 8) {
                fields.push_back(s.at + 3);
                if (d[2] == 3 && length > 7) fields.push_back(s.at + 7);
                if (d[2] == 6 && length > 4) fields.push_back(s.at + 4);
                if ((d[2] == 4 || d[2] == 5) && length > 5)
                    for (size_t i = 0; i < d[4] && 5 + i < length; ++i) fields.push_back(s.at + 5 + i);
            }
            if (asDescriptor && d[2] == 1) fields.push_back(s.at + 3);
            break;
        default: break;
        }
    }
    return fields;
}

// Writes the low 16 bits of total little-endian into bytes 2 and 3; 0x1234 gives 0x34 then 0x12.
// Buffers under 4 bytes are left as they are.
void SetTotal(simusb::Bytes* b, size_t total) {
    if (b->size() < 4) return;
    (*b)[2] = (uint8_t)total;
    (*b)[3] = (uint8_t)(total >> 8);
}

template <class T>
T Pick(std::mt19937& random, const std::vector<T>& values) {
    // values must not be empty.
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
}

}  // namespace

const char* MutationName(MutationKind kind) {
    static const char* const names[] = {"bLength",     "bNrInPins", "bControlSize", "bSamFreqType", "bNumEndpoints",
                                        "id",          "wTotalLength", "truncation", "byte flips"};
    // A kind at or past Count gives "?".
    return kind < MutationKind::Count ? names[(int)kind] : "?";
}

simusb::Bytes Mutate(const simusb::Bytes& configuration, MutationKind kind, uint32_t seed) {
    std::mt19937 random(seed);
    simusb::Bytes b = configuration;
    if (b.empty()) return b;
    // Draws from 0 to limit inclusive.
    auto any = [&](size_t limit) { return std::uniform_int_distribution<size_t>(0, limit)(random); };
    switch (kind) {
    case MutationKind::TotalLength: {
        const size_t size = b.size();
        SetTotal(&b, Pick<size_t>(random, {0, 9, size - 1, size + 1, any(size), 0xFFFF}));
        return b;
    }
    case MutationKind::Truncation: {
        // Cuts to between 0 and size - 1 bytes, so at least one byte is always dropped.
        const size_t cut = any(b.size() - 1);
        b.resize(cut);
        if (random() % 2 == 0) SetTotal(&b, cut);
        return b;
    }
    case MutationKind::ByteFlips: {
        const int flips = 1 + (int)(random() % 4);
        // Makes one to four single-bit flips at random offsets; a bit flipped twice is restored.
        for (int i = 0; i < flips; ++i) b[any(b.size() - 1)] ^= (uint8_t)(1u << (random() % 8));
        return b;
    }
    default: break;
    }
    const std::vector<size_t> fields = Fields(b, kind);
    // A configuration with no field of this kind comes back unchanged.
    if (fields.empty()) return b;
    const size_t at = Pick(random, fields);
    const uint8_t old = b[at];
    const uint8_t randomByte = (uint8_t)random();
    // old - 1 and old + 1 wrap, so an old 0 can become 0xFF.
    b[at] = Pick<uint8_t>(random, {0, 1, 2, 3, (uint8_t)(old - 1), (uint8_t)(old + 1), 9, 10, 13, 0xFF, randomByte});
    // An id sometimes names its own entity (a self-source) or another one.
    if (kind == MutationKind::EntityId && random() % 3 == 0) {
        // Computed on the unmutated bytes, this list matches fields, so it is never empty. The
        // copied id may equal the byte's old value.
        const std::vector<size_t> ids = Fields(configuration, MutationKind::EntityId);
        b[at] = configuration[Pick(random, ids)];
    }
    return b;
}

std::string HexBytes(const simusb::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
        // Two lowercase digits per byte, followed by a newline after every 32nd byte and a space
        // otherwise; {0x0A, 0xFF} gives "0a ff ".
        out += (i % 32 == 31) ? '\n' : ' ';
    }
    return out;
}

}  // namespace uac1test
