// Every step that can end a device start says so: each row fails one step
// of the real driver's start (by the stand-in's fault injection or by a
// device the driver cannot take) and `inspect`'s "log" must name that step.
// The sweeps fail every pool allocation and every USB request of the start
// in turn on one device of every family model, and start every descriptor
// file of the tree's fixtures.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "adapter/audio_hal.h"
#include "adapter/ini_reader.h"
#include "adapter/model/uac1_remap_hal.h"
#include "adapter/model/uac2_hal.h"
#include "adapter/usb_audio_hal.h"
#include "interfaces/device_context.h"
#include "platform/portcls/sim_portcls.h"
#include "platform/usb/descriptor_file.h"
#include "platform/usb/uac_builder.h"
#include "sim/pool.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/host/host_report.h"

namespace e2etest {
namespace {

constexpr NTSTATUS kInjected = STATUS_DEVICE_CONFIGURATION_ERROR;
constexpr char kUac2File[] = "tests/fixtures/usb/uac2_async_device.txt";
constexpr char kRemapFile[] = "tests/fixtures/uac1/remap_reference.txt";
constexpr char kChipAFile[] = "tests/fixtures/uac1/chip_a_speaker.txt";
constexpr char kChipCFile[] = "tests/fixtures/uac1/chip_c_speaker.txt";

// One started device of every family model: the headset (class 1.0 with a
// model string), the remapped reference, chips A, B and C, class 2.0.
enum class Device { Headset, Uac2, Uac2Protocol30, Remap, ChipA, ChipB, ChipC };

// When a row's faults are armed: when IRP_MN_START_DEVICE reaches the
// device (after AddDevice, before the driver's own start work), once the
// model has selected the Audio Control interface (its Start), or once the
// remapped model has read its chip id (the last request before its
// configuration rewrite).
enum class Trigger { Start, ControlSelected, ChipIdRead };

struct StartFailureCase {
    const char* name;
    Device device;
    std::function<void(host::HostSession&)> arm;
    const char* line;  // the start of the line that names the step
    Trigger trigger = Trigger::Start;
};

std::ostream& operator<<(std::ostream& out, const StartFailureCase& c) { return out << c.name; }

// The URB of a request to the device, or NULL.
PURB SubmittedUrb(PIO_STACK_LOCATION sp) {
    if (sp->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return NULL;
    return static_cast<PURB>(sp->Parameters.Others.Argument1);
}

bool IsTrigger(PIO_STACK_LOCATION sp, Trigger trigger) {
    PURB urb = SubmittedUrb(sp);
    if (urb == NULL) return false;
    if (trigger == Trigger::ControlSelected)
        return urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE &&
               urb->UrbSelectInterface.Interface.InterfaceNumber == 0;
    // The second identification byte, wIndex 8.
    return trigger == Trigger::ChipIdRead && urb->UrbHeader.Function == URB_FUNCTION_VENDOR_OTHER &&
           urb->UrbControlVendorClassRequest.Index == 8;
}

// Arms the row's faults at its trigger (once), and lets the bus serve
// every request as usual.
class ArmOnTrigger : public sim::BusDeviceHandler {
public:
    ArmOnTrigger(host::HostSession& session, const StartFailureCase& c) : m_Session(session), m_Case(c) {}
    bool HandleIrp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS* status) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        const bool start = sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_START_DEVICE;
        const bool trigger = IsTrigger(sp, m_Case.trigger);
        if (!m_Armed && start && m_Case.trigger == Trigger::Start) Arm();
        if (m_Armed && sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
            ++m_Urbs;
        const bool handled = m_Session.Port().bus().HandleIrp(pdo, irp, status);
        if (!m_Armed && trigger) Arm();
        return handled;
    }

    // URBs that reached the bus since the faults were armed.
    uint64_t Urbs() const { return m_Urbs; }

private:
    void Arm() {
        m_Armed = true;
        m_Case.arm(m_Session);
    }
    host::HostSession& m_Session;
    const StartFailureCase& m_Case;
    bool m_Armed = false;
    uint64_t m_Urbs = 0;
};

// The class 2.0 fixture with its Audio Control interface declaring
// protocol 0x30, which no model of the driver takes.
std::string Protocol30File() {
    std::ifstream in(std::string(E2E_SOURCE_DIR) + "/" + kUac2File);
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    const std::string control = "config: 09 04 00 00 01 01 01 20 00";
    const size_t at = body.find(control);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) body.replace(at, control.size(), "config: 09 04 00 00 01 01 01 30 00");
    const std::string dir = TestDirectory("start-failure");
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string copy = dir + "/protocol30.txt";
    std::ofstream(copy) << body;
    return copy;
}

void FailUrb(host::HostSession& s, USHORT function) {
    simusb::BusFaultRule rule;
    rule.urbFunction = function;
    rule.status = kInjected;
    s.Port().bus().AddFaultRule(rule);
}

// A chip family B device (there is no file of one): the headset's layout
// with chip B's own feature units, 9 on the playback and 10 on the
// recording path, and its model string.
std::string ChipBFile() {
    simusb::DescriptorSet set = simusb::BuildUac1Headset();
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({1, 2})
        .Uac1InputTerminal(1, simusb::UAC_TERMINAL_USB_STREAMING, 2, 0x0003)
        .Uac1FeatureUnit(9, 1, 1, {0x03, 0, 0})
        .Uac1OutputTerminal(3, simusb::UAC_TERMINAL_SPEAKER, 9)
        .Uac1InputTerminal(4, simusb::UAC_TERMINAL_MICROPHONE, 1, 0x0000)
        .Uac1FeatureUnit(10, 4, 1, {0x03, 0})
        .Uac1OutputTerminal(6, simusb::UAC_TERMINAL_USB_STREAMING, 10)
        .AudioEndpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32)
        .Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Uac1AsGeneral(1, 1, 0x0001)
        .Uac1FormatTypeI(2, 2, 16, {48000, 44100})
        .AudioEndpoint(0x01, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE, 196, 1)
        .Uac1IsoEndpoint(0x01)
        .Interface(2, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Interface(2, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Uac1AsGeneral(6, 1, 0x0001)
        .Uac1FormatTypeI(1, 2, 16, {48000, 44100})
        .AudioEndpoint(0x82, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS, 98, 1)
        .Uac1IsoEndpoint(0x01);
    set.configuration = c.Build();
    set.strings[0x50] = simusb::BuildStringDescriptor(u"Z7BP");
    // A directory of the test's own: the tests that use this device run as
    // processes of their own at the same time.
    const std::string dir = TestDirectory("chip-b");
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string file = dir + "/chip_b.txt";
    EXPECT_TRUE(simusb::SaveDescriptorFile(file, set));
    return file;
}

std::string SourceFile(const char* relative) { return std::string(E2E_SOURCE_DIR) + "/" + relative; }

// A new session with the device plugged; its start is left to the test.
std::unique_ptr<host::HostSession> PlugSession(Device device) {
    auto session = std::make_unique<host::HostSession>();
    host::DeviceChoice choice;
    choice.speed = simusb::UsbSpeed::Full;
    switch (device) {
    case Device::Headset: break;
    case Device::Uac2: choice.descriptorFile = SourceFile(kUac2File); break;
    case Device::Uac2Protocol30: choice.descriptorFile = Protocol30File(); break;
    case Device::Remap: choice.descriptorFile = SourceFile(kRemapFile); break;
    case Device::ChipA: choice.descriptorFile = SourceFile(kChipAFile); break;
    case Device::ChipB: {
        static const std::string chipB = ChipBFile();
        choice.descriptorFile = chipB;
        break;
    }
    case Device::ChipC: choice.descriptorFile = SourceFile(kChipCFile); break;
    }
    if (device == Device::Uac2 || device == Device::Uac2Protocol30) choice.speed = simusb::UsbSpeed::High;
    std::string error;
    EXPECT_TRUE(session->PlugDevice(choice, &error)) << error;
    // The remapped reference as the remapped family's tests set it up: its
    // chip answers the identification (not as the matching chip).
    if (device == Device::Remap) SetUpRemapDevice(*session, simusb::kSimVendorId, 0x7A21, false);
    return session;
}

// Whether the log of a failed start holds a line that names the step.
bool NamesAFailedStep(const host::Json& inspect) {
    if (!inspect.contains("log")) return false;
    for (const std::string& line : inspect["log"].get<std::vector<std::string>>())
        if (line.find("not started") != std::string::npos || line.find("not installed") != std::string::npos)
            return true;
    return false;
}

// Starts sessions with a row's faults armed. The handler stays alive with
// the test, after the session that used it is gone: the device's status
// thread may still be inside it while the start hands the bus back.
class ArmedStart : public E2eTest {
protected:
    // Starts the session with the row's faults armed; every fault is taken
    // back afterwards, so that inspect and the removal run unhindered.
    NTSTATUS StartArmed(host::HostSession& session, const StartFailureCase& c, uint64_t* urbs = nullptr) {
        arms_.push_back(std::make_unique<ArmOnTrigger>(session, c));
        ArmOnTrigger& arm = *arms_.back();
        session.Port().harness().SetDeviceHandler(&arm);
        const NTSTATUS status = session.Start();
        if (urbs != nullptr) *urbs = arm.Urbs();
        session.Port().harness().SetDeviceHandler(&session.Port().bus());
        sim::PoolClearFailures();
        sim::PcClearFailures();
        session.Port().bus().ClearFaultRules();
        session.Port().bus().SetBusInterfaceMode(simusb::BusInterfaceMode::Normal);
        return status;
    }

private:
    std::vector<std::unique_ptr<ArmOnTrigger>> arms_;
};

class StartFailureLog : public ArmedStart, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureLog, NamesTheStep) {
    const StartFailureCase& c = GetParam();
    session_ = PlugSession(c.device);
    const NTSTATUS status = StartArmed(*session_, c);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;

