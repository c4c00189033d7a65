// Devices with an interface that cannot carry its formats, or whose rate
// range holds only some table rates, started from descriptor files as a
// user would: an interface left without formats gets no wave filter and
// the others work; every format offered plays or records whole.
#include <cstring>

#include "platform/ks/property_frontend.h"
#include "platform/portcls/pc_port.h"
#include "platform/portcls/wave_pin.h"
#include "platform/usb/descriptor_file.h"
#include "sim/debug.h"
#include "stream/wave/miniport_wave_cyclic.h"
#include "stream/wave/wave_guids.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_stream.h"
#include "topology/topo_guids.h"

namespace e2etest {
namespace {

const std::string kDevices = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/";
const std::string kFixtures = std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/";
const std::string kAsyncDevice = kFixtures + "uac2_async_device.txt";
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

// The speaker declares 100..192 kHz, above every rate the driver offers
// for a range: it is passed over with its line, and the microphone
// records.
TEST_F(E2eTest, AHeadsetWhoseSpeakerStartsAboveTheTableStartsWithItsMicrophone) {
    sim::ClearDebugOutput();
    ASSERT_EQ(StartSession(kFixtures + "uac1_headset_speaker_100k_192k.txt"), STATUS_SUCCESS) << sim::DebugOutput();
    EXPECT_TRUE(Logged("interface 1 alternate 1: FORMAT_TYPE range 100000..192000 Hz holds no rate the driver "
                       "offers; the range is skipped"))
        << sim::DebugOutput();
    EXPECT_TRUE(Logged("interface 1: none of its formats can be streamed; the interface gets no wave filter"));
    EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"GlobalTopo", u"MicIn00Wave"}));
    ExpectRecordingIsWhatWasSent(Session(), kHeadsetMic, 1.0);
}

// 8 channels only at 16 bits and 48 kHz, 24 bits and 96 kHz only in
// stereo: the wildcard intersection answers the 8-channel format, which
// plays whole; so does each format the filter offers.
TEST_F(E2eTest, ASpeakerWhoseMaximaLieApartPlaysWhatTheIntersectionAnswers) {
    ASSERT_EQ(StartSession(kFixtures + "uac1_speaker_8ch_48k_2ch_96k.txt"), STATUS_SUCCESS) << sim::DebugOutput();
    const host::WaveFilter filter = Session().FindWaveFilter(false);
    WAVEFORMATEXTENSIBLE answer = {};
    std::string error;
    ASSERT_TRUE(host::IntersectedFormat(filter, &answer, &error)) << error;
    EXPECT_EQ(host::FormatText(answer), "8 ch 48000 Hz 16/16 bit PCM mask 0x63F");
    // The answer as it stands (header included) opens the pin.
    KSDATARANGE_AUDIO wildcard = {};
    wildcard.DataRange.FormatSize = sizeof(wildcard);
    wildcard.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wildcard.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wildcard.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE raw = {};
    ULONG length = 0;
    ASSERT_EQ(sim::WavePin::IntersectPin(filter.port, 0, &wildcard.DataRange, sizeof(raw), &raw, &length),
              STATUS_SUCCESS);
    ASSERT_EQ(length, sizeof(raw));
    {
        sim::WavePin pin;
        EXPECT_EQ(pin.Open(filter.port, 0, &raw, sizeof(raw)), STATUS_SUCCESS);
        pin.Close();
    }
    std::vector<WAVEFORMATEXTENSIBLE> formats = host::OfferedFormats(Session(), filter);
    ASSERT_EQ(formats.size(), 2u);
    for (const WAVEFORMATEXTENSIBLE& format : formats) {
        SCOPED_TRACE(host::FormatText(format));
        const std::vector<uint8_t> played = host::ToneBytes(format, 997, -6, 0.5);
        host::StreamRun run = host::Play(Session(), format, played, nullptr);
        ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
        EXPECT_EQ(run.failedTransfers, 0u);
        EXPECT_EQ(host::PlaybackShortfall(run), "");
        const size_t lead = (size_t)run.leadFrames * format.Format.nBlockAlign;
        ASSERT_GE(run.bytes.size(), lead + played.size());
        EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0);
    }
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

