// Device interfaces, device properties and device registry keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nt/ke.h"
#include "nt/rtl.h"
#include "nt/zw.h"
#include "sim/ioctl_harness.h"
#include "sim/pnp_harness.h"
#include "sim/registry.h"
#include "sim/strings.h"
#include "tests/platform/io_test_util.h"
#include "tests/support/kernel_test.h"

namespace {

using iotest::CompleteIrp;
using iotest::TestStack;

// {35CE36A6-01C6-4067-B195-1BB65DCB553A}
const GUID kAsioInterface = {0x35CE36A6, 0x01C6, 0x4067, {0xB1, 0x95, 0x1B, 0xB6, 0x5D, 0xCB, 0x55, 0x3A}};
// TestStack takes this instance ID; in the link its backslashes become '#'.
const std::u16string kInstance = u"USB\\VID_0B05&PID_17F3\\5&1a2b3c4d&0&1";

// The registry is reset for each test, so keys written by one test are not seen by the next.
class IoInterfaceTest : public sim::KernelTest {
protected:
    void SetUp() override {
        sim::KernelTest::SetUp();
        sim::RegistryReset();
    }

    // Registers the ASIO interface on the stack's PDO; returns the link.
    std::u16string Register(TestStack& stack, const char16_t* reference = u"XRASIOPrivateInterface") {
        sim::UString ref(reference);
        UNICODE_STRING link{};
        // Registers on the bottom device of the stack. The platform-allocated link buffer is
        // copied out and then freed.
        EXPECT_EQ(IoRegisterDeviceInterface(stack.Bottom(), &kAsioInterface, ref.get(), &link), STATUS_SUCCESS);
        std::u16string text = sim::ToU16(link);
        RtlFreeUnicodeString(&link);
        return text;
    }

