// A simulated USB device plugged into the PnP harness as its PDO.
#include "platform/usb/usb_port.h"

#include <cstdio>

#include "sim/iomgr.h"
#include "sim/registry.h"

namespace simusb {

namespace {

// Copies each byte into one UTF-16 unit without any decoding, so only ASCII text, such as the IDs
// built below, keeps its characters.
std::u16string Widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p) out.push_back((char16_t)*p);
    return out;
}

// Reads a little-endian 16-bit field: bytes 0x34 then 0x12 give 0x1234. A descriptor too short to
// hold both bytes gives 0.
USHORT DescriptorWord(const Bytes& device, size_t offset) {
    return device.size() >= offset + 2 ? (USHORT)(device[offset] | device[offset + 1] << 8) : 0;
}

}  // namespace

std::vector<std::u16string> UsbHardwareIds(const DescriptorSet& set) {
    char id[64];
    // Offsets 8, 10 and 12 of the standard USB device descriptor are idVendor, idProduct and
    // bcdDevice; vendor 0x1234 with product 0x0001 gives USB\VID_1234&PID_0001.
    std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", DescriptorWord(set.device, 8),
                  DescriptorWord(set.device, 10));
    char revision[16];
    std::snprintf(revision, sizeof(revision), "&REV_%04X", DescriptorWord(set.device, 12));
    return {Widen(id) + Widen(revision), Widen(id)};
}

sim::PdoConfig UsbPdoConfig(const DescriptorSet& set, const std::u16string& instanceId) {
    sim::PdoConfig config;
    config.hardwareIds = UsbHardwareIds(set);
    // Index 1 is the ID without the revision, so this depends on UsbHardwareIds returning both
    // entries in that order.
    config.deviceId = config.hardwareIds[1];
    config.instanceId = instanceId;
    return config;
}

SimUsbPort::SimUsbPort(DescriptorSet set, const std::u16string& instanceId)
    : device_(set), bus_(device_), harness_(UsbPdoConfig(set, instanceId)) {
    // The units' memory spaces (a file's memory lines): a feature unit's
    // vendor controls become present with its block.
    for (const auto& [unit, block] : set.memories) device_.model().SetMemory(unit, block);
    harness_.SetDeviceHandler(&bus_);
    // Creates the Device Parameters key during construction, before any driver can be loaded
    // through harness().
    sim::RegistryCreateKey(DeviceParametersKey());
}

std::u16string SimUsbPort::DeviceParametersKey() const {
    return sim::IoEnumKeyPath(harness_.Pdo()) + u"\\Device Parameters";
}

void SimUsbPort::SetDeviceParameter(const std::u16string& name, ULONG value) {
    sim::RegistrySetDword(DeviceParametersKey(), name, value);
}

}  // namespace simusb
