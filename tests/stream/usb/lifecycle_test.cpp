// USB stream lifecycle: the state x operation table, submissions with
// every context in flight, draining stops, transfer slots, packets per
// frame, failures during Open, recovery of a failed transfer, settings
// without a pipe in the stream's direction, unplugging and destruction.
#include <algorithm>

#include "dsp/limiter.h"
#include "sim/pool.h"
#include "tests/stream/usb/stream_fixture.h"

namespace streamtest {
namespace {

enum class Op { Open, Run, Stop, Close };

struct StateCase {
    const char* name;
    LONG from;
    Op op;
    NTSTATUS expected;
    LONG to;
};

// Adds helpers that move a render stream forward to a given state and back to closed, so each test
// can start and end from a known state.
class LifecycleTest : public UsbStreamTest {
protected:
    // Brings a render stream opened for client into state.
    void Reach(CUsbRenderStream* stream, PCYCLIC_CLIENT client, LONG state) {
        // Open reports a frame number here, and Run starts two frames after it; if Open reports
        // 100, Run is given 102.
        ULONG frame = 0;
        // The check uses >=, so it relies on STREAM_STATE_RUNNING comparing at least
        // STREAM_STATE_OPENED: reaching running always opens first, and reaching closed skips both
        // steps.
        if (state >= STREAM_STATE_OPENED) {
            ASSERT_EQ(stream->Open(client, &frame), STATUS_SUCCESS);
        }
        if (state == STREAM_STATE_RUNNING) {
            ASSERT_EQ(stream->Run(frame + 2, TRUE), STATUS_SUCCESS);
        }
    }
    // Undoes Reach in reverse order. The state is read again after Stop, so a running stream is
    // stopped and then also closed; a closed stream is left alone.
    void Leave(CUsbRenderStream* stream) {
        if (stream->StreamState() == STREAM_STATE_RUNNING) stream->Stop();
        if (stream->StreamState() == STREAM_STATE_OPENED) stream->Close();
    }
};

class StateTable : public LifecycleTest, public ::testing::WithParamInterface<StateCase> {};

// Two clients with different formats and geometries are registered. The stream is brought to the
// row's state with the first client (5 frames per transfer, 3 transfers), and the row's Open uses
// the second client (1 and 10). That way the refused-Open check can tell whose geometry the stream
// kept.
TEST_P(StateTable, OperationsAreAcceptedOnlyFromTheirStates) {
    const StateCase& c = GetParam();
    CUsbRenderStream* stream = MakeRender();
    RecordingClient client("wave"), other("other");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16), 5, 3), STATUS_SUCCESS);
    ASSERT_EQ(other.Register(stream, CYCLIC_CLIENT_WAVE, PcmFormat(2, 44100, 16), 1, 10), STATUS_SUCCESS);
    Reach(stream, client.Record(), c.from);
    // The Run row is always called with frame 0, because the frame that Reach got from Open stays
    // local to Reach.
    ULONG frame = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (c.op) {
    case Op::Open: status = stream->Open(other.Record(), &frame); break;
    case Op::Run: status = stream->Run(frame, TRUE); break;
    case Op::Stop: status = stream->Stop(); break;
    case Op::Close: status = stream->Close(); break;
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(stream->StreamState(), c.to);
    // A refused Open leaves an open stream's geometry alone.
    if (c.op == Op::Open && c.from != STREAM_STATE_CLOSED) {
        EXPECT_EQ(stream->FramesPerTransfer(), 5u);
        EXPECT_EQ(stream->TransfersInUse(), 3u);
    }
    // Whatever state the row left, Leave brings the stream back to closed. Only then are both
    // clients unregistered and the busy count checked for 0.
    Leave(stream);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(other.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(model_->BusyCount(), 0);
}

// The rows allow Open only from closed, Run only from opened, Stop only from running and Close
// only from opened. A refused operation never changes the state. Each refusal has its own status:
// Open gives STATUS_INSUFFICIENT_RESOURCES, Run and Stop give STATUS_UNSUCCESSFUL, and Close gives
// STATUS_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, StateTable,
    ::testing::Values(
        StateCase{"ClosedOpen", STREAM_STATE_CLOSED, Op::Open, STATUS_SUCCESS, STREAM_STATE_OPENED},
        StateCase{"ClosedRun", STREAM_STATE_CLOSED, Op::Run, STATUS_UNSUCCESSFUL, STREAM_STATE_CLOSED},
        StateCase{"ClosedStop", STREAM_STATE_CLOSED, Op::Stop, STATUS_UNSUCCESSFUL, STREAM_STATE_CLOSED},
        StateCase{"ClosedClose", STREAM_STATE_CLOSED, Op::Close, STATUS_INVALID_PARAMETER, STREAM_STATE_CLOSED},
        StateCase{"OpenedOpen", STREAM_STATE_OPENED, Op::Open, STATUS_INSUFFICIENT_RESOURCES, STREAM_STATE_OPENED},
        StateCase{"OpenedRun", STREAM_STATE_OPENED, Op::Run, STATUS_SUCCESS, STREAM_STATE_RUNNING},
        StateCase{"OpenedStop", STREAM_STATE_OPENED, Op::Stop, STATUS_UNSUCCESSFUL, STREAM_STATE_OPENED},
        StateCase{"OpenedClose", STREAM_STATE_OPENED, Op::Close, STATUS_SUCCESS, STREAM_STATE_CLOSED},
        StateCase{"RunningOpen", STREAM_STATE_RUNNING, Op::Open, STATUS_INSUFFICIENT_RESOURCES, STREAM_STATE_RUNNING},
        StateCase{"RunningRun", STREAM_STATE_RUNNING, Op::Run, STATUS_UNSUCCESSFUL, STREAM_STATE_RUNNING},
        StateCase{"RunningStop", STREAM_STATE_RUNNING, Op::Stop, STATUS_SUCCESS, STREAM_STATE_OPENED},
        StateCase{"RunningClose", STREAM_STATE_RUNNING, Op::Close, STATUS_INVALID_PARAMETER, STREAM_STATE_RUNNING}),
    [](const auto& info) { return std::string(info.param.name); });

