// The wave-cyclic miniport's tables and answers: data ranges from the
// engine's formats, the filter descriptor of each direction, intersection,
// validation of data formats (with the sizes whose wave format does not
// hold 40 bytes), one stream at a time, attribute lists, modes, the two
// private properties through the kernel-streaming front end, and the
// destructor that waits for a live stream.
#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/ks/property_frontend.h"
#include "stream/wave/wave_guids.h"
#include "tests/fakes/stream/fake_unit.h"
#include "tests/stream/wave/wave_fixture.h"
#include "topology/topo_guids.h"

namespace wavetest {
namespace {

// A sub-format GUID that is neither PCM nor IEEE float. It serves as a third sub-format, so the
// range table gets an extra slot between PCM and float.
const GUID kOtherSubFormat = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Builds a stream engine with chosen formats and two fake terminals, then wraps it in the wave
// miniport through the fixture's MakeMiniport. The engine pointer is kept so cases can inspect or
// replace it, and it is released through the ReleaseEngine override.
class MiniportTest : public MiniportFixture {
protected:
    // A stream engine with the given formats; a render engine of endpoint
    // type SPK offers all of them. Its streaming terminal is unit 9.
    NTSTATUS Make(const std::vector<WAVEFORMATEXTENSIBLE>& formats, bool capture = false) {
        // The engine starts with one reference from AddRef. ReleaseEngine drops that reference, so
        // every engine built here ends with exactly one Release.
        engine_ = new (NonPagedPoolNx, STREAM_ENGINE_TAG) CStreamEngine(NULL, 1);
        engine_->AddRef();
        // Init takes 1 for capture and 0 for render. That number picks the direction, and the
        // direction then picks the pin kinds, endpoint type and name that follow.
        EXPECT_EQ(engine_->Init(capture ? 1 : 0), STATUS_SUCCESS);
        for (const auto& f : formats) EXPECT_EQ(engine_->AddFormat(&f), STATUS_SUCCESS);
        // Unit 9 is the USB streaming terminal. It is an input pin for render and an output pin
        // for capture, so it always sits on the host side of the path. DescriptorTest expects
        // QueryMappedId to report 9.
        AddTerminal(9, capture ? UNIT_KIND_OUTPUT_PIN : UNIT_KIND_INPUT_PIN, ENDPOINT_STREAM);
        AddTerminal(4, capture ? UNIT_KIND_INPUT_PIN : UNIT_KIND_OUTPUT_PIN, capture ? ENDPOINT_MIC : ENDPOINT_SPK);
        // The miniport's name is this engine name with "Wave" appended. For example, "SpkOut00"
        // becomes "SpkOut00Wave", as the descriptor case checks.
        EXPECT_EQ(engine_->SetName(capture ? u"MicIn00" : u"SpkOut00"), STATUS_SUCCESS);
        return MakeMiniport(engine_);
    }
    // Adds one fake terminal unit to the engine. The test drops its own reference right after
    // AddUnit, so from then on the engine's hold is the only one keeping the unit.
    void AddTerminal(ULONG id, ULONG kind, ULONG type) {
        streamfakes::UnitSpec spec;
        spec.id = id;
        spec.kind = kind;
        spec.terminal = true;
        spec.type = type;
        streamfakes::FakeStreamUnit* unit = streamfakes::FakeStreamUnit::Create(spec);
        EXPECT_EQ(engine_->AddUnit(unit), STATUS_SUCCESS);
        unit->Release();
    }
    // Nulls the pointer after releasing, so a second call from fixture teardown does nothing
    // instead of releasing twice.
    void ReleaseEngine() override {
        if (engine_) engine_->Release();
        engine_ = nullptr;
    }
    // The streaming pin's DataRanges alternate between a range and its attribute list. Range k
    // therefore sits at index 2k. For example, the float range that comes second is at index 2,
    // and its list is at index 3.
    const KSDATARANGE_AUDIO& Range(ULONG k) {
        return *reinterpret_cast<const KSDATARANGE_AUDIO*>(Descriptor()->Pins[0].KsPinDescriptor.DataRanges[2 * k]);
    }
    CStreamEngine* engine_ = nullptr;
};

// ---- data ranges ----------------------------------------------------------------

struct RangeBounds {
    // The expected bounds of one data range. The min and max bits are compared against the range,
    // and in the cases below they follow the formats' valid bits, not their containers.
    GUID subFormat;
    ULONG channels, minBits, maxBits, minRate, maxRate;
};

// One engine's format list, the status Make should return, and the ranges expected in pin order.
// The list of ranges is empty when Make fails.
struct RangeCase {
    const char* name;
    std::vector<WAVEFORMATEXTENSIBLE> formats;
    NTSTATUS init;
    std::vector<RangeBounds> ranges;
};

class RangeTest : public MiniportTest, public ::testing::WithParamInterface<RangeCase> {};

// Ranges merge all formats of one sub-format. For example, PCM at 2/48k/16, 2/96k/24 and 8/48k/16
// becomes one range with 8 channels, 16–24 bits and 48000–96000 Hz. The PCM range always lands at
// slot 0.
TEST_P(RangeTest, OneRangePerSubFormatWithPcmFirst) {
    const RangeCase& c = GetParam();
    ASSERT_EQ(Make(c.formats), c.init);
    // When building fails, the miniport must still answer GetDescription, and it answers with
    // STATUS_INVALID_DEVICE_STATE instead of a descriptor.
    if (!NT_SUCCESS(c.init)) {
        PPCFILTER_DESCRIPTOR d = nullptr;
        EXPECT_EQ(wave_->GetDescription(&d), STATUS_INVALID_DEVICE_STATE);
        return;
    }
    const KSPIN_DESCRIPTOR& pin = Descriptor()->Pins[0].KsPinDescriptor;
    // Each range counts twice because an attribute list follows it. So two expected ranges mean
    // four entries.
    ASSERT_EQ(pin.DataRangesCount, 2 * c.ranges.size());
    for (ULONG k = 0; k < c.ranges.size(); k++) {
        const KSDATARANGE_AUDIO& r = Range(k);
        const RangeBounds& want = c.ranges[k];
        EXPECT_EQ(r.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
        EXPECT_EQ(r.DataRange.Flags, (ULONG)KSDATARANGE_ATTRIBUTES);
        EXPECT_EQ(r.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(r.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(r.DataRange.SubFormat, want.subFormat) << "range " << k;
        EXPECT_EQ(r.MaximumChannels, want.channels) << "range " << k;
        EXPECT_EQ(r.MinimumBitsPerSample, want.minBits) << "range " << k;
        EXPECT_EQ(r.MaximumBitsPerSample, want.maxBits) << "range " << k;
        EXPECT_EQ(r.MinimumSampleFrequency, want.minRate) << "range " << k;
        EXPECT_EQ(r.MaximumSampleFrequency, want.maxRate) << "range " << k;
        // Every range is followed by the attribute list of the mode.
        const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(pin.DataRanges[2 * k + 1]);
        // Every range points to the same shared WaveDataRangeAttributeList. No list is made per
        // range.
        EXPECT_EQ(list, &WaveDataRangeAttributeList);
        ASSERT_EQ(list->Count, 1u);
        EXPECT_EQ(list->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
        EXPECT_EQ(list->Attributes[0]->Flags, 0u);
    }
}

// References to the system GUIDs, so the case table stays short.
const GUID& kPcm = KSDATAFORMAT_SUBTYPE_PCM;
const GUID& kFloat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

// The cases show the order rule. Ranges are made in first-appearance order, and then the PCM range
// swaps with whichever range came first. In FirstTradesPlacesWithPcm, float, other, PCM becomes
// PCM, other, float.
INSTANTIATE_TEST_SUITE_P(
    Formats, RangeTest,
    ::testing::Values(
        RangeCase{"FourFormats",
                  {PcmFormat(2, 48000, 16), PcmFormat(2, 96000, 24), PcmFormat(8, 48000, 16), FloatFormat(2, 48000)},
                  STATUS_SUCCESS,
                  {{kPcm, 8, 16, 24, 48000, 96000}, {kFloat, 2, 32, 32, 48000, 48000}}},
        RangeCase{"FloatFirst", {FloatFormat(2, 44100), PcmFormat(1, 48000, 16)}, STATUS_SUCCESS,
                  {{kPcm, 1, 16, 16, 48000, 48000}, {kFloat, 2, 32, 32, 44100, 44100}}},
        RangeCase{"FirstTradesPlacesWithPcm",
                  {FloatFormat(2, 48000), WithSubFormat(PcmFormat(2, 48000, 16), kOtherSubFormat),
                   PcmFormat(2, 44100, 24, 32)},
                  STATUS_SUCCESS,
                  {{kPcm, 2, 24, 24, 44100, 44100},
                   {kOtherSubFormat, 2, 16, 16, 48000, 48000},
                   {kFloat, 2, 32, 32, 48000, 48000}}},
        RangeCase{"DsdHasNoRange",
                  {WithSubFormat(PcmFormat(2, 352800, 32), KSDATAFORMAT_SUBTYPE_VENDOR_DSD), PcmFormat(2, 48000, 16)},
                  STATUS_SUCCESS, {{kPcm, 2, 16, 16, 48000, 48000}}},
        RangeCase{"DsdAndFloatOnly",
                  {WithSubFormat(PcmFormat(2, 352800, 32), KSDATAFORMAT_SUBTYPE_VENDOR_DSD), FloatFormat(2, 48000)},
                  STATUS_INSUFFICIENT_RESOURCES, {}},
        RangeCase{"NoFormats", {}, STATUS_INSUFFICIENT_RESOURCES, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- descriptor -----------------------------------------------------------------

class DescriptorTest : public MiniportTest, public ::testing::WithParamInterface<bool> {};

// Both directions share one shape: pin 0 streams and pin 1 is the analog bridge. Data flow, the
// ADC or DAC node and the capture or render category flip with the direction.
TEST_P(DescriptorTest, DescribesTheFilterOfItsDirection) {
    const bool capture = GetParam();
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}, capture), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* d = Descriptor();
    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->AutomationTable, &WaveFilterAutomationTable);
    ASSERT_EQ(d->PinCount, 2u);
    EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
    const PCPIN_DESCRIPTOR& streaming = d->Pins[0];
    const PCPIN_DESCRIPTOR& bridge = d->Pins[1];
    // Only the sum of the three instance counts is pinned. The streaming pin allows 3 in total and
    // the bridge 0, so how the 3 splits among the counts is left open.
    EXPECT_EQ(streaming.MaxGlobalInstanceCount + streaming.MaxFilterInstanceCount + streaming.MinFilterInstanceCount, 3u);
    EXPECT_EQ(bridge.MaxGlobalInstanceCount + bridge.MaxFilterInstanceCount + bridge.MinFilterInstanceCount, 0u);
    ASSERT_EQ(streaming.KsPinDescriptor.InterfacesCount, 1u);
    EXPECT_EQ(streaming.KsPinDescriptor.Interfaces[0].Set, KSINTERFACESETID_Standard);
    EXPECT_EQ(streaming.KsPinDescriptor.Interfaces[0].Id, (ULONG)KSINTERFACE_STANDARD_STREAMING);
    EXPECT_EQ(bridge.KsPinDescriptor.InterfacesCount, 0u);
    EXPECT_EQ(streaming.KsPinDescriptor.DataFlow, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
    EXPECT_EQ(bridge.KsPinDescriptor.DataFlow, capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(streaming.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(bridge.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(*streaming.KsPinDescriptor.Category, KSCATEGORY_AUDIO);
    EXPECT_EQ(*bridge.KsPinDescriptor.Category, KSCATEGORY_AUDIO);
    ASSERT_EQ(bridge.KsPinDescriptor.DataRangesCount, 1u);
    const KSDATARANGE* analog = bridge.KsPinDescriptor.DataRanges[0];
    // 64 is sizeof(KSDATARANGE). The bridge range is a bare header with no audio bounds, which is
    // why BridgeRangeHasNoBounds finds no match.
    EXPECT_EQ(analog->FormatSize, 64u);
    EXPECT_EQ(analog->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(analog->Specifier, KSDATAFORMAT_SPECIFIER_NONE);

    ASSERT_EQ(d->NodeCount, 1u);
    EXPECT_EQ(*d->Nodes[0].Type, capture ? KSNODETYPE_ADC : KSNODETYPE_DAC);
    EXPECT_EQ(d->Nodes[0].Name, nullptr);
    ASSERT_EQ(d->ConnectionCount, 2u);
    // For render, filter pin 0 (streaming) feeds the DAC and the DAC feeds pin 1 (bridge). For
    // capture the pins swap, so the bridge feeds the ADC and the ADC feeds the streaming pin.
    ULONG in = capture ? 1 : 0, out = capture ? 0 : 1;
    const PCCONNECTION_DESCRIPTOR& c0 = d->Connections[0];
    const PCCONNECTION_DESCRIPTOR& c1 = d->Connections[1];
    // Vectors compare all four connection fields at once, and a mismatch prints the whole
    // connection.
    EXPECT_EQ(std::vector<ULONG>({c0.FromNode, c0.FromNodePin, c0.ToNode, c0.ToNodePin}),
              std::vector<ULONG>({KSFILTER_NODE, in, 0, KSNODEPIN_STANDARD_IN}));
    EXPECT_EQ(std::vector<ULONG>({c1.FromNode, c1.FromNodePin, c1.ToNode, c1.ToNodePin}),
              std::vector<ULONG>({0, KSNODEPIN_STANDARD_OUT, KSFILTER_NODE, out}));
    ASSERT_EQ(d->CategoryCount, 3u);
    EXPECT_EQ(d->Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(d->Categories[1], capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
    EXPECT_EQ(d->Categories[2], GUID_DEVINTERFACE_ENUM_PRIVATE);

    IMiniportInfo* info = nullptr;
    // IMiniportInfo comes from the same unknown as the wave-cyclic interface, so the name and
    // mapped id can be read without the KS front end.
    ASSERT_EQ(unknown_->QueryInterface(IID_IMiniportInfo, (PVOID*)&info), STATUS_SUCCESS);
    PWSTR name = nullptr;
    EXPECT_EQ(info->GetName(&name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), capture ? u"MicIn00Wave" : u"SpkOut00Wave");
    ULONG id = 0;
    EXPECT_EQ(info->QueryMappedId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, 9u);  // the USB streaming terminal
    info->Release();
}

// The parameter is the capture flag. false builds a render filter and true a capture filter, and
// the lambda names the instances after that.
INSTANTIATE_TEST_SUITE_P(Direction, DescriptorTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Capture" : "Render"; });

// ---- the terminal the wave filter stands for ---------------------------------------

// An engine whose Audio Streaming interface links the terminal pin unit
// `link`.
class LinkedEngine : public CStreamEngine {
public:
    // The link is set at construction and returned unchanged by GetTerminalLink. UNIT_ID_NONE
    // stands for an interface with no linked terminal.
    explicit LinkedEngine(ULONG link) : CStreamEngine(NULL, 1), m_Link(link) {}
    ULONG GetTerminalLink() override { return m_Link; }

private:
    ULONG m_Link;
};

struct MappedCase {
    const char* name;
    bool capture;
    // With this flag the streaming terminal 9 is added. When it is present it decides the mapped
    // id regardless of the link.
    bool streaming;  // the path holds a USB streaming terminal (unit 9)
    ULONG link;
    // id starts at 0, and QueryMappedId succeeds even when it finds nothing. So expected 0 means
    // nothing was written.
    ULONG expected;  // 0: left as it was
};
void PrintTo(const MappedCase& c, std::ostream* os) { *os << c.name; }

class MappedIdTest : public MiniportTest, public ::testing::WithParamInterface<MappedCase> {};

// The path holds microphone input pin 4 and speaker output pin 5.
TEST_P(MappedIdTest, StreamingTerminalElseTheLinkedTerminalOfTheWantedKind) {
    const MappedCase& c = GetParam();
    const WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, 16);
    // A LinkedEngine goes into engine_, so ReleaseEngine frees it like any engine from Make.
    engine_ = new (NonPagedPoolNx, STREAM_ENGINE_TAG) LinkedEngine(c.link);
    engine_->AddRef();
    ASSERT_EQ(engine_->Init(c.capture ? 1 : 0), STATUS_SUCCESS);
    ASSERT_EQ(engine_->AddFormat(&format), STATUS_SUCCESS);
    // Terminals are added before MakeMiniport, so the miniport sees the full path when it picks
    // its mapped id.
    if (c.streaming) AddTerminal(9, c.capture ? UNIT_KIND_OUTPUT_PIN : UNIT_KIND_INPUT_PIN, ENDPOINT_STREAM);
    AddTerminal(4, UNIT_KIND_INPUT_PIN, ENDPOINT_MIC);
    AddTerminal(5, UNIT_KIND_OUTPUT_PIN, ENDPOINT_SPK);
    ASSERT_EQ(MakeMiniport(engine_), STATUS_SUCCESS);
    IMiniportInfo* info = nullptr;
    ASSERT_EQ(unknown_->QueryInterface(IID_IMiniportInfo, (PVOID*)&info), STATUS_SUCCESS);
    ULONG id = 0;
    EXPECT_EQ(info->QueryMappedId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id, c.expected);
    info->Release();
}

// Each case is: direction, streaming terminal present, link and expected id. StreamingTerminalWins
// links 4 but gets 9.
INSTANTIATE_TEST_SUITE_P(
    Table, MappedIdTest,
    ::testing::Values(MappedCase{"RenderIntoTheLinkedInputTerminal", false, false, 4, 4},
                      MappedCase{"CaptureFromTheLinkedOutputTerminal", true, false, 5, 5},
                      MappedCase{"StreamingTerminalWins", false, true, 4, 9},
                      MappedCase{"LinkOfTheOtherKindIsNotTaken", false, false, 5, 0},
                      MappedCase{"NoLink", true, false, UNIT_ID_NONE, 0}),
    [](const ::testing::TestParamInfo<MappedCase>& info) { return std::string(info.param.name); });

// ---- intersection ------------------------------------------------------------------

const std::vector<WAVEFORMATEXTENSIBLE> kIntersectionFormats = {
    PcmFormat(2, 48000, 16), PcmFormat(2, 48000, 24), PcmFormat(2, 96000, 24), FloatFormat(2, 48000)};

// A client's audio range with PCM as sub-format and the given specifier and bounds. FormatSize is
// set to the record's own size, and cases edit single fields after it is built.
KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                              ULONG maxRate) {
    KSDATARANGE_AUDIO r = {};
    r.DataRange.FormatSize = sizeof(r);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = specifier;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// One intersection request: an edit of the base client range, the output length offered, which
// pin's range is matched, and the status, written length and engine format expected.
struct IntersectCase {
    const char* name;
    std::function<void(KSDATARANGE_AUDIO*)> edit;
    ULONG outLen;
    bool bridgeRange;  // the bridge pin's range as the matching range
    NTSTATUS status;
    ULONG resultLength;    // written length (0: untouched)
    // -1 marks a refusal. The result buffer is then not compared.
    int matchedFormat;     // index into kIntersectionFormats, or -1
};

class IntersectTest : public MiniportTest, public ::testing::WithParamInterface<IntersectCase> {};

// The engine offers 2/48k/16, 2/48k/24, 2/96k/24 and float. The base client range, 2 channels,
// 16–24 bits and 44100–48000 Hz, holds the first two, and the 24-bit one is the answer.
TEST_P(IntersectTest, AnswersTheEngineRecordOrTheRightRefusal) {
    const IntersectCase& c = GetParam();
    ASSERT_EQ(Make(kIntersectionFormats), STATUS_SUCCESS);
    KSDATARANGE_AUDIO client = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 24, 44100, 48000);
    c.edit(&client);
    PKSDATARANGE matching = c.bridgeRange ? Descriptor()->Pins[1].KsPinDescriptor.DataRanges[0]
                                          : Descriptor()->Pins[0].KsPinDescriptor.DataRanges[0];
    // The buffer is filled with 0xA5 so that bytes not written stay visible. A 0-length request
    // still gets one byte, so data() is a real pointer.
    std::vector<UCHAR> result(c.outLen ? c.outLen : 1, 0xA5);
    ULONG length = 0;
    // Pin id 0 is passed in every case. The matching range comes from the streaming pin, or from
    // the bridge for the last case.
    EXPECT_EQ(wave_->DataRangeIntersection(0, &client.DataRange, matching, c.outLen, result.data(), &length),
              c.status);
    EXPECT_EQ(length, c.resultLength);
    // Refusals stop here, but the length was already checked above. For example, a 0-length query
    // must report 104 while writing no format.
    if (c.matchedFormat < 0) return;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE got;
    memcpy(&got, result.data(), sizeof(got));
    const WAVEFORMATEXTENSIBLE& want = kIntersectionFormats[c.matchedFormat];
    // The answer must be the engine's own record, byte for byte. A format put together from the
    // range's bounds would fail here.
    EXPECT_EQ(memcmp(&got.WaveFormatExt, &want, sizeof(want)), 0);
    // 104 is the 64-byte KSDATAFORMAT header plus the 40-byte WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(got.DataFormat.FormatSize, 104u);
    EXPECT_EQ(got.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(got.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

// Leaves the client range exactly as ClientRange built it.
void Keep(KSDATARANGE_AUDIO*) {}

// The statuses are ordered. A DirectSound specifier is refused before the length is looked at, 0
// asks for the size with STATUS_BUFFER_OVERFLOW, and 103 is one byte short and gets
// STATUS_BUFFER_TOO_SMALL with nothing written. The wildcard specifier drops the client's bounds
// and takes 2/96k/24, index 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntersectTest,
    ::testing::Values(
        IntersectCase{"RangesMeet", Keep, 104, false, STATUS_SUCCESS, 104, 1},
        IntersectCase{"Wildcard",
                      [](KSDATARANGE_AUDIO* r) { r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD; }, 104,
                      false, STATUS_SUCCESS, 104, 2},
        IntersectCase{"LengthZeroAsksTheSize", Keep, 0, false, STATUS_BUFFER_OVERFLOW, 104, -1},
        IntersectCase{"OneByteShort", Keep, 103, false, STATUS_BUFFER_TOO_SMALL, 0, -1},
        IntersectCase{"DirectSoundBeforeAnyLength",
                      [](KSDATARANGE_AUDIO* r) { r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND; }, 0, false,
                      STATUS_NOT_SUPPORTED, 0, -1},
        IntersectCase{"NotAudio", [](KSDATARANGE_AUDIO* r) { r->DataRange.MajorFormat = GUID_NULL; }, 104, false,
                      STATUS_NO_MATCH, 0, -1},
        IntersectCase{"WildcardSubFormatMatchesNothing",
                      [](KSDATARANGE_AUDIO* r) { r->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_WILDCARD; }, 104,
                      false, STATUS_NO_MATCH, 0, -1},
        IntersectCase{"RatesApart", [](KSDATARANGE_AUDIO* r) { r->MinimumSampleFrequency = r->MaximumSampleFrequency = 8000; },
                      104, false, STATUS_NO_MATCH, 0, -1},
        IntersectCase{"BitsApart", [](KSDATARANGE_AUDIO* r) { r->MinimumBitsPerSample = r->MaximumBitsPerSample = 32; },
                      104, false, STATUS_NO_MATCH, 0, -1},
        IntersectCase{"NoExactFormat", [](KSDATARANGE_AUDIO* r) { r->MaximumChannels = 1; }, 104, false,
                      STATUS_NO_MATCH, 0, -1},
        IntersectCase{"ClientRangeTooShort", [](KSDATARANGE_AUDIO* r) { r->DataRange.FormatSize = 87; }, 104, false,
                      STATUS_INVALID_PARAMETER, 0, -1},
        IntersectCase{"BridgeRangeHasNoBounds", Keep, 104, true, STATUS_NO_MATCH, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest values lie in different formats: 8 channels only at 16 bits
// and 48 kHz, 24 bits and 96 kHz only in stereo. The answer is the best
// offered format the client's range holds (most channels, then bits, then
// rate; the first of equals), never a format the engine does not have.
const std::vector<WAVEFORMATEXTENSIBLE> kApartMaxima = {
    PcmFormat(2, 48000, 16), PcmFormat(2, 96000, 24), PcmFormat(8, 48000, 16),
    [] {
        // Index 3 repeats index 2 except for the channel mask. It shows that among equal formats
        // the first one listed is returned.
        WAVEFORMATEXTENSIBLE f = PcmFormat(8, 48000, 16);
        f.dwChannelMask = 0;  // the same shape again: the first one is taken
        return f;
    }(),
    PcmFormat(2, 96000, 24, 32), FloatFormat(2, 48000)};

// A client range, the expected status, and the index in kApartMaxima of the expected answer.
struct BestCase {
    const char* name;
    KSDATARANGE_AUDIO client;
    NTSTATUS status;
    int answer;  // index into kApartMaxima, or -1
};
void PrintTo(const BestCase& c, std::ostream* os) { *os << c.name; }

class BestFitTest : public MiniportTest, public ::testing::WithParamInterface<BestCase> {};

// The best format is ranked by channels, then bits, then rate. For example, StereoOnly (2
// channels, 16–24 bits, any rate) excludes the 8-channel formats and takes 2/96k/24 at index 1
// over 2/48k/16.
TEST_P(BestFitTest, AnswersTheBestOfferedFormatThatFits) {
    const BestCase& c = GetParam();
    ASSERT_EQ(Make(kApartMaxima), STATUS_SUCCESS);
    KSDATARANGE_AUDIO client = c.client;
    // The buffer is exactly the size of one result, so a success writes the whole answer into it.
    std::vector<UCHAR> result(WAVE_RESULT_FORMAT_SIZE, 0xA5);
    ULONG length = 0;
    ASSERT_EQ(wave_->DataRangeIntersection(0, &client.DataRange, Descriptor()->Pins[0].KsPinDescriptor.DataRanges[0],
                                           (ULONG)result.size(), result.data(), &length),
              c.status);
    if (c.answer < 0) return;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE got;
    memcpy(&got, result.data(), sizeof(got));
    const WAVEFORMATEXTENSIBLE& want = kApartMaxima[c.answer];
    EXPECT_EQ(memcmp(&got.WaveFormatExt, &want, sizeof(want)), 0)
        << got.WaveFormatExt.Format.nChannels << " ch " << got.WaveFormatExt.Samples.wValidBitsPerSample << " bit "
        << got.WaveFormatExt.Format.nSamplesPerSec << " Hz";
    // 104 bytes and nothing after them: no attribute list is announced.
    EXPECT_EQ(got.DataFormat.Flags & KSDATAFORMAT_ATTRIBUTES, 0u);
    // FormatSize stays at the header-plus-wave size because no attribute flag is set. A reader
    // that followed a set flag would look past the 104 bytes.
    EXPECT_EQ(got.DataFormat.FormatSize, WAVE_RESULT_FORMAT_SIZE);
    // The answer as it stands opens a stream (zeros follow it, where an
    // announced attribute list would be looked for).
    DataFormat format;
    format.bytes = result;
    // The 64 zero bytes sit where an attribute list would begin. Any reader that wrongly took the
    // answer to carry attributes would find an empty, invalid list there and the open would fail.
    format.bytes.resize(result.size() + 64, 0);
    OpenStream s;
    EXPECT_EQ(NewStream(format, &s.stream, &s.dma, &s.group), STATUS_SUCCESS);
    s.Release();
}

// Only the range flag is set here; no list follows the range. The answer must stay the same, with
// no attribute flag, as RangeWithItsAttributeFlag expects.
KSDATARANGE_AUDIO WithAttributes(KSDATARANGE_AUDIO r) {
    r.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
    return r;
}

const GUID& kSpecWave = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;

// TwentyFourBitsOnly allows 8 channels but only 24 bits, and no 8-channel format has 24 bits, so
// index 1 wins. StereoAtFortyEightKilohertz gets index 0 because the 24-bit formats are all at 96
// kHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestFitTest,
    ::testing::Values(
        BestCase{"WildcardTakesTheMostChannels", ClientRange(KSDATAFORMAT_SPECIFIER_WILDCARD, 0, 0, 0, 0, 0),
                 STATUS_SUCCESS, 2},
        BestCase{"RangeCoveringEverything", ClientRange(kSpecWave, 8, 16, 24, 8000, 192000), STATUS_SUCCESS, 2},
        BestCase{"RangeWithItsAttributeFlag", WithAttributes(ClientRange(kSpecWave, 8, 16, 24, 8000, 192000)),
                 STATUS_SUCCESS, 2},
        BestCase{"StereoOnlyTakesTheMostBits", ClientRange(kSpecWave, 2, 16, 24, 8000, 192000), STATUS_SUCCESS, 1},
        BestCase{"SixteenBitsOnly", ClientRange(kSpecWave, 8, 16, 16, 8000, 192000), STATUS_SUCCESS, 2},
        BestCase{"TwentyFourBitsOnly", ClientRange(kSpecWave, 8, 24, 24, 8000, 192000), STATUS_SUCCESS, 1},
        BestCase{"StereoAtFortyEightKilohertz", ClientRange(kSpecWave, 2, 16, 24, 44100, 48000), STATUS_SUCCESS, 0},
        // Stereo, 24 bits, up to 48 kHz: the ranges meet, no format fits.
        BestCase{"NothingFits", ClientRange(kSpecWave, 2, 24, 24, 8000, 48000), STATUS_NO_MATCH, -1},
        BestCase{"MonoNothingFits", ClientRange(kSpecWave, 1, 16, 24, 8000, 192000), STATUS_NO_MATCH, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- data formats --------------------------------------------------------------------

struct FormatCase {
    // One data-format layout: its flags, FormatSize, the wave format's offset, whether it is
    // extensible, and the expected status.
    const char* name;
    ULONG flags;
    ULONG formatSize;
    ULONG offset;
    bool extensible;
    NTSTATUS status;
};

// The engine has a single format, 2/48k/16 PCM, so every accepted layout must describe that
// format.
class ValidateTest : public MiniportTest, public ::testing::WithParamInterface<FormatCase> {};

// Every buffer holds a whole, matching extensible record after the offset,
// also where FormatSize ends earlier: a validation that reads past
// FormatSize would accept those formats.
TEST_P(ValidateTest, AcceptsExactlyTheLayoutsThatHoldTheirWaveFormat) {
    // Each case places a wave format at c.offset. The accepted sizes are header plus wave:
    // 64+18=82, 72+18=90 and 64+40=104. With the attribute flag, the 18-byte forms round up to 88
    // and 96.
    const FormatCase& c = GetParam();
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    // A plain PCM format needs an 18-byte WAVEFORMATEX within FormatSize, and an extensible one
    // needs all 40 bytes. That is why Extensible82 and Extensible90 are refused.
    WAVEFORMATEXTENSIBLE wave = c.extensible ? PcmFormat(2, 48000, 16) : streamfakes::PlainPcm(2, 48000, 16);
    DataFormat format = MakeDataFormat(wave, c.formatSize, c.offset, c.flags, sizeof(wave), c.offset + sizeof(wave));
    WAVEFORMATEX* found = nullptr;
    EXPECT_EQ(miniport_->ValidateDataFormat(format.get(), &found), c.status);
    if (!NT_SUCCESS(c.status)) return;
    // found points into the caller's buffer at the offset. The format is not copied elsewhere.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(found), format.bytes.data() + c.offset);
    // 192000 is 48000 frames × 4 bytes, and 4 is 2 channels × 16 bits ÷ 8.
    EXPECT_EQ(found->nAvgBytesPerSec, 192000u);  // a plain format takes the record's numbers
    EXPECT_EQ(found->nBlockAlign, 4u);
}

// An 88-byte format is accepted only when the attribute flag is set, and 82 only when it is clear.
// So the flag decides between the two sizes for the same 18-byte wave format.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ValidateTest,
    ::testing::Values(FormatCase{"Plain82", 0, 82, 64, false, STATUS_SUCCESS},
                      FormatCase{"Plain90", 0, 90, 72, false, STATUS_SUCCESS},
                      FormatCase{"Extensible104", 0, 104, 64, true, STATUS_SUCCESS},
                      FormatCase{"AttributesPlain88", KSDATAFORMAT_ATTRIBUTES, 88, 64, false, STATUS_SUCCESS},
                      FormatCase{"AttributesPlain96", KSDATAFORMAT_ATTRIBUTES, 96, 72, false, STATUS_SUCCESS},
                      FormatCase{"AttributesExtensible104", KSDATAFORMAT_ATTRIBUTES, 104, 64, true, STATUS_SUCCESS},
                      FormatCase{"Size83", 0, 83, 64, false, STATUS_INVALID_PARAMETER},
                      FormatCase{"Size88WithoutAttributes", 0, 88, 64, false, STATUS_INVALID_PARAMETER},
                      FormatCase{"Size82WithAttributes", KSDATAFORMAT_ATTRIBUTES, 82, 64, false,
                                 STATUS_INVALID_PARAMETER},
                      FormatCase{"Extensible82", 0, 82, 64, true, STATUS_INVALID_PARAMETER},
                      FormatCase{"Extensible90", 0, 90, 72, true, STATUS_INVALID_PARAMETER},
                      FormatCase{"Extensible88", KSDATAFORMAT_ATTRIBUTES, 88, 64, true, STATUS_INVALID_PARAMETER},
                      FormatCase{"Extensible96", KSDATAFORMAT_ATTRIBUTES, 96, 72, true, STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// A layout with a cbSize claim, and how many bytes of the wave format must reach the 40-byte copy.
struct CopyCase {
    const char* name;
    ULONG formatSize;
    ULONG offset;
    USHORT cbSize;
    // The expected count is the smallest of 18+cbSize, 40 and FormatSize minus the offset. For
    // example, Plain82 with cbSize 22 gives min(40, 40, 18) = 18, and ShortExtension with cbSize 4
    // gives 22.
    size_t copied;  // bytes of the wave format taken; the rest of the copy is zero
};

// A standalone fixture because WaveCopyFormat needs no miniport.
class CopyFormatTest : public ::testing::TestWithParam<CopyCase> {};

// The caller's buffer goes on past FormatSize with 0xEE: none of it may
// reach the copy, whatever cbSize claims.
TEST_P(CopyFormatTest, TakesNoByteBeyondCbSizeFortyOrFormatSize) {
    const CopyCase& c = GetParam();
    WAVEFORMATEXTENSIBLE wave = PcmFormat(2, 48000, 16);
    wave.Format.cbSize = c.cbSize;
    DataFormat format = MakeDataFormat(wave, c.formatSize, c.offset, 0, c.formatSize - c.offset, c.offset + 64);
    // Every byte after FormatSize becomes 0xEE. Any copy that strayed past FormatSize would carry
    // 0xEE into the output.
    std::fill(format.bytes.begin() + c.formatSize, format.bytes.end(), 0xEE);
    WAVEFORMATEXTENSIBLE out;
    // The output starts as 0x55. Zeros after the copied bytes must therefore have been written by
    // WaveCopyFormat.
    memset(&out, 0x55, sizeof(out));
    WaveCopyFormat(format.get(), reinterpret_cast<WAVEFORMATEX*>(format.bytes.data() + c.offset), &out);
    const UCHAR* got = reinterpret_cast<const UCHAR*>(&out);
    EXPECT_EQ(memcmp(got, format.bytes.data() + c.offset, c.copied), 0);
    // ASSERT stops at the first non-zero byte, so a whole stray run reports once.
    for (size_t i = c.copied; i < sizeof(out); i++) ASSERT_EQ(got[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, CopyFormatTest,
                         ::testing::Values(CopyCase{"Plain82ClaimingAnExtension", 82, 64, 22, 18},
                                           CopyCase{"Plain90ClaimingMore", 90, 72, 100, 18},
                                           CopyCase{"Extensible104", 104, 64, 22, 40},
                                           CopyCase{"Extensible104ClaimingMore", 104, 64, 300, 40},
                                           CopyCase{"ShortExtension", 104, 64, 4, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

// There are three refusals: a major format other than audio; cbSize 21, one short of the 22 an
// extensible format needs; and a 44100 Hz format the engine does not offer.
TEST_F(MiniportTest, RefusesAnotherMajorFormatAndAShortExtensionSize) {
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    WAVEFORMATEX* found = nullptr;
    DataFormat other = ExtensibleFormat(PcmFormat(2, 48000, 16));
    other.get()->MajorFormat = GUID_NULL;
    EXPECT_EQ(miniport_->ValidateDataFormat(other.get(), &found), STATUS_INVALID_PARAMETER);
    WAVEFORMATEXTENSIBLE shortExtension = PcmFormat(2, 48000, 16);
    shortExtension.Format.cbSize = 21;
    DataFormat cut = ExtensibleFormat(shortExtension);
    EXPECT_EQ(miniport_->ValidateDataFormat(cut.get(), &found), STATUS_INVALID_PARAMETER);
    DataFormat unknown = ExtensibleFormat(PcmFormat(2, 44100, 16));
    EXPECT_EQ(miniport_->ValidateDataFormat(unknown.get(), &found), STATUS_INVALID_PARAMETER);
}

// ---- streams, attributes and modes -------------------------------------------------------

TEST_F(MiniportTest, OneStreamAtATime) {
    // Only one stream may be open at a time. After the first stream is released, a new one opens
    // again.
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    DataFormat format = ExtensibleFormat(PcmFormat(2, 48000, 16));
    OpenStream first, second;
    ASSERT_EQ(NewStream(format, &first.stream, &first.dma, &first.group), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->OpenStreams(), 1);
    // A second NewStream is refused with STATUS_INSUFFICIENT_RESOURCES and leaves the stream
    // pointer null.
    EXPECT_EQ(NewStream(format, &second.stream, &second.dma, &second.group), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second.stream, nullptr);
    first.Release();
    EXPECT_EQ(miniport_->OpenStreams(), 0);
    ASSERT_EQ(NewStream(format, &second.stream, &second.dma, &second.group), STATUS_SUCCESS);
    second.Release();
}

// A KSMULTIPLE_ITEM of mode attributes (each 24 + 16 bytes), edited by the
// case.
std::vector<UCHAR> AttributeList(const std::vector<std::pair<GUID, GUID>>& attributes, ULONG attributeSize = 40,
                                 ULONG cut = 0) {
    // The first 8 bytes are kept for the KSMULTIPLE_ITEM header, which is written last, once the
    // final size is known.
    std::vector<UCHAR> list(8);
    for (const auto& [id, mode] : attributes) {
        // Each attribute is a 24-byte KSATTRIBUTE with attributeSize as its Size and id as its
        // GUID, followed by the 16-byte mode GUID.
        KSATTRIBUTE a = {attributeSize, 0, id};
        const UCHAR* p = reinterpret_cast<const UCHAR*>(&a);
        list.insert(list.end(), p, p + sizeof(a));
        p = reinterpret_cast<const UCHAR*>(&mode);
        list.insert(list.end(), p, p + sizeof(mode));
    }
    // cut drops bytes from the end, and the header then states the shortened size while still
    // counting every attribute. For example, one attribute with cut 16 gives 48 bytes claiming one
    // attribute, and the mode GUID is missing.
    list.resize(list.size() - cut);
    KSMULTIPLE_ITEM header = {(ULONG)list.size(), (ULONG)attributes.size()};
    memcpy(list.data(), &header, sizeof(header));
    return list;
}

// A mode GUID other than raw. The attribute cases also use it as an unknown attribute id.
const GUID kOtherMode = {0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};

struct AttributeCase {
    const char* name;
    std::vector<UCHAR> list;
    NTSTATUS status;
};

class AttributeTest : public MiniportTest, public ::testing::WithParamInterface<AttributeCase> {};

// The engine format is fixed, so only the attribute list decides the open. Success must come with
// a stream pointer and failure with none.
TEST_P(AttributeTest, OnlyTheRawModeOpensAStream) {
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    DataFormat format = ExtensibleFormat(PcmFormat(2, 48000, 16), GetParam().list);
    OpenStream s;
    EXPECT_EQ(NewStream(format, &s.stream, &s.dma, &s.group), GetParam().status);
    EXPECT_EQ(s.stream != nullptr, NT_SUCCESS(GetParam().status));
    s.Release();
}

const GUID& kMode = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
const GUID& kRaw = AUDIO_SIGNALPROCESSINGMODE_RAW;

// With two mode attributes the last one counts, so other-then-raw opens. A header with no
// attributes also opens, and ParsingRefuses shows the mode starts as raw.
INSTANTIATE_TEST_SUITE_P(
    Lists, AttributeTest,
    ::testing::Values(AttributeCase{"Raw", AttributeList({{kMode, kRaw}}), STATUS_SUCCESS},
                      AttributeCase{"LastModeWins", AttributeList({{kMode, kOtherMode}, {kMode, kRaw}}), STATUS_SUCCESS},
                      AttributeCase{"OtherMode", AttributeList({{kMode, kOtherMode}}), STATUS_INVALID_DEVICE_REQUEST},
                      AttributeCase{"OtherAttribute", AttributeList({{kOtherMode, kRaw}}), STATUS_NOT_SUPPORTED},
                      AttributeCase{"Truncated", AttributeList({{kMode, kRaw}}, 40, 16), STATUS_INVALID_PARAMETER},
                      AttributeCase{"WrongAttributeSize", AttributeList({{kMode, kRaw}}, 32), STATUS_INVALID_PARAMETER},
                      AttributeCase{"HeaderOnly", AttributeList({}, 40), STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of 4 bytes is shorter than the 8-byte header and is refused. The mode has already been
// set to raw, which overwrites the caller's kOtherMode even though parsing fails.
TEST_F(MiniportTest, ParsingRefusesAListShorterThanItsHeader) {
    KSMULTIPLE_ITEM header = {4, 0};
    GUID mode = kOtherMode;
    EXPECT_EQ(CMiniportWaveCyclic::ParseSignalProcessingMode(&header, 4, &mode), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mode, kRaw);
}

// One GetModes call: pin, whether a buffer and a count are passed, the count passed in, and the
// status and count expected afterward.
struct ModesCase {
    const char* name;
    ULONG pin;
    bool withBuffer;
    bool withCount;
    ULONG count;
    NTSTATUS status;
    ULONG countAfter;
};

class ModesTest : public MiniportTest, public ::testing::WithParamInterface<ModesCase> {};

// The streaming pin offers exactly one mode, raw. The count is written back when the buffer is
// missing or too small. A null count pointer is refused and leaves the caller's 5 untouched.
TEST_P(ModesTest, OffersTheRawModeOnTheStreamingPin) {
    const ModesCase& c = GetParam();
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    IMiniportAudioSignalProcessing* modes = nullptr;
    ASSERT_EQ(unknown_->QueryInterface(IID_IMiniportAudioSignalProcessing, (PVOID*)&modes), STATUS_SUCCESS);
    GUID buffer = GUID_NULL;
    ULONG count = c.count;
    EXPECT_EQ(modes->GetModes(c.pin, c.withBuffer ? &buffer : nullptr, c.withCount ? &count : nullptr), c.status);
    EXPECT_EQ(count, c.countAfter);
    EXPECT_EQ(buffer == kRaw, c.withBuffer && NT_SUCCESS(c.status));
    modes->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, ModesTest,
                         ::testing::Values(ModesCase{"Room", 0, true, true, 1, STATUS_SUCCESS, 1},
                                           ModesCase{"CountOnly", 0, false, true, 0, STATUS_SUCCESS, 1},
                                           ModesCase{"NoRoom", 0, true, true, 0, STATUS_BUFFER_TOO_SMALL, 1},
                                           ModesCase{"BridgePin", 1, true, true, 1, STATUS_NOT_SUPPORTED, 1},
                                           ModesCase{"NoCount", 0, true, false, 5, STATUS_INVALID_PARAMETER, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// DEVICE_POWER_STATE values are 3=D2, 0=Unspecified, 5=Maximum and 4=D3. Unspecified and Maximum
// are not kept, so the last state kept is D3.
TEST_F(MiniportTest, KeepsOnlyRealDevicePowerStates) {
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    IPowerNotify* power = nullptr;
    ASSERT_EQ(unknown_->QueryInterface(IID_IPowerNotify, (PVOID*)&power), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->PowerState(), PowerDeviceD0);
    for (int state : {3, 0, 5, 4}) {
        POWER_STATE s;
        s.DeviceState = (DEVICE_POWER_STATE)state;
        power->PowerChangeNotify(s);
    }
    EXPECT_EQ(miniport_->PowerState(), PowerDeviceD3);
    power->Release();
}

// ---- the private properties through the front end ---------------------------------------

class PropertyTest : public MiniportTest {
protected:
    // Sends one private-set property through the KS front end against this filter. The result
    // carries the status, the bytes returned, the output and any fault the front end caught.
    KsPropertyResult Send(ULONG id, ULONG verb, ULONG outLen, const void* value = nullptr) {
        KSPROPERTY property = {};
        property.Set = KSPROPSETID_PrivateAudio;
        property.Id = id;
        property.Flags = verb;
        // The third target field is left null, so the property is aimed at the filter, not a pin.
        KsTarget target = {Descriptor(), unknown_, nullptr};
        return KsProperty(target, &property, sizeof(property), outLen, value);
    }
};

// Property 1 returns a 32-byte ENDPOINT_CAPS. A 31-byte buffer is refused, and larger buffers
// still get exactly 32 bytes.
TEST_F(PropertyTest, EndpointInformationReturnsExactlyTheCapabilityRecord) {
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    // Recognizable values placed in the adapter's caps, so the copy returned can be checked field
    // by field.
    adapter_->Caps.FeatureMask = 0x11223344;
    adapter_->Caps.Flags = ENDPOINT_CAPS_ASIO;
    EXPECT_EQ(Send(1, KSPROPERTY_TYPE_GET, 31).Status, STATUS_INVALID_DEVICE_REQUEST);
    for (ULONG length : {32u, 64u}) {
        KsPropertyResult r = Send(1, KSPROPERTY_TYPE_GET, length);
        ASSERT_EQ(r.Status, STATUS_SUCCESS) << length;
        EXPECT_TRUE(r.Fault.empty()) << r.Fault;
        EXPECT_EQ(r.Information, 32u) << "bytes returned from a " << length << "-byte buffer";
        ENDPOINT_CAPS caps;
        memcpy(&caps, r.Output.data(), sizeof(caps));
        EXPECT_EQ(caps.FeatureMask, 0x11223344u);
        EXPECT_EQ(caps.Flags, (ULONG)ENDPOINT_CAPS_ASIO);
        // Bytes after the 32 keep the front end's fill marker, which shows the property wrote no
        // more than the record.
        for (ULONG i = 32; i < length; i++) ASSERT_EQ(r.Output[i], KS_DEFAULT_MARKER) << "byte " << i;
    }
    EXPECT_EQ(Send(1, KSPROPERTY_TYPE_SET, 32).Status, STATUS_INVALID_DEVICE_REQUEST);  // GET only
}

// One format check: the record sent, the length given, and the expected status.
struct CheckCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    ULONG length;
    NTSTATUS status;
};

class FormatCheckTest : public PropertyTest, public ::testing::WithParamInterface<CheckCase> {};

// Property 5 is a SET. Its value is compared with the engine's formats by channels, rate, valid
// bits and sub-format. Mask and tag do not count, so OtherMaskAndTag passes.
TEST_P(FormatCheckTest, ComparesChannelsRateValidBitsAndSubFormat) {
    const CheckCase& c = GetParam();
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16), PcmFormat(2, 96000, 24, 32)}), STATUS_SUCCESS);
    // The value buffer is c.length bytes long. When c.length is shorter than the record, the copy
    // stops there, so Short sends 39 bytes of a 40-byte record.
    std::vector<UCHAR> value(c.length, 0);
    memcpy(value.data(), &c.format, std::min<size_t>(c.length, sizeof(c.format)));
    EXPECT_EQ(Send(5, KSPROPERTY_TYPE_SET, c.length, value.data()).Status, c.status);
}

// Changes the mask and the tag together. The property still reads all 40 bytes even though the tag
// is plain PCM.
WAVEFORMATEXTENSIBLE WithMask(WAVEFORMATEXTENSIBLE f, ULONG mask) {
    f.dwChannelMask = mask;
    f.Format.wFormatTag = WAVE_FORMAT_PCM;  // read as 40 bytes whatever the tag
    return f;
}

// OtherValidBits keeps the 32-bit container of the 96 kHz format but changes the valid bits from
// 24 to 20, and is refused.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatCheckTest,
    ::testing::Values(CheckCase{"Listed", PcmFormat(2, 48000, 16), 40, STATUS_SUCCESS},
                      CheckCase{"OtherMaskAndTag", WithMask(PcmFormat(2, 96000, 24, 32), 0x3F), 40, STATUS_SUCCESS},
                      CheckCase{"OtherRate", PcmFormat(2, 44100, 16), 40, STATUS_INVALID_PARAMETER},
                      CheckCase{"OtherValidBits", PcmFormat(2, 96000, 20, 32), 40, STATUS_INVALID_PARAMETER},
                      CheckCase{"Float", FloatFormat(2, 48000), 40, STATUS_INVALID_PARAMETER},
                      CheckCase{"Short", PcmFormat(2, 48000, 16), 39, STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// The property answers as the pin: on a headphone endpoint, whose filter
// offers its stereo formats, the pin takes the 6-channel format too, and
// so does the property; variants of each format get the pin's answer.
TEST_F(PropertyTest, FormatCheckAnswersAsThePinForEveryFormat) {
    // Two 6-channel formats and one stereo format on a headphone endpoint. There, the filter lists
    // only the stereo one, while the pin and the property still accept the others.
    const std::vector<WAVEFORMATEXTENSIBLE> formats = {PcmFormat(2, 48000, 16), PcmFormat(6, 48000, 16),
                                                       PcmFormat(6, 96000, 24, 32)};
    engine_ = new (NonPagedPoolNx, STREAM_ENGINE_TAG) CStreamEngine(NULL, 1);
    engine_->AddRef();
    ASSERT_EQ(engine_->Init(0), STATUS_SUCCESS);
    for (const auto& f : formats) ASSERT_EQ(engine_->AddFormat(&f), STATUS_SUCCESS);
    AddTerminal(9, UNIT_KIND_INPUT_PIN, ENDPOINT_STREAM);
    AddTerminal(4, UNIT_KIND_OUTPUT_PIN, ENDPOINT_HP);
    ASSERT_EQ(MakeMiniport(engine_), STATUS_SUCCESS);
    // One format remains out of the three. The filter list has shrunk, so the agreement checked
    // below is between pin and property, not against that list.
    ASSERT_EQ(engine_->GetFormatCount(), 1u) << "the filter offers the stereo format";
    for (const WAVEFORMATEXTENSIBLE& f : formats) {
        // Each format gets three variants: a flipped mask bit, a plain PCM tag, and a plain tag at
        // 44100 Hz.
        WAVEFORMATEXTENSIBLE otherMask = f, plain = f, plainOtherRate = f;
        otherMask.dwChannelMask ^= 0x100;
        plain.Format.wFormatTag = plainOtherRate.Format.wFormatTag = WAVE_FORMAT_PCM;
        plainOtherRate.Format.nSamplesPerSec = 44100;
        const WAVEFORMATEXTENSIBLE probes[] = {f, otherMask, plain, plainOtherRate};
        for (const WAVEFORMATEXTENSIBLE& probe : probes) {
            DataFormat format = ExtensibleFormat(probe);
            WAVEFORMATEX* found = nullptr;
            // The pin's verdict is taken first and the property must match it, whichever way the
            // pin decides.
            const NTSTATUS pin = miniport_->ValidateDataFormat(format.get(), &found);
            const NTSTATUS property = Send(5, KSPROPERTY_TYPE_SET, sizeof(probe), &probe).Status;
            EXPECT_EQ(property, pin) << probe.Format.nChannels << " ch " << probe.Format.nSamplesPerSec << " Hz tag "
                                     << probe.Format.wFormatTag << " mask 0x" << std::hex << probe.dwChannelMask;
            // Only the unmodified record is required to pass. The variants need only agree with
            // the pin.
            if (&probe == &probes[0]) {
                EXPECT_EQ(pin, STATUS_SUCCESS) << "the engine's own record";
            }
        }
    }
}

// ---- teardown ----------------------------------------------------------------------------

TEST_F(MiniportTest, TheLastReleaseWaitsForTheLiveStream) {
    // One live stream is opened, and then every reference the test holds on the miniport is
    // dropped.
    ASSERT_EQ(Make({PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    DataFormat format = ExtensibleFormat(PcmFormat(2, 48000, 16));
    OpenStream s;
    ASSERT_EQ(NewStream(format, &s.stream, &s.dma, &s.group), STATUS_SUCCESS);
    wave_->Release();
    wave_ = nullptr;
    // The last reference is moved into a local, so fixture teardown cannot release it a second
    // time.
    PUNKNOWN last = unknown_;
    unknown_ = nullptr;
    std::atomic<bool> gone{false};
    // The final Release runs on its own thread because it is expected to block until the stream
    // goes.
    sim::TestThread releaser("releaser", [&] {
        last->Release();
        gone = true;
    });
    // The sleep is 500 ms of simulated time. Throughout that time the releaser must still be
    // inside Release.
    sim::Sleep(500 * sim::kTicksPerMillisecond);
    EXPECT_FALSE(gone.load()) << "the miniport went while its stream lived";
    // The stream is still usable and then goes, which lets the miniport go.
    EXPECT_EQ(s.dma->BufferSize(), 9600u);
    s.Release();
    // Releasing the stream must let the blocked destructor finish, so the join returns and gone is
    // true.
    releaser.Join();
    EXPECT_TRUE(gone.load());
    // If the destructor had kept MiniportMutex, this wait would block forever. Taking it and
    // giving it straight back proves it is free.
    KeWaitForSingleObject(&adapter_->Context()->MiniportMutex, Executive, KernelMode, FALSE, NULL);
    KeReleaseMutex(&adapter_->Context()->MiniportMutex, FALSE);  // given back by the destructor
}

}  // namespace
}  // namespace wavetest
