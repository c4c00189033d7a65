// The whole driver under concurrent use: playback and recording rounds
// while another client sets and reads volume and mute, jacks come and go
// between the rounds, and at the end the device leaves the bus during a
// run. Under ThreadSanitizer in the executor's stress mode (two DPC
// threads, time running on) this checks the driver's locking from the
// pins down to the USB completions; in any mode, that every run ends and
// nothing leaks.
#include <atomic>

#include "platform/portcls/wave_pin.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/test_threads.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_controls.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

// The headset's Audio Control interrupt IN endpoint (its status pipe).
UCHAR StatusEndpoint(simusb::SimDevice& device) {
    const simusb::UacModel& model = device.model();
    const simusb::AltSetting* ac = model.layout().Find(model.acInterface(), 0);
    if (ac == nullptr) return 0;
    for (const simusb::EndpointInfo& e : ac->endpoints)
        if ((e.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT &&
            USB_ENDPOINT_DIRECTION_IN(e.address))
            return e.address;
    return 0;
}

// Waits for the status thread to have handled every status message queued:
// none is left on the device and the thread's transfer is pending again,
// which it sends only once the last message is handled (the wave filters
// re-registered). Woken by the bus's changes, not by a span of time.
bool WaitForStatusThread(host::HostSession& session) {
    simusb::SimDevice& device = session.Device();
    const UCHAR endpoint = StatusEndpoint(device);
    return endpoint != 0 && session.Port().bus().WaitUntil([&] {
        return device.PendingInMessages(endpoint) == 0 && session.Port().bus().PendingTransfers(endpoint) == 1;
    });
}

TEST_F(E2eTest, StreamsControlsAndJacksTogether) {
    ASSERT_EQ(StartSession(), STATUS_SUCCESS);
    host::RenderControls controls = host::FindRenderControls(Session());
    ASSERT_TRUE(controls.hasVolume && controls.hasMute);
    std::atomic<int> failures{0};
    // Stopped and joined however the test ends (a failed ASSERT included).
    sim::LoopingThread client("controls", [&](const std::atomic<bool>& stop) {
        for (int n = 0; !stop.load(); n++) {
            LONG level = 0;
            bool mute = false;
            if (!NT_SUCCESS(host::SetVolume(Session(), controls.volumeNode, -(n % 40) * 65536)) ||
                !NT_SUCCESS(host::GetVolume(Session(), controls.volumeNode, &level)) ||
                !NT_SUCCESS(host::SetMute(Session(), controls.muteNode, n % 2 == 0)) ||
                !NT_SUCCESS(host::GetMute(Session(), controls.muteNode, &mute)))
                failures++;
            sim::Sleep(3 * kMs);
        }
    });
    WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    std::vector<uint8_t> tone = host::ToneBytes(format, 1000, -20, 0.15);
    for (int round = 0; round < 4; round++) {
        ASSERT_NE(Session().FindWaveFilter(false).port, nullptr) << "round " << round;
        host::StreamRun played = host::Play(Session(), format, tone, nullptr);
        EXPECT_EQ(played.status, STATUS_SUCCESS) << played.error;
        host::StreamRun recorded = host::Record(Session(), 0.1, nullptr);
        EXPECT_EQ(recorded.status, STATUS_SUCCESS) << recorded.error;
        host::SetHeadsetJack(Session().Device(), round % 2 == 0, false);
        sim::Sleep(20 * kMs);
        host::SetHeadsetJack(Session().Device(), round % 2 == 0, true);
        // The status thread takes the filter away and brings it back; the
        // next round starts once it has, so that it does not open the old
        // filter just before it goes.
        ASSERT_TRUE(WaitForStatusThread(Session())) << "round " << round;
    }
    client.Stop();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_NE(Session().FindWaveFilter(false).port, nullptr);
    std::vector<uint8_t> connect = host::ConnectFormat(format, false);
    {
        sim::WavePin pin;
        ASSERT_EQ(pin.Open(Session().FindWaveFilter(false).port, 0, connect.data(), (ULONG)connect.size()),
                  STATUS_SUCCESS);
        pin.QueueRender(tone.data(), tone.size());
        EXPECT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::Sleep(30 * kMs);
        Session().Port().bus().Unplug();
        sim::Sleep(30 * kMs);
        pin.Close();
    }
    EXPECT_EQ(Session().Remove(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace e2etest