// Formats to ask a filter about: each it offers, and in plain form (the
// pin takes those by channels, rate and bits) with every channel count
// from 1 to 8, which reaches the formats a filter does not offer (a
// headphone endpoint offers only its stereo ones).
std::vector<WAVEFORMATEXTENSIBLE> Probes(const std::vector<WAVEFORMATEXTENSIBLE>& offered) {
    std::vector<WAVEFORMATEXTENSIBLE> probes;
    for (const WAVEFORMATEXTENSIBLE& f : offered) {
        probes.push_back(f);
        for (USHORT channels = 1; channels <= 8; ++channels) {
            WAVEFORMATEXTENSIBLE plain = {};
            plain.Format.wFormatTag = (USHORT)(WaveSubFormat(f).Data1 & 0xFFFF);
            plain.Format.nChannels = channels;
            plain.Format.nSamplesPerSec = f.Format.nSamplesPerSec;
            plain.Format.wBitsPerSample = f.Format.wBitsPerSample;
            plain.Format.nBlockAlign = (USHORT)(channels * f.Format.wBitsPerSample / 8);
            plain.Format.nAvgBytesPerSec = plain.Format.nBlockAlign * f.Format.nSamplesPerSec;
            probes.push_back(plain);
        }
    }
    return probes;
}

class DescriptorFileFormats : public E2eTest, public ::testing::WithParamInterface<std::string> {};

// The private format-check property gives every format the answer the
// streaming pin's validation gives it.
TEST_P(DescriptorFileFormats, FormatCheckAnswersAsThePin) {
    session_ = std::make_unique<host::HostSession>();
    host::DeviceChoice choice;
    choice.descriptorFile = std::string(E2E_SOURCE_DIR) + "/" + GetParam();
    choice.speedChosen = false;
    std::string error;
    ASSERT_TRUE(session_->PlugDevice(choice, &error)) << error;
    // A refused device offers no filter, so there is nothing to ask.
    if (!NT_SUCCESS(session_->Start())) {
        EXPECT_TRUE(Session().WaveFilters().empty());
        return;
    }
    for (const host::WaveFilter& filter : Session().WaveFilters()) {
        pcls::CPortBase* port = pcls::CPortBase::FromUnknown(filter.port);
        ASSERT_NE(port, nullptr);
        PUNKNOWN miniport = port->Miniport();
        CMiniportWaveCyclic* wave = CMiniportWaveCyclic::FromTarget(miniport);
        ASSERT_NE(wave, nullptr);
        for (const WAVEFORMATEXTENSIBLE& probe : Probes(host::OfferedFormats(Session(), filter))) {
            std::vector<UCHAR> format(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), 0);
            KSDATAFORMAT header = {};
            header.FormatSize = (ULONG)format.size();
            header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            header.SubFormat = WaveSubFormat(probe);
            header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            memcpy(format.data(), &header, sizeof(header));
            memcpy(format.data() + sizeof(header), &probe, sizeof(probe));
            WAVEFORMATEX* found = nullptr;
            const NTSTATUS pin = wave->ValidateDataFormat(reinterpret_cast<PKSDATAFORMAT>(format.data()), &found);
            KSPROPERTY property = {};
            property.Set = KSPROPSETID_PrivateAudio;
            property.Id = 5;
            property.Flags = KSPROPERTY_TYPE_SET;
            const KsTarget target = {filter.descriptor, miniport, nullptr};
            const NTSTATUS check = KsProperty(target, &property, sizeof(property), sizeof(probe), &probe).Status;
            EXPECT_EQ(check, pin) << host::Narrow(filter.name) << ": " << host::FormatText(probe);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tree, DescriptorFileFormats, ::testing::ValuesIn(DescriptorFiles(E2E_SOURCE_DIR)),
                         FileTestName);

}  // namespace
}  // namespace e2etest