    // Wraps the link text in a UNICODE_STRING for IoSetDeviceInterfaceState.
    NTSTATUS SetState(const std::u16string& link, BOOLEAN enable) {
        sim::UString name(link);
        return IoSetDeviceInterfaceState(name.get(), enable);
    }
};

TEST_F(IoInterfaceTest, LinkNamesInstanceClassAndReference) {
    TestStack stack(2, kInstance);
    std::u16string link = Register(stack);
    EXPECT_EQ(sim::ToUtf8(link),
              "\\??\\USB#VID_0B05&PID_17F3#5&1a2b3c4d&0&1#{35ce36a6-01c6-4067-b195-1bb65dcb553a}"
              "\\XRASIOPrivateInterface");
    // Registering again is the same interface.
    EXPECT_EQ(Register(stack), link);
    ASSERT_EQ(sim::IoDeviceInterfaces(&kAsioInterface).size(), 1u);
    EXPECT_EQ(sim::IoDeviceInterfaces()[0].referenceString, u"XRASIOPrivateInterface");
}

// A stack built without an instance ID offers no physical device, so registration is refused.
TEST_F(IoInterfaceTest, RegistrationRefusesBadCallers) {
    TestStack notPhysical(1);
    sim::UString ref(u"Ref");
    UNICODE_STRING link{};
    EXPECT_EQ(IoRegisterDeviceInterface(notPhysical.Bottom(), &kAsioInterface, ref.get(), &link),
              STATUS_INVALID_DEVICE_REQUEST);
    TestStack stack(1, kInstance);
    sim::UString pathLike(u"A\\B");
    // A reference containing a backslash is rejected, and link stays empty.
    EXPECT_EQ(IoRegisterDeviceInterface(stack.Bottom(), &kAsioInterface, pathLike.get(), &link),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(IoInterfaceTest, StateChangesAreVisibleWithThePlatformsStatusCodes) {
    TestStack stack(1, kInstance);
    std::u16string link = Register(stack);
    sim::DeviceInterface info;
    ASSERT_TRUE(sim::IoFindDeviceInterface(link, &info));
    EXPECT_FALSE(info.enabled);

    struct Step {
        BOOLEAN enable;
        NTSTATUS expected;
        bool enabledAfter;
    };
    // A second enable answers STATUS_OBJECT_NAME_EXISTS and a second disable answers
    // STATUS_OBJECT_NAME_NOT_FOUND. Neither changes the state.
    const Step steps[] = {{TRUE, STATUS_SUCCESS, true},
                          {TRUE, STATUS_OBJECT_NAME_EXISTS, true},
                          {FALSE, STATUS_SUCCESS, false},
                          {FALSE, STATUS_OBJECT_NAME_NOT_FOUND, false}};
    for (const Step& step : steps) {
        EXPECT_EQ(SetState(link, step.enable), step.expected);
        sim::IoFindDeviceInterface(link, &info);
        EXPECT_EQ(info.enabled, step.enabledAfter);
    }
    // Only real transitions are counted: one enable and one disable.
    EXPECT_EQ(info.timesEnabled, 1);
    EXPECT_EQ(info.timesDisabled, 1);
    EXPECT_EQ(SetState(u"\\??\\nothing", TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    // Names match without case.
    std::u16string upper = link;
    // Subtracting 32 turns 'a'..'z' into 'A'..'Z'; all other characters are kept.
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    EXPECT_EQ(SetState(upper, TRUE), STATUS_SUCCESS);
}

// Destroying the stack at the end of the inner scope removes its interfaces.
TEST_F(IoInterfaceTest, InterfacesGoWithTheirPhysicalDevice) {
    {
        TestStack stack(1, kInstance);
        Register(stack);
        EXPECT_EQ(sim::IoDeviceInterfaces().size(), 1u);
    }
    EXPECT_TRUE(sim::IoDeviceInterfaces().empty());
}

// A harness that gives one PDO many device lives drops what each life
// registered; the others stay, and a dropped name can be registered anew.
TEST_F(IoInterfaceTest, AForgottenInterfaceIsGoneAndCanBeRegisteredAgain) {
    TestStack stack(1, kInstance);
    const std::u16string kept = Register(stack, u"Kept");
    const std::u16string dropped = Register(stack, u"Dropped");
    ASSERT_EQ(SetState(dropped, TRUE), STATUS_SUCCESS);
    std::u16string upper = dropped;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    // Forgetting matches the name without regard to case. A second forget finds nothing, and
    // SetState on the dropped name then answers not found.
    EXPECT_TRUE(sim::IoForgetDeviceInterface(upper));
    EXPECT_FALSE(sim::IoFindDeviceInterface(dropped, nullptr));
    EXPECT_FALSE(sim::IoForgetDeviceInterface(dropped));
    EXPECT_EQ(SetState(dropped, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(sim::IoFindDeviceInterface(kept, nullptr));

    // Registering again gives the same link as a fresh entry: disabled, with zero enables, next to
    // Kept.
    EXPECT_EQ(Register(stack, u"Dropped"), dropped);
    sim::DeviceInterface again{};
    ASSERT_TRUE(sim::IoFindDeviceInterface(dropped, &again));
    EXPECT_FALSE(again.enabled);
    EXPECT_EQ(again.timesEnabled, 0);
    EXPECT_EQ(sim::IoDeviceInterfaces().size(), 2u);
}

// The dispatch sits on the top device, stack[1], and records each major function code it sees.
TEST_F(IoInterfaceTest, UserOpenReachesCreateWithTheReferenceString) {
    TestStack stack(2, kInstance);
    std::vector<std::string> seen;
    std::u16string fileName;
    PDEVICE_OBJECT fileDevice = nullptr;
    PEPROCESS createProcess = nullptr;
    BOOLEAN is32 = FALSE;
    stack[1].dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        seen.push_back(std::to_string(sp->MajorFunction));
        if (sp->MajorFunction == IRP_MJ_CREATE) {
            fileName = sim::ToU16(sp->FileObject->FileName);
            fileDevice = sp->FileObject->DeviceObject;
            createProcess = PsGetCurrentProcess();
            is32 = IoIs32bitProcess(irp);
        }
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    std::u16string link = Register(stack);
    sim::UserProcess client(/*is32Bit=*/true);
    sim::UserHandle handle(client);
    // While the interface is disabled, the open fails before any IRP is sent.
    EXPECT_EQ(handle.OpenInterface(link), STATUS_OBJECT_NAME_NOT_FOUND);  // not enabled yet
    EXPECT_TRUE(seen.empty());

    ASSERT_EQ(SetState(link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(handle.OpenInterface(link), STATUS_SUCCESS);
    // Create sees the reference string with a leading backslash as its file name and the PDO as
    // the file object's device. It runs in the client's process, which was made 32-bit.
    EXPECT_EQ(fileName, u"\\XRASIOPrivateInterface");
    EXPECT_EQ(fileDevice, stack.Bottom());
    EXPECT_EQ(createProcess, client.Process());
    EXPECT_TRUE(is32);
    // The open handle holds one PDO reference; Close sends cleanup and close and drops the count
    // back to 0.
    EXPECT_EQ(stack.Bottom()->ReferenceCount, 1);
    EXPECT_EQ(handle.Close(), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(IRP_MJ_CREATE), std::to_string(IRP_MJ_CLEANUP),
                                              std::to_string(IRP_MJ_CLOSE)}));
    EXPECT_EQ(stack.Bottom()->ReferenceCount, 0);
}

// The failing create reaches the only device, and no cleanup or close follows, so requests stays
// at 1.
TEST_F(IoInterfaceTest, FailedCreateNeverSeesCleanupOrClose) {
    TestStack stack(1, kInstance);
    int requests = 0;
    stack[0].dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        ++requests;
        return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    };
    sim::UserProcess client;
    {
        sim::UserHandle handle(client);
        EXPECT_EQ(handle.OpenDevice(stack.Bottom(), u"\\Other"), STATUS_ACCESS_DENIED);
        EXPECT_FALSE(handle.IsOpen());
    }
    EXPECT_EQ(requests, 1);
}

// ------------------------------------------------------------- properties

std::u16string PropertyText(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, NTSTATUS* status) {
    // First asks for the size with no buffer. Any status other than STATUS_BUFFER_TOO_SMALL
    // returns an empty string and leaves that status in *status.
    ULONG needed = 0;
    *status = IoGetDeviceProperty(pdo, property, 0, nullptr, &needed);
    if (*status != STATUS_BUFFER_TOO_SMALL) return u"";
    // needed is in bytes; the buffer holds needed/2 UTF-16 units, and the result keeps every
    // terminator.
    std::vector<char16_t> buffer(needed / sizeof(char16_t));
    *status = IoGetDeviceProperty(pdo, property, needed, buffer.data(), &needed);
    return std::u16string(buffer.begin(), buffer.end());
}

struct PropertyCase {
    const char* name;
    DEVICE_REGISTRY_PROPERTY property;
    // Lengths are explicit so embedded NULs count. HardwareID is 31 + 22 characters plus the final
    // list terminator, 54 in all; "USB\0" is 4.
    std::u16string expected;  // with its terminators
};

class IoPropertyTest : public IoInterfaceTest, public ::testing::WithParamInterface<PropertyCase> {};

// Only the friendly name is configured; every other value comes from the harness's defaults.
TEST_P(IoPropertyTest, PropertyComesFromTheDevicesEnumKey) {
    sim::PdoConfig config;
    config.friendlyName = u"Headset";
    sim::PnpHarness device(config);
    NTSTATUS status;
    EXPECT_EQ(PropertyText(device.Pdo(), GetParam().property, &status), GetParam().expected);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, IoPropertyTest,
    ::testing::Values(
        PropertyCase{"HardwareID", DevicePropertyHardwareID,
                     std::u16string(u"USB\\VID_0B05&PID_17F3&REV_0100\0USB\\VID_0B05&PID_17F3\0\0", 54)},
        PropertyCase{"FriendlyName", DevicePropertyFriendlyName, std::u16string(u"Headset\0", 8)},
        PropertyCase{"DeviceDescription", DevicePropertyDeviceDescription,
                     std::u16string(u"USB Audio Device\0", 17)},
        PropertyCase{"DriverKeyName", DevicePropertyDriverKeyName,
                     std::u16string(u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001\0", 44)},
        PropertyCase{"EnumeratorName", DevicePropertyEnumeratorName, std::u16string(u"USB\0", 4)}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.name); });

TEST_F(IoInterfaceTest, PropertySizeProtocolAndMissingValues) {
    sim::PnpHarness device;  // no friendly name
    ULONG needed = 0;
    char16_t small[4];
    // An 8-byte buffer is too small. needed reports the full value with its terminator: 20 UTF-16
    // units, 40 bytes.
    EXPECT_EQ(IoGetDeviceProperty(device.Pdo(), DevicePropertyManufacturer, sizeof(small), small, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, sizeof(u"(Generic USB Audio)"));
    // With no friendly name set, even the size query answers STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(IoGetDeviceProperty(device.Pdo(), DevicePropertyFriendlyName, 0, nullptr, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoInterfaceTest, FriendlyNameWrittenByADriverIsTheNewProperty) {
    sim::PnpHarness device;
    // As a driver writes it: "\Registry\Machine\SYSTEM\CurrentControlSet\Enum\<id>\<instance>".
    sim::UString path(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0B05&PID_17F3\\"
                      u"5&1a2b3c4d&0&1");
    OBJECT_ATTRIBUTES attributes;
    // The path spells "SYSTEM" while other paths here use "System", so the open relies on
    // case-insensitive lookup.
    InitializeObjectAttributes(&attributes, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    sim::UString value(u"FriendlyName");
    const char16_t name[] = u"My Headset";
    // sizeof includes the terminator, so the property reads back as 10 characters plus a NUL, 11
    // in all.
    EXPECT_EQ(ZwSetValueKey(key, value.get(), 0, REG_SZ, const_cast<char16_t*>(name), sizeof(name)), STATUS_SUCCESS);
    ZwClose(key);
    NTSTATUS status;
    EXPECT_EQ(PropertyText(device.Pdo(), DevicePropertyFriendlyName, &status), std::u16string(name, 11));
}

// ----------------------------------------------------------- registry keys

struct KeyCase {
    const char* name;
    ULONG type;
    const char16_t* path;
};

class IoRegistryKeyTest : public IoInterfaceTest, public ::testing::WithParamInterface<KeyCase> {};

// A DWORD written through the opened handle must appear at the path the case expects.
TEST_P(IoRegistryKeyTest, OpensAndCreatesTheDevicesKey) {
    sim::PnpHarness device;
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(device.Pdo(), GetParam().type, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    sim::UString name(u"Probe");
    ULONG one = 1;
    EXPECT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_TRUE(sim::RegistryGetValue(GetParam().path, u"Probe").has_value()) << sim::ToUtf8(GetParam().path);
}

// Device keys sit under the instance's Enum key, driver keys under Class plus the instance's
// Driver value, and the hardware-profile key under Hardware Profiles\Current.
INSTANTIATE_TEST_SUITE_P(
    Kinds, IoRegistryKeyTest,
    ::testing::Values(
        KeyCase{"DeviceParameters", PLUGPLAY_REGKEY_DEVICE,
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0B05&PID_17F3\\5&1a2b3c4d&0&1"
                u"\\Device Parameters"},
        KeyCase{"DriverKey", PLUGPLAY_REGKEY_DRIVER,
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001"},
        KeyCase{"HardwareProfile", PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System"
                u"\\CurrentControlSet\\Enum\\USB\\VID_0B05&PID_17F3\\5&1a2b3c4d&0&1"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The driver key follows the instance's "Driver" value as it is now: after
// the value changes, after the Enum key is deleted and made again, and
// after the whole tree goes back to a copy.
TEST_F(IoInterfaceTest, DriverKeyFollowsTheDriverValueThroughChangesAndRestores) {
    sim::PnpHarness device;
    const std::u16string enumKey = sim::IoEnumKeyPath(device.Pdo());
    const std::u16string classKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
    // Returns the opened driver key's own last path component, read through KeyBasicInformation.
    auto driverKeyName = [&]() {
        HANDLE key = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(device.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
                  STATUS_SUCCESS);
        UCHAR buffer[256];
        ULONG length = 0;
        EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
        ZwClose(key);
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        return std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
    };
    const std::u16string first = driverKeyName();
    std::shared_ptr<const sim::RegistryCopy> copy = sim::RegistryTakeCopy();

    ASSERT_EQ(sim::RegistrySetString(enumKey, u"Driver", u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007"),
              STATUS_SUCCESS);
    // Changing Driver to …\0007 redirects the open, and the open also creates that Class key.
    EXPECT_EQ(driverKeyName(), u"0007");
    EXPECT_TRUE(sim::RegistryKeyExists(classKey + u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007"));

    ASSERT_EQ(sim::RegistryDeleteTree(enumKey), STATUS_SUCCESS);
    HANDLE key = nullptr;
    // With the Enum key deleted there is no Driver value, so the open fails.
    EXPECT_EQ(IoOpenDeviceRegistryKey(device.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(sim::RegistrySetString(enumKey, u"Driver", u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0009"),
              STATUS_SUCCESS);
    EXPECT_EQ(driverKeyName(), u"0009");

    // Restoring the copy brings back the original Driver value and with it the first key name.
    sim::RegistryRestoreCopy(*copy);
    EXPECT_EQ(driverKeyName(), first);
}

// Opening the same device key again skips the walk from the root; a key
// deleted, or a tree restored, in between must still be found anew, and
// writes through the new handle must land in the live tree.
TEST_F(IoInterfaceTest, DriverKeyOpenedAgainAfterDeletionAndRestoreIsTheLiveOne) {
    sim::PnpHarness device;
    auto write = [&](const char16_t* name) {
        HANDLE key = nullptr;
        EXPECT_EQ(IoOpenDeviceRegistryKey(device.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
                  STATUS_SUCCESS);
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        ULONG one = 1;
        EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
        ZwClose(key);
    };
    // Reads the Driver value, strips trailing NULs and prefixes the Class path.
    auto driverKeyPath = [&]() {
        auto value = sim::RegistryGetValue(sim::IoEnumKeyPath(device.Pdo()), u"Driver");
        EXPECT_TRUE(value.has_value());
        std::u16string name(reinterpret_cast<const char16_t*>(value->data.data()),
                            value->data.size() / sizeof(char16_t));
        while (!name.empty() && name.back() == 0) name.pop_back();
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + name;
    };
    write(u"First");
    std::shared_ptr<const sim::RegistryCopy> copy = sim::RegistryTakeCopy();
    // After the driver key is deleted, the next write creates a new key, which holds only Second.
    ASSERT_EQ(sim::RegistryDeleteTree(driverKeyPath()), STATUS_SUCCESS);
    write(u"Second");
    EXPECT_FALSE(sim::RegistryGetValue(driverKeyPath(), u"First").has_value());
    EXPECT_TRUE(sim::RegistryGetValue(driverKeyPath(), u"Second").has_value());

    // After the restore, the write must land in the restored tree: First is back, Second is gone
    // and Third is added.
    sim::RegistryRestoreCopy(*copy);
    write(u"Third");
    EXPECT_TRUE(sim::RegistryGetValue(driverKeyPath(), u"First").has_value());
    EXPECT_FALSE(sim::RegistryGetValue(driverKeyPath(), u"Second").has_value());
    EXPECT_TRUE(sim::RegistryGetValue(driverKeyPath(), u"Third").has_value());
}

TEST_F(IoInterfaceTest, HardwareProfileKeyIsNamedAfterTheInstance) {
    sim::PnpHarness device;
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(device.Pdo(), PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                      KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    UCHAR buffer[256];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    // The hardware-profile key is named after the last part of the instance ID.
    EXPECT_EQ(std::u16string(info->Name, info->NameLength / sizeof(WCHAR)), u"5&1a2b3c4d&0&1");
    ZwClose(key);
}

}  // namespace
