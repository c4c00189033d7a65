// Devices with an interface that cannot carry its formats, or whose rate
// range holds only some table rates, started from descriptor files as a
// user would: an interface left without formats gets no wave filter and
// the others work; every format offered plays or records whole.
#include <cstring>

#include "platform/usb/descriptor_file.h"
#include "sim/debug.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

const std::string kDevices = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/";
const std::string kAsyncDevice = std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/uac2_async_device.txt";
constexpr UCHAR kHeadsetMic = 0x82, kAsyncMic = 0x82;

bool Logged(const std::string& line) {
    const std::vector<std::string> log = sim::DebugLog();
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Records seconds of the capture filter's format and checks that every
// frame asked for arrived, as one unbroken stretch of what the device sent.
void ExpectRecordingIsWhatWasSent(host::HostSession& session, UCHAR endpoint, double seconds) {
    session.Device().SetSourceRecording(endpoint, true);
    host::StreamRun run = host::Record(session, seconds, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.recordedFrames, run.askedFrames);
    std::vector<uint8_t> sent;
    {
        auto lock = session.Device().lock();
        sent = session.Device().Source(endpoint)->recorded();
    }
    const size_t block = run.format.Format.nBlockAlign;
    ASSERT_GT(block, 0u);
    ASSERT_FALSE(run.bytes.empty());
    bool found = false;
    for (size_t at = 0; !found && at + run.bytes.size() <= sent.size(); at += block)
        found = std::memcmp(sent.data() + at, run.bytes.data(), run.bytes.size()) == 0;
    EXPECT_TRUE(found) << "the recording is not a contiguous piece of the device's samples";
}

// The async device's file with its clock (0x0A) at the given rates, saved
// under name.
std::string AsyncDeviceWithRates(const std::string& name, const std::vector<ULONG>& rates) {
    simusb::DescriptorSet set;
    simusb::DescriptorFileError error;
    EXPECT_TRUE(simusb::LoadDescriptorFile(kAsyncDevice, simusb::UsbSpeed::Full, &set, &error)) << error.message;
    for (ULONG rate : rates) set.clocks[0x0A].push_back({rate, rate, 0});
    const std::string dir = TestDirectory(name);
    EXPECT_TRUE(host::MakeDirectories(dir));
    EXPECT_TRUE(simusb::SaveDescriptorFile(dir + "/device.txt", set));
    return dir + "/device.txt";
}

// The built-in headset whose render endpoint carries 8 bytes a packet.
TEST_F(E2eTest, AHeadsetWhoseSpeakerCarriesNoFormatStartsWithItsMicrophone) {
    sim::ClearDebugOutput();
    ASSERT_EQ(StartSession(kDevices + "uac1_headset_render_8_bytes.txt"), STATUS_SUCCESS) << sim::DebugOutput();
    EXPECT_TRUE(Logged("interface 1: none of its formats can be streamed; the interface gets no wave filter"))
        << sim::DebugOutput();
    // The microphone keeps the name it has beside a working speaker.
    EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"GlobalTopo", u"MicIn00Wave"}));
    EXPECT_EQ(Session().FindWaveFilter(false).port, nullptr);
    ExpectRecordingIsWhatWasSent(Session(), kHeadsetMic, 1.0);
}

// At full speed the 200-byte endpoints carry 25 frames of 8 bytes a
// packet, none of the clock's rates (44.1 to 192 kHz): no interface is
// left and the start says so.
TEST_F(E2eTest, Uac2AsyncDeviceAtFullSpeedOffersNoFormatItsEndpointsCannotCarry) {
    sim::ClearDebugOutput();
    EXPECT_EQ(StartSession(kAsyncDevice, "", simusb::UsbSpeed::Full), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(Logged("interface 2 alternate 1: 44100 Hz needs packets of 360 bytes, the data endpoint carries "
                       "200; the format is skipped"))
        << sim::DebugOutput();
    EXPECT_TRUE(Logged("interface 2: none of its formats can be streamed; the interface gets no wave filter"));
    EXPECT_TRUE(Logged("start: no streaming interface has a usable format; the device is not started"));
}

// The same device with a clock that also runs at lower rates: at full
// speed the capture filter offers exactly the rates whose packets fit 200
// bytes, and records every frame at each of them (the device's clock at
// that rate and the uncarried ones).
TEST_F(E2eTest, Uac2AsyncDeviceAtFullSpeedRecordsEveryFormatItOffers) {
    ASSERT_EQ(StartSession(AsyncDeviceWithRates("uac2-async-low-rates", {16000, 22050, 32000, 44100}), "",
                           simusb::UsbSpeed::Full),
              STATUS_SUCCESS);
    std::vector<ULONG> rates;
    for (const WAVEFORMATEXTENSIBLE& f : host::OfferedFormats(Session(), Session().FindWaveFilter(true)))
        rates.push_back(f.Format.nSamplesPerSec);
    // 22050 Hz: 23 frames of 8 bytes, 184 bytes; 32000 Hz would need 256.
    ASSERT_EQ(rates, (std::vector<ULONG>{16000, 22050}));
    for (const ULONG rate : rates) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(StartSession(AsyncDeviceWithRates("uac2-async-" + std::to_string(rate), {rate, 32000, 44100}), "",
                               simusb::UsbSpeed::Full),
                  STATUS_SUCCESS);
        ExpectRecordingIsWhatWasSent(Session(), kAsyncMic, 0.8);
    }
}

// A speaker declaring 44100..50000 Hz is offered 44100 and 48000 Hz only,
// and takes each of them whole.
TEST_F(E2eTest, ASpeakerWithARateRangePlaysEveryRateItOffers) {
    ASSERT_EQ(StartSession(kDevices + "uac1_speaker_range_44100_50000.txt"), STATUS_SUCCESS);
    std::vector<ULONG> rates;
    for (const WAVEFORMATEXTENSIBLE& f : host::OfferedFormats(Session(), Session().FindWaveFilter(false)))
        rates.push_back(f.Format.nSamplesPerSec);
    ASSERT_EQ(rates, (std::vector<ULONG>{44100, 48000}));
    for (const ULONG rate : rates) {
        SCOPED_TRACE(rate);
        const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, rate, 16);
        const std::vector<uint8_t> played = host::ToneBytes(format, 997, -6, 1.0);
        host::StreamRun run = host::Play(Session(), format, played, nullptr);
        ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
        EXPECT_EQ(run.failedTransfers, 0u);
        EXPECT_LT(run.firstMissingFrame, 0) << host::PlaybackShortfall(run);
        EXPECT_EQ(host::PlaybackShortfall(run), "");
        const size_t lead = (size_t)run.leadFrames * 4;
        ASSERT_GE(run.bytes.size(), lead + played.size());
        EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0);
    }
}

}  // namespace
}  // namespace e2etest