    const host::Json json = host::InspectJson(*session_);
    ASSERT_TRUE(json.contains("log")) << "a failed start without a line";
    std::vector<std::string> log = json["log"].get<std::vector<std::string>>();
    const bool named = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.rfind(c.line, 0) == 0 && line.find("(status ") != std::string::npos;
    });
    EXPECT_TRUE(named) << "no line begins \"" << c.line << "\": " << ::testing::PrintToString(log);
}

void FailPc(sim::PcCall call, uint64_t n) { sim::PcFailNth(call, n, kInjected); }

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureLog,
    ::testing::Values(
        StartFailureCase{"PortClassVersion", Device::Headset, [](host::HostSession&) { sim::PcSetVersion(10); },
                         "start: the port-class version check failed"},
        StartFailureCase{"AdapterObject", Device::Headset, [](host::HostSession&) { sim::PoolFailTag(ADAPTER_TAG); },
                         "start: creating the adapter failed"},
        StartFailureCase{"SettingsReader", Device::Headset,
                         [](host::HostSession&) { sim::PoolFailTag(INI_READER_TAG); },
                         "start: the settings-file reader failed"},
        StartFailureCase{"UnitLists", Device::Headset, [](host::HostSession&) { sim::PoolFailTag(HAL_LIST_TAG); },
                         "start: the unit and engine lists failed"},
        StartFailureCase{"DescriptorRead", Device::Headset,
                         [](host::HostSession& s) { FailUrb(s, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE); },
                         "start: the descriptor read failed"},
        StartFailureCase{"ConfigurationSelection", Device::Headset,
                         [](host::HostSession& s) { FailUrb(s, URB_FUNCTION_SELECT_CONFIGURATION); },
                         "start: the configuration selection failed"},
        StartFailureCase{"BusInterfaceQuery", Device::Headset,
                         [](host::HostSession& s) {
                             s.Port().bus().SetBusInterfaceMode(simusb::BusInterfaceMode::Refuse);
                         },
                         "start: the bus interface query failed"},
        StartFailureCase{"FamilyModelChoice", Device::Uac2Protocol30, [](host::HostSession&) {},
                         "interface 0: the family-model choice failed"},
        StartFailureCase{"FamilyModelObject", Device::Uac2,
                         [](host::HostSession&) { sim::PoolFailTag(UAC2_MODEL_TAG); },
                         "start: creating the family model failed"},
        StartFailureCase{"StreamInit", Device::Uac2, [](host::HostSession&) { sim::PoolFailTag(STREAM_ENGINE_TAG); },
                         "interface 1: making the stream failed"},
        StartFailureCase{"RemapChipId", Device::Remap,
                         [](host::HostSession& s) { FailUrb(s, URB_FUNCTION_VENDOR_OTHER); },
                         "start: reading the chip id (vendor request 0x81, wIndex 8) failed"},
        StartFailureCase{"RemapInitChip", Device::Remap,
                         [](host::HostSession& s) {
                             simusb::ControlRule setReport;  // HID SET_REPORT, the codec's register writes
                             setReport.bmRequestType = 0x21;
                             setReport.bRequest = 0x09;
                             s.Device().AddControlRule(setReport);
                         },
                         "start: the chip start-up (InitChip) failed"},
        StartFailureCase{"RemapRewriteBlock", Device::Remap,
                         [](host::HostSession&) { sim::PoolFailTag(REMAP_MODEL_TAG); },
                         "start: the configuration rewrite's work block failed", Trigger::ChipIdRead},
        StartFailureCase{"PowerRegistration", Device::Headset,
                         [](host::HostSession&) { FailPc(sim::PcCall::RegisterAdapterPowerManagement, 1); },
                         "start: the power-management registration failed"},
        StartFailureCase{"TopologySubdevice", Device::Headset,
                         [](host::HostSession&) { FailPc(sim::PcCall::RegisterSubdevice, 1); },
                         "start: the topology subdevice failed"},
        StartFailureCase{"WavePortInit", Device::Headset,
                         [](host::HostSession&) { FailPc(sim::PcCall::PortInit, 2); },
                         "interface 1 (HeadSetOut00): the wave port's Init failed"},
        StartFailureCase{"WaveSubdevice", Device::Uac2,
                         [](host::HostSession&) { FailPc(sim::PcCall::RegisterSubdevice, 3); },
                         "interface 2 (LineIn00): PcRegisterSubdevice failed"},
        StartFailureCase{"PhysicalConnection", Device::Headset,
                         [](host::HostSession&) { FailPc(sim::PcCall::RegisterPhysicalConnection, 1); },
                         "interface 1 (HeadSetOut00): PcRegisterPhysicalConnection failed"},
        StartFailureCase{"ControlInterfaceSelection", Device::Uac2,
                         [](host::HostSession& s) { FailUrb(s, URB_FUNCTION_SELECT_INTERFACE); },
                         "interface 0: selecting the Audio Control interface failed"},
        StartFailureCase{"InterruptThread", Device::Uac2,
                         [](host::HostSession&) { sim::PoolFailTag(MakePoolTag("Thre")); },
                         "interface 0: starting the interrupt thread failed", Trigger::ControlSelected},
        StartFailureCase{"EnumerationInterface", Device::Headset,
                         [](host::HostSession& s) {
                             PDEVICE_OBJECT fdo = s.Port().harness().TopDevice();
                             GetDeviceContext(fdo)->EnumInterfaceName.Buffer[4] ^= 1;
                         },
                         "start: enabling the enumeration interface failed"}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

// Each pool allocation of the start failing in turn, on one device of every
// family model: every start that fails leaves a line naming its step.
class StartFaultSweep : public ArmedStart, public ::testing::WithParamInterface<Device> {};

TEST_P(StartFaultSweep, EveryFailedStartLeavesALine) {
    std::vector<uint64_t> silent;
    uint64_t n = 1;
    for (;; ++n) {
        session_ = PlugSession(GetParam());
        const StartFailureCase c{"", GetParam(), [n](host::HostSession&) {
                                     sim::PoolResetCounters();
                                     sim::PoolFailNth(n);
                                 }, ""};
        const NTSTATUS status = StartArmed(*session_, c);
        const bool failed = sim::PoolFailedAllocations() != 0;
        if (!NT_SUCCESS(status) && !NamesAFailedStep(host::InspectJson(*session_))) silent.push_back(n);
        session_.reset();
        if (!failed) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ASSERT_LT(n, 20000u);
    }
    EXPECT_TRUE(silent.empty()) << "starts that failed without a line, by the allocation that failed: "
                                << ::testing::PrintToString(silent);
    std::printf("%llu pool allocations of the start failed in turn\n", (unsigned long long)(n - 1));
}

// Each USB request of the start failing in turn (the device stalls it), on
// one device of every family model: every start that fails leaves a line
// naming its step.
TEST_P(StartFaultSweep, EveryFailedRequestLeavesALine) {
    std::vector<uint64_t> silent;
    uint64_t n = 1;
    for (;; ++n) {
        session_ = PlugSession(GetParam());
        const StartFailureCase c{"", GetParam(), [n](host::HostSession& s) {
                                     simusb::BusFaultRule rule;
                                     rule.ioctl = IOCTL_INTERNAL_USB_SUBMIT_URB;
                                     rule.usbdStatus = USBD_STATUS_STALL_PID;
                                     rule.skip = (ULONG)(n - 1);
                                     rule.count = 1;
                                     s.Port().bus().AddFaultRule(rule);
                                 }, ""};
        uint64_t urbs = 0;
        const NTSTATUS status = StartArmed(*session_, c, &urbs);
        if (!NT_SUCCESS(status) && !NamesAFailedStep(host::InspectJson(*session_))) silent.push_back(n);
        session_.reset();
        if (urbs < n) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ASSERT_LT(n, 5000u);
    }
    EXPECT_TRUE(silent.empty()) << "starts that failed without a line, by the request that failed: "
                                << ::testing::PrintToString(silent);
    std::printf("%llu USB requests of the start failed in turn\n", (unsigned long long)(n - 1));
}

const char* DeviceName(Device device) {
    switch (device) {
    case Device::Headset: return "Headset";
    case Device::Uac2: return "Uac2";
    case Device::Uac2Protocol30: return "Uac2Protocol30";
    case Device::Remap: return "Remap";
    case Device::ChipA: return "ChipA";
    case Device::ChipB: return "ChipB";
    case Device::ChipC: return "ChipC";
    }
    return "";
}

const auto kEveryModel = ::testing::Values(Device::Headset, Device::Remap, Device::ChipA, Device::ChipB,
                                           Device::ChipC, Device::Uac2);
const auto kDeviceName = [](const ::testing::TestParamInfo<Device>& info) {
    return std::string(DeviceName(info.param));
};

INSTANTIATE_TEST_SUITE_P(Devices, StartFaultSweep, kEveryModel, kDeviceName);


// ---- every descriptor file of the tree ------------------------------------------------

// The descriptor files (those with a "device:" line) under the fixture
// directories, relative to the source tree, listed when the program runs:
// a file added later is covered without a change here.
// The last control request of the start, as a pointer to the step that
// refused the device without a line.
std::string LastRequest(host::HostSession& session) {
    const auto log = session.Device().RequestLog();
    if (log.empty()) return "none";
    const simusb::ControlLogEntry& e = log.back();
    char text[96];
    std::snprintf(text, sizeof(text), "bmRequestType %02x bRequest %02x wValue %04x wIndex %04x, USBD status %x",
                  e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, (unsigned)e.status);
    return text;
}

class DescriptorFileStart : public E2eTest, public ::testing::WithParamInterface<std::string> {};

// Each file's device starts, or its log names the step that refused it.
TEST_P(DescriptorFileStart, StartsOrNamesTheStep) {
    session_ = std::make_unique<host::HostSession>();
    host::DeviceChoice choice;
    choice.descriptorFile = std::string(E2E_SOURCE_DIR) + "/" + GetParam();
    choice.speedChosen = false;
    std::string error;
    ASSERT_TRUE(session_->PlugDevice(choice, &error)) << GetParam() << ": " << error;
    const NTSTATUS status = session_->Start();
    if (NT_SUCCESS(status)) return;
    EXPECT_TRUE(NamesAFailedStep(host::InspectJson(*session_)))
        << GetParam() << ": the start failed (status " << std::hex << status
        << ") without a line naming the step; the last request of the start: " << LastRequest(*session_);
}

INSTANTIATE_TEST_SUITE_P(Tree, DescriptorFileStart, ::testing::ValuesIn(DescriptorFiles(E2E_SOURCE_DIR)),
                         FileTestName);

}  // namespace
}  // namespace e2etest
