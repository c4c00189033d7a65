// A played Windows stream paused and run again, end to end: the device
// takes every frame the client queued exactly once and in order, with only
// silence added around the pause, on the class 1.0 headset and on the
// class 2.0 asynchronous fixture.
#include <cstring>
#include <mutex>

#include "platform/portcls/wave_pin.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_stream.h"

namespace e2etest {
// Its own namespace: the test program compiles its sources in batches.
namespace pausetest {
namespace {

constexpr UCHAR kRenderEndpoint = 0x01;  // on both devices
constexpr ULONG kRate = 48000;
constexpr size_t kFrameBytes = 4;  // 16-bit stereo

// 16-bit stereo frames that never repeat within the run and are never
// silence, so a lost, repeated or reordered frame shows.
std::vector<uint8_t> Ramp(size_t frames) {
    std::vector<uint8_t> bytes(frames * kFrameBytes);
    for (size_t i = 0; i < frames; ++i) {
        const uint32_t n = (uint32_t)i + 1;  // 1 .. frames, no frame all zero
        const uint16_t left = (uint16_t)n, right = (uint16_t)(n >> 16 | 0x8000u);
        bytes[4 * i] = (uint8_t)left;
        bytes[4 * i + 1] = (uint8_t)(left >> 8);
        bytes[4 * i + 2] = (uint8_t)right;
        bytes[4 * i + 3] = (uint8_t)(right >> 8);
    }
    return bytes;
}

bool IsSilence(const uint8_t* frame) {
    static const uint8_t zero[kFrameBytes] = {};
    return std::memcmp(frame, zero, kFrameBytes) == 0;
}

struct PauseCase {
    const char* name;
    const char* file;  // empty: the built-in class 1.0 headset
    simusb::UsbSpeed speed;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseTest : public E2eTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, EveryFrameArrivesOnceInOrderWithOnlySilenceAddedWhilePaused) {
    const PauseCase& c = GetParam();
    const std::string file = *c.file ? std::string(E2E_SOURCE_DIR) + "/" + c.file : std::string();
    ASSERT_EQ(StartSession(file, "", c.speed), STATUS_SUCCESS);
    std::mutex lock;
    std::vector<uint8_t> received;
    Session().Device().SetSinkConsumer([&](UCHAR endpoint, const uint8_t* data, size_t bytes) {
        if (endpoint != kRenderEndpoint) return;
        std::lock_guard<std::mutex> guard(lock);
        received.insert(received.end(), data, data + bytes);
    });

    const size_t frames = kRate;  // 1 s
    const std::vector<uint8_t> played = Ramp(frames);
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, kRate, 16);
    const std::vector<uint8_t> connect = host::ConnectFormat(format, false);
    size_t queuedAtPause = 0;
    {
        sim::WavePin pin;
        ASSERT_EQ(pin.Open(Session().FindWaveFilter(false).port, 0, connect.data(), (ULONG)connect.size()),
                  STATUS_SUCCESS);
        pin.QueueRender(played.data(), played.size());
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::Sleep(307 * kMs);
        ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        queuedAtPause = pin.QueuedRenderBytes();
        sim::Sleep(150 * kMs);
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // The rest of the second, the port's lead and the transfers in
        // flight, with room to spare.
        sim::Sleep(1000 * kMs);
        EXPECT_EQ(pin.QueuedRenderBytes(), 0u);
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        pin.Close();
    }
    Session().Device().SetSinkConsumer(nullptr);
    // The pause came in the middle of the signal.
    EXPECT_GT(queuedAtPause, played.size() / 4);
    EXPECT_LT(queuedAtPause, played.size() - played.size() / 4);

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(received.size() % kFrameBytes, 0u);
    // Silence may come before the signal, after it and at the pause;
    // what is left must be the client's frames, each once, in order.
    std::vector<uint8_t> signal;
    for (size_t at = 0; at < received.size(); at += kFrameBytes)
        if (!IsSilence(&received[at])) signal.insert(signal.end(), &received[at], &received[at] + kFrameBytes);
    ASSERT_EQ(signal.size(), played.size()) << "frames played: " << played.size() / kFrameBytes
                                            << ", non-silent frames received: " << signal.size() / kFrameBytes;
    for (size_t at = 0; at < played.size(); at += kFrameBytes)
        ASSERT_EQ(std::memcmp(&signal[at], &played[at], kFrameBytes), 0)
            << "frame " << at / kFrameBytes << " of the client's is not the device's "
            << at / kFrameBytes << "th non-silent frame";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PauseTest,
    ::testing::Values(PauseCase{"Class1Headset", "", simusb::UsbSpeed::Full},
                      PauseCase{"Class2AsyncHighSpeed", "tests/fixtures/usb/uac2_async_device.txt",
                                simusb::UsbSpeed::High}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pausetest
}  // namespace e2etest