// The test holds every transfer context before Run. Run must still succeed and reach running, but
// with no context free it sends no isochronous URB. The contexts are returned before Leave so that
// Stop has nothing of the test's left outstanding.
TEST_F(LifecycleTest, RunWithEveryContextAlreadyClaimedSucceeds) {
    CUsbRenderStream* stream = MakeRender();
    RecordingClient client("wave");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16), 5, 3), STATUS_SUCCESS);
    Reach(stream, client.Record(), STREAM_STATE_OPENED);
    std::vector<PUSB_TRANSFER_CONTEXT> claimed;
    for (ULONG i = 0; i < 3; i++) claimed.push_back(stream->ClaimTransfer());
    // With three transfers only slots 0 to 2 are ever used.
    for (ULONG i = 0; i < 3; i++) ASSERT_EQ(claimed[i]->Index, i);
    // A fourth claim finds nothing, because the stream has only as many contexts as transfers in
    // use, three here.
    EXPECT_EQ(stream->ClaimTransfer(), nullptr);
    EXPECT_EQ(stream->Run(0, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(stream->StreamState(), STREAM_STATE_RUNNING);
    EXPECT_EQ(bus().UrbCount(URB_FUNCTION_ISOCH_TRANSFER), 0u);
    for (PUSB_TRANSFER_CONTEXT ctx : claimed) stream->ReturnTransfer(ctx);
    Leave(stream);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

// ClientStop must not return while transfers are out. No transfer may still be pending on the
// endpoint, and every transfer the log shows as started must have produced one BYTES_DONE message.
TEST_F(LifecycleTest, StopReturnsAfterTheLastTransferCompleted) {
    CUsbRenderStream* stream = MakeRender();
    model_->LogTransfers(true);
    RecordingClient client("wave");
    ASSERT_EQ(Start(stream, client, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16)), STATUS_SUCCESS);
    RunFor(23);
    ASSERT_EQ(stream->ClientStop(client.Handle(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bus().PendingTransfers(kRenderEndpoint), 0u);
    size_t sent = 0;
    // rfind(prefix, 0) can only match at position 0, so comparing its result with 0 is a
    // starts-with test.
    for (const std::string& t : timeline_.Texts()) sent += t.rfind("iso start", 0) == 0;
    EXPECT_EQ(client.MessagesWithCode(CYCLIC_MSG_BYTES_DONE).size(), sent);
    EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

// One row gives the device's data-endpoint speed and bInterval, plus the packets per frame
// expected for the streaming setting and for the feedback-first setting.
struct PacketsCase {
    const char* name;
    simusb::UsbSpeed speed;
    UCHAR interval;
    ULONG streaming, feedbackFirst;
};

class PacketsPerFrame : public LifecycleTest, public ::testing::WithParamInterface<PacketsCase> {
protected:
    // Overrides the simulated device's description so that the fixture builds the device with this
    // row's speed and interval before the stream is made.
    Uac1DeviceSpec DeviceSpec() override {
        Uac1DeviceSpec spec;
        spec.speed = GetParam().speed;
        spec.interval = GetParam().interval;
        return spec;
    }
};

TEST_P(PacketsPerFrame, FromTheDataEndpointsInterval) {
    CUsbRenderStream* stream = MakeRender();
    EXPECT_EQ(stream->GetPacketsPerFrame(kAltStreaming), GetParam().streaming);
    EXPECT_EQ(stream->GetPacketsPerFrame(kAltFeedbackFirst), GetParam().feedbackFirst);
    EXPECT_EQ(stream->GetPacketsPerFrame(kAltNoEndpoints), 1u);
    // A setting that yields 0 packets per frame cannot be streamed. Acquire must refuse it before
    // any SELECT_INTERFACE request reaches the bus, and the stream must stay closed.
    if (GetParam().streaming == 0) {
        RecordingClient client("wave");
        ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16), 5, 3), STATUS_SUCCESS);
        ULONG frames = 0, frame = 0;
        EXPECT_EQ(stream->ClientAcquire(client.Handle(), &frames, &frame), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(stream->StreamState(), STREAM_STATE_CLOSED);
        EXPECT_EQ(bus().UrbCount(URB_FUNCTION_SELECT_INTERFACE), 0u);
        EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    }
}

// Full speed gives 1 packet per frame at any interval. At high speed the rows follow 8 >>
// (interval - 1) for intervals 1 to 4; interval 3, for example, gives 8 >> 2 = 2. Intervals 0 and
// 5 give 0.
INSTANTIATE_TEST_SUITE_P(Lifecycle, PacketsPerFrame,
                         ::testing::Values(PacketsCase{"FullInterval1", simusb::UsbSpeed::Full, 1, 1, 1},
                                           PacketsCase{"FullInterval4", simusb::UsbSpeed::Full, 4, 1, 1},
                                           PacketsCase{"HighInterval1", simusb::UsbSpeed::High, 1, 8, 8},
                                           PacketsCase{"HighInterval2", simusb::UsbSpeed::High, 2, 4, 4},
                                           PacketsCase{"HighInterval3", simusb::UsbSpeed::High, 3, 2, 2},
                                           PacketsCase{"HighInterval4", simusb::UsbSpeed::High, 4, 1, 1},
                                           PacketsCase{"HighInterval0", simusb::UsbSpeed::High, 0, 0, 0},
                                           PacketsCase{"HighInterval5", simusb::UsbSpeed::High, 5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain 4-channel WAVEFORMATEX selects kAltOtherDirection, and the extensible 2-channel format
// selects kAltStreaming. A null output pointer is refused with STATUS_INVALID_PARAMETER.
TEST_F(LifecycleTest, AlternateSettingLookupComparesWholeRecordsOnly) {
    CUsbRenderStream* stream = MakeRender();
    ULONG alternate = 99;
    WAVEFORMATEXTENSIBLE plain = PlainPcm(4, 48000, 16);
    ASSERT_EQ(stream->FindAlternateSetting(&plain.Format, &alternate), STATUS_SUCCESS);
    EXPECT_EQ(alternate, (ULONG)kAltOtherDirection);
    // A caller's extensible format is read for 40 bytes, never cbSize more.
    auto* given = (WAVEFORMATEXTENSIBLE*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE),
                                                               MakePoolTag("Test"));
    *given = PcmFormat(2, 48000, 16);
    ASSERT_EQ(stream->FindAlternateSetting(&given->Format, &alternate), STATUS_SUCCESS);
    EXPECT_EQ(alternate, (ULONG)kAltStreaming);
    // The caller's block is exactly sizeof(WAVEFORMATEXTENSIBLE) bytes, so a read past it would
    // land outside the pool allocation. Any cbSize other than the one PcmFormat set is refused,
    // whether smaller (0, 21) or larger (200).
    for (USHORT cbSize : {0, 21, 200}) {
        given->Format.cbSize = cbSize;
        EXPECT_EQ(stream->FindAlternateSetting(&given->Format, &alternate), STATUS_INVALID_PARAMETER) << cbSize;
    }
    ExFreePoolWithTag(given, MakePoolTag("Test"));
    EXPECT_EQ(stream->FindAlternateSetting(&plain.Format, nullptr), STATUS_INVALID_PARAMETER);
}

class OpenAllocationFailures : public LifecycleTest, public ::testing::WithParamInterface<bool> {};

// The nth pool allocation is made to fail for n = 1, 2, and so on, until Acquire succeeds because
// n is past every allocation that Open makes. After each failure the stream must be closed, and no
// URB or capture-ring block may remain apart from any held by the busy reference.
TEST_P(OpenAllocationFailures, EachFailureLeavesTheStreamClosedAndNothingBehind) {
    const bool capture = GetParam();
    CCyclicControl* stream = capture ? (CCyclicControl*)MakeCapture() : (CCyclicControl*)MakeRender();
    const UCHAR iface = capture ? kCaptureInterface : kRenderInterface;
    RecordingClient client("wave");
    WAVEFORMATEXTENSIBLE format = capture ? PcmFormat(1, 48000, 16) : PcmFormat(2, 48000, 16);
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, format, 5, 3), STATUS_SUCCESS);
    bool opened = false;
    sim::PoolResetCounters();
    for (uint64_t nth = 1; nth < 200 && !opened; nth++) {
        ULONG frames = 0, frame = 0;
        sim::PoolFailNth(nth);
        NTSTATUS status = stream->ClientAcquire(client.Handle(), &frames, &frame);
        // Failures are cleared right after the call, so the checks that follow and the next round
        // allocate normally.
        sim::PoolClearFailures();
        opened = NT_SUCCESS(status);
        if (opened) break;
        ASSERT_EQ(stream->StreamState(), STREAM_STATE_CLOSED) << "allocation " << nth;
        // A URB block may outlive a failed Open only while the stream still holds a busy
        // reference; the subtraction allows exactly that one block.
        ASSERT_EQ(sim::PoolLiveBlocks(CYCLIC_URB_TAG) - (LONG)(stream->HoldsBusyReference() ? 1 : 0),
                  (int64_t)0)
            << "allocation " << nth;
        ASSERT_EQ(sim::PoolLiveBlocks(CAPTURE_RING_TAG), 0) << "allocation " << nth;
        // The busy count follows the setting the device is left in.
        ASSERT_EQ(model_->BusyCount(), device().AlternateSetting(iface) != 0 ? 1 : 0) << "allocation " << nth;
    }
    // If Open still fails after 199 rounds, opened stays false and the test stops here instead of
    // looping on.
    ASSERT_TRUE(opened);
    // More than five failed allocations shows that the loop went through several of Open's
    // allocation points before one round succeeded.
    EXPECT_GT(sim::PoolFailedAllocations(), 5u);
    // Ten rounds each close the stream and arm one IRP allocation failure chosen by nth; each
    // round's Acquire must then fail and leave the stream closed. The next Acquire succeeds
    // without any clearing, so each armed failure is used up by one attempt.
    for (int nth = 0; nth < 10; nth++) {
        EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
        model_->FailIrpAllocation(nth);
        ULONG frames = 0, frame = 0;
        EXPECT_EQ(stream->ClientAcquire(client.Handle(), &frames, &frame), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(stream->StreamState(), STREAM_STATE_CLOSED);
        ASSERT_EQ(stream->ClientAcquire(client.Handle(), &frames, &frame), STATUS_SUCCESS);
    }
    EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(model_->BusyCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, OpenAllocationFailures, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Capture" : "Render"; });

// One row gives the stream's direction and a format whose alternate setting has no pipe in that
// direction.
struct NoPipeCase {
    const char* name;
    bool capture;
    WAVEFORMATEXTENSIBLE format;
};

class NoPipeInDirection : public LifecycleTest, public ::testing::WithParamInterface<NoPipeCase> {};

// Open is refused and Run is refused after it. The bus must see no isochronous or class-endpoint
// request, and the busy count must stay 0.
TEST_P(NoPipeInDirection, OpenFailsAndNothingIsSentOrCounted) {
    const NoPipeCase& c = GetParam();
    CCyclicControl* stream = c.capture ? (CCyclicControl*)MakeCapture() : (CCyclicControl*)MakeRender();
    model_->LogTransfers(true);
    RecordingClient client("wave");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, c.format, 5, 3), STATUS_SUCCESS);
    ULONG frames = 0, frame = 0;
    EXPECT_EQ(stream->ClientAcquire(client.Handle(), &frames, &frame), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->StreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(stream->ClientRun(client.Handle(), 0, &frames, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus().UrbCount(URB_FUNCTION_ISOCH_TRANSFER), 0u);
    EXPECT_EQ(bus().UrbCount(URB_FUNCTION_CLASS_ENDPOINT), 0u);
    EXPECT_EQ(model_->BusyCount(), 0);
    // The device does not stay on the setting the stream could not use.
    EXPECT_EQ(device().AlternateSetting(c.capture ? kCaptureInterface : kRenderInterface), 0);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

// Both directions are tried with the 6-channel and the 4-channel format; the test checks only that
// neither stream can be opened with them.
INSTANTIATE_TEST_SUITE_P(Lifecycle, NoPipeInDirection,
                         ::testing::Values(NoPipeCase{"RenderNoEndpoints", false, PcmFormat(6, 48000, 16)},
                                           NoPipeCase{"RenderOnlyIn", false, PcmFormat(4, 48000, 16)},
                                           NoPipeCase{"CaptureNoEndpoints", true, PcmFormat(6, 48000, 16)},
                                           NoPipeCase{"CaptureOnlyOut", true, PcmFormat(4, 48000, 16)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Index of the first timeline entry at or after from that starts with prefix.
size_t Find(const std::vector<std::string>& texts, const std::string& prefix, size_t from = 0) {
    // Searches linearly and returns texts.size() when nothing matches. A missing entry therefore
    // breaks the ordering chain below, because size < size is false.
    for (size_t i = from; i < texts.size(); i++)
        if (texts[i].rfind(prefix, 0) == 0) return i;
    return texts.size();
}

TEST_F(LifecycleTest, ABadPacketIsRecoveredInOrder) {
    CUsbRenderStream* stream = MakeRender();
    model_->LogTransfers(true);
    model_->RecordPackets(true);
    // The script lets 33 packets succeed and gives the 34th a CRC error; that single bad packet
    // starts the recovery.
    std::vector<USBD_STATUS> script(33, USBD_STATUS_SUCCESS);
    script.push_back(USBD_STATUS_CRC);
    device().ScriptPacketStatuses(kRenderEndpoint, script);
    RecordingClient client("wave", &timeline_);
    sim::ClearDebugOutput();
    ASSERT_EQ(Start(stream, client, CYCLIC_CLIENT_WAVE, PcmFormat(2, 44100, 16)), STATUS_SUCCESS);
    RunFor(1000);
    std::vector<TimelineEntry> entries = timeline_.Entries();
    std::vector<std::string> texts = timeline_.Texts();
    const size_t presence = Find(texts, "presence");
    const size_t reset = Find(texts, "select 1 alt 0", presence);
    const size_t format = Find(texts, "format wave changed", presence);
    const size_t reselect = Find(texts, "select 1 alt 1", presence);
    const size_t rate = Find(texts, "set_cur ep 1 rate 44100", presence);
    const size_t frame = Find(texts, "frame", rate);
    // resubmit is the first transfer started after the recovery began. Its text is "iso start "
    // (10 characters) followed by the frame number, just as "frame " (6 characters) comes before
    // the frame number; these are the offsets used below.
    const size_t resubmit = Find(texts, "iso start", presence);
    ASSERT_LT(resubmit, texts.size());
    EXPECT_TRUE(presence < reset && reset < format && format < reselect && reselect < rate && rate < frame &&
                frame < resubmit);
    // Drained first: every transfer sent before the recovery was reported.
    size_t sentBefore = 0;
    // Counts the transfers started before the recovery began, so that this count can be matched
    // against the completions reported by then.
    for (size_t i = 0; i < presence; i++) sentBefore += texts[i].rfind("iso start", 0) == 0;
    size_t doneBefore = 0;
    // A completion counts here if its message time is no later than the time of the presence
    // entry.
    for (const ClientMessage& m : client.MessagesWithCode(CYCLIC_MSG_BYTES_DONE))
        doneBefore += m.time <= entries[presence].time;
    EXPECT_EQ(doneBefore, sentBefore);
    // At least 100 ms must pass between the presence entry and the switch to alternate setting 0.
    EXPECT_GE(entries[reset].time - entries[presence].time, 100 * kMs);
    // Resubmission two frames after the frame read by the restart.
    EXPECT_EQ(std::stoul(texts[resubmit].substr(10)), std::stoul(texts[frame].substr(6)) + 2);
    // The packet pattern begins afresh.
    std::vector<ULONG> lengths = model_->PacketLengths();
    // The index sentBefore * 5 takes five packets per transfer, so it points at the first packet
    // sent after the recovery. A 16-bit stereo frame is 4 bytes, so dividing by 4 gives frames. At
    // 44.1 frames per packet, a pattern that starts afresh has 44 in its first packet and first
    // reaches 45 in its tenth, where ten packets total 441.
    ASSERT_GE(lengths.size(), sentBefore * 5 + 10);
    EXPECT_EQ(lengths[sentBefore * 5 + 9] / 4, 45u);
    EXPECT_EQ(lengths[sentBefore * 5] / 4, 44u);
    // Both debug lines are matched exactly, including their newlines.
    std::string debug = sim::DebugOutput();
    EXPECT_NE(debug.find("Error_ErrorOccur, m_StreamState = 2\n"), std::string::npos);
    EXPECT_NE(debug.find("Error_ErrorOccur ntStatus = 0\n"), std::string::npos);
    Finish(stream, client);
    EXPECT_EQ(model_->BusyCount(), 0);
}

TEST_F(LifecycleTest, ARecoveryWhoseReselectionFailsThenCloseLeavesTheBusyCountAtItsStart) {
    simusb::ControlRule refuse;
    refuse.bmRequestType = 0x01;  // standard request to an interface
    refuse.bRequest = 0x0B;       // SET_INTERFACE
    refuse.wValue = kAltStreaming;
    // skip 1 lets Open's own SET_INTERFACE to kAltStreaming through, and count 1 refuses only the
    // next one, the reselection that the CRC on the second packet starts.
    refuse.skip = 1;
    refuse.count = 1;
    device().AddControlRule(refuse);
    device().ScriptPacketStatuses(kRenderEndpoint, {USBD_STATUS_SUCCESS, USBD_STATUS_CRC});
    CUsbRenderStream* stream = MakeRender();
    RecordingClient client("wave");
    ASSERT_EQ(Start(stream, client, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16)), STATUS_SUCCESS);
    EXPECT_EQ(model_->BusyCount(), 1);
    RunFor(1000);
    std::vector<std::string> texts = timeline_.Texts();
    // After the failed reselection a "cycle" entry is logged and the busy count falls to 0.
    // ClientStop, ClientRelease and UnregisterClient must still succeed without pushing the count
    // below 0.
    EXPECT_LT(Find(texts, "cycle"), texts.size());
    EXPECT_EQ(model_->BusyCount(), 0);
    EXPECT_EQ(stream->ClientStop(client.Handle(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->StreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(model_->BusyCount(), 0);
}

// After the unplug, the managed-thread count drops by exactly one, the thread the stream started.
// Stop and Release must still succeed on a stream whose device is gone.
TEST_F(LifecycleTest, UnplugEndsTheWorkerAndStopAndCloseStillSucceed) {
    CUsbCaptureStream* stream = MakeCapture();
    RecordingClient client("wave");
    ASSERT_EQ(Start(stream, client, CYCLIC_CLIENT_WAVE, PcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    RunFor(50);
    const int threads = sim::ManagedThreadCount();
    bus().Unplug();
    RunFor(500);
    EXPECT_TRUE(stream->DeviceGone());
    EXPECT_EQ(sim::ManagedThreadCount(), threads - 1);
    EXPECT_EQ(stream->ClientStop(client.Handle(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->StreamState(), STREAM_STATE_CLOSED);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

TEST_F(LifecycleTest, DestructionWaitsForTheWorker) {
    const int threads = sim::ManagedThreadCount();
    CUsbRenderStream* stream = MakeRender();
    // Making a stream starts one managed thread, and this count is the baseline for the wait
    // below.
    EXPECT_EQ(sim::ManagedThreadCount(), threads + 1);
    Destroy(stream);
    // The worker's last act was done before the destructor returned; its
    // thread leaves right after (a use of the freed stream would fail
    // under ASan).
    for (int i = 0; i < 100 && sim::ManagedThreadCount() != threads; i++) sim::Sleep(kMs);
    EXPECT_EQ(sim::ManagedThreadCount(), threads);
}

// The whole list of limiter calls is compared in order, so any extra, missing or reordered call
// fails the test.
TEST_F(LifecycleTest, TheLimiterIsFormattedOnRunResetOnStopAndFreedWithTheStream) {
    CUsbRenderStream* stream = MakeRender();
    RecordingClient client("wave");
    ASSERT_EQ(Start(stream, client, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16)), STATUS_SUCCESS);
    RunFor(10);
    Finish(stream, client);
    Destroy(stream);
    EXPECT_EQ(limiterrecorder::Calls(),
              (std::vector<std::string>{"AllocateBuffers", "SetMode:0", "SetMakeupGain:1", "SetThreshold:1",
                                        "SetFormat:2", "Reset", "FreeBuffers"}));
    EXPECT_EQ(sim::PoolLiveBlocks(LIMITER_BUFFER_TAG), 0);
    // Without its buffers the limiter is dropped: Init still succeeds, and
    // nothing of it is left behind.
    limiterrecorder::ClearCalls();
    // Every allocation with the limiter tag fails until cleared. The failure is cleared right
    // after MakeRender so that Destroy and any later test are not affected.
    sim::PoolFailTag(LIMITER_BUFFER_TAG);
    CUsbRenderStream* bare = MakeRender();
    sim::PoolClearFailures();
    EXPECT_EQ(sim::PoolLiveBlocks(LIMITER_BUFFER_TAG), 0);
    Destroy(bare);
    EXPECT_EQ(limiterrecorder::Calls(), (std::vector<std::string>{"AllocateBuffers", "FreeBuffers"}));
}

// The base-class completion is called directly on slot 0 and returns
// STATUS_MORE_PROCESSING_REQUIRED. After that only slots 1 and 2 can be claimed, because slot 0
// does not come back to the pool.
TEST_F(LifecycleTest, GenericCompletionGivesTheContextBackForGood) {
    CUsbRenderStream* stream = MakeRender();
    RecordingClient client("wave");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, PcmFormat(2, 48000, 16), 5, 3), STATUS_SUCCESS);
    Reach(stream, client.Record(), STREAM_STATE_OPENED);
    PUSB_TRANSFER_CONTEXT first = stream->ClaimTransfer();
    ASSERT_EQ(first->Index, 0u);
    EXPECT_EQ(stream->CCyclicControl::OnTransferComplete(nullptr, first->Irp, first), STATUS_MORE_PROCESSING_REQUIRED);
    PUSB_TRANSFER_CONTEXT second = stream->ClaimTransfer();
    PUSB_TRANSFER_CONTEXT third = stream->ClaimTransfer();
    EXPECT_EQ(second->Index, 1u);
    EXPECT_EQ(third->Index, 2u);
    EXPECT_EQ(stream->ClaimTransfer(), nullptr);
    stream->ReturnTransfer(second);
    stream->ReturnTransfer(third);
    // With the stream opened, AbortPipe sends exactly one ABORT_PIPE request. Once Leave has
    // closed the stream, AbortPipe is refused with STATUS_INVALID_DEVICE_STATE.
    EXPECT_EQ(stream->AbortPipe(), STATUS_SUCCESS);
    EXPECT_EQ(bus().UrbCount(URB_FUNCTION_ABORT_PIPE), 1u);
    Leave(stream);
    EXPECT_EQ(stream->AbortPipe(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace streamtest
