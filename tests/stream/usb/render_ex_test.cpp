// The remapped family's render stream on a simulated stereo speaker: what
// every successful Open writes into the codec's register 0 (rate code and
// non-audio bit, through a recording stand-in for the model), nothing for
// an Open that fails, the constructor's ten frames per transfer, and the
// three format lists that naming the engine rebuilds for its endpoint
// type.
#include <cstdio>
#include <string>
#include <vector>

#include "stream/usb/usb_render_stream_ex.h"
#include "tests/fakes/stream/fake_unit.h"
#include "tests/stream/usb/stream_fixture.h"

namespace streamtest {
namespace {

struct Write {
    ULONG index;
    USHORT value, mask;
    bool operator==(const Write& o) const { return index == o.index && value == o.value && mask == o.mask; }
};
void PrintTo(const Write& w, std::ostream* os) { *os << "{" << w.index << ", " << w.value << ", " << w.mask << "}"; }

struct RecordingRegisters : IChipRegisters {
    NTSTATUS WriteChipRegister(ULONG index, USHORT value, USHORT mask) override {
        writes.push_back({index, value, mask});
        return result;
    }
    std::vector<Write> writes;
    NTSTATUS result = STATUS_SUCCESS;
};

const GUID kAc3 = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

WAVEFORMATEXTENSIBLE Ac3(ULONG rate) {
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, rate, 16);
    f.SubFormat = kAc3;
    return f;
}

// A plain WAVEFORMATEX of the tag (cbSize 0).
WAVEFORMATEXTENSIBLE Plain(USHORT tag, ULONG rate) {
    WAVEFORMATEXTENSIBLE f = PcmFormat(2, rate, 16);
    f.Format.wFormatTag = tag;
    f.Format.cbSize = 0;
    return f;
}

class RenderExTest : public UsbStreamTest {
protected:
    Uac1DeviceSpec DeviceSpec() override {
        Uac1DeviceSpec spec;
        spec.rates = {48000, 44100, 32000};
        return spec;
    }
    template <class Stream = CUsbRenderStreamEx>
    Stream* MakeEx(const std::vector<FormatAlt>& formats) {
        auto* stream = new (NonPagedPoolNx, UAC1_STREAM_TAG) Stream(NULL, kRenderInterface, 1);
        stream->AddRef();
        streams_.push_back(stream);
        EXPECT_EQ(stream->Init(0, static_cast<IAudioHal*>(model_), &registers_), STATUS_SUCCESS);
        for (const FormatAlt& f : formats) EXPECT_EQ(stream->AddFormat(&f.format, f.alternate), STATUS_SUCCESS);
        EXPECT_EQ(stream->AllocateBuffers(), STATUS_SUCCESS);
        return stream;
    }
    RecordingRegisters registers_;
};

struct OpenCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    std::vector<Write> writes;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class RenderExOpenTest : public RenderExTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RenderExOpenTest, OpenWritesRateAndNonAudio) {
    const OpenCase& c = GetParam();
    CUsbRenderStreamEx* stream = MakeEx({{c.format, kAltStreaming}});
    RecordingClient client("wave");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, c.format, 10, 3), STATUS_SUCCESS);
    ULONG frames = 0, frame = 0;
    ASSERT_EQ(stream->ClientAcquire(client.Handle(), &frames, &frame), STATUS_SUCCESS);
    EXPECT_EQ(registers_.writes, c.writes);
    EXPECT_EQ(stream->ClientRelease(client.Handle()), STATUS_SUCCESS);
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
    // Closing leaves the register as it is.
    EXPECT_EQ(registers_.writes, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderExOpenTest,
    ::testing::Values(OpenCase{"Pcm44100", PcmFormat(2, 44100, 16), {{0, 0x0000, 0x7000}, {0, 0, 2}}},
                      OpenCase{"Ac3At48000", Ac3(48000), {{0, 0x2000, 0x7000}, {0, 2, 2}}},
                      OpenCase{"Pcm32000HasNoRateCode", PcmFormat(2, 32000, 16), {{0, 0, 2}}},
                      // A plain tag decides the bit as well: AC-3 reaches the
                      // stream only this way through the wave filter.
                      OpenCase{"PlainAc3", Plain(0x0092, 48000), {{0, 0x2000, 0x7000}, {0, 2, 2}}},
                      OpenCase{"PlainPcm", Plain(WAVE_FORMAT_PCM, 44100), {{0, 0x0000, 0x7000}, {0, 0, 2}}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(RenderExTest, FailedOpenWritesNothing) {
    const WAVEFORMATEXTENSIBLE format = PcmFormat(2, 48000, 16);
    CUsbRenderStreamEx* stream = MakeEx({{format, kAltStreaming}});
    simusb::ControlRule rule;
    rule.bRequest = USB_REQUEST_SET_INTERFACE;
    device().AddControlRule(rule);
    RecordingClient client("wave");
    ASSERT_EQ(client.Register(stream, CYCLIC_CLIENT_WAVE, format, 10, 3), STATUS_SUCCESS);
    ULONG frames = 0, frame = 0;
    EXPECT_FALSE(NT_SUCCESS(stream->ClientAcquire(client.Handle(), &frames, &frame)));
    EXPECT_TRUE(registers_.writes.empty());
    EXPECT_EQ(stream->UnregisterClient(client.Handle()), STATUS_SUCCESS);
}

TEST_F(RenderExTest, StreamsTenFramesPerTransfer) {
    CUsbRenderStreamEx* stream = MakeEx({{PcmFormat(2, 48000, 16), kAltStreaming}});
    EXPECT_EQ(stream->FramesPerTransfer(), 10u);
}

// ---- format lists by endpoint type ------------------------------------------------------

// The stream with its three lists in view: the engine's full list, its
// stereo list and the alternate-setting entries Open looks formats up in.
class ListedStreamEx : public CUsbRenderStreamEx {
public:
    using CUsbRenderStreamEx::CUsbRenderStreamEx;
    std::vector<std::string> Full() { return Texts(m_pFormats); }
    std::vector<std::string> Stereo() { return Texts(m_pStereoFormats); }
    std::vector<std::string> Entries() {
        std::vector<std::string> texts;
        for (PLIST_ENTRY e = m_FormatList.Flink; e != &m_FormatList; e = e->Flink) {
            const auto* entry = CONTAINING_RECORD(e, CYCLIC_FORMAT_ENTRY, Link);
            texts.push_back(std::to_string(entry->AlternateSetting) + " " + Text(&entry->Format));
        }
        return texts;
    }
    // channels/rate/tag
    static std::string Text(const WAVEFORMATEXTENSIBLE* f) {
        char text[48];
        std::snprintf(text, sizeof(text), "%u/%lu/%#x", (unsigned)f->Format.nChannels,
                      (unsigned long)f->Format.nSamplesPerSec, (unsigned)StreamFormatTag(f));
        return text;
    }

private:
    static std::vector<std::string> Texts(CList* list) {
        std::vector<std::string> texts;
        POSITION pos = list != NULL ? list->GetHeadPosition() : NULL;
        PVOID record = NULL;
        while (pos != NULL && list->GetNext(pos, &record))
            texts.push_back(Text(static_cast<const WAVEFORMATEXTENSIBLE*>(record)));
        return texts;
    }
};

struct ListsCase {
    const char* name;
    std::vector<ULONG> types;  // the engine is named once under each type in turn
    // "alternate channels/rate/tag" of every entry, in list order; the full
    // list holds the same formats and the stereo list the 2-channel ones.
    std::vector<std::string> entries;
};
void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.name; }

class RenderExListsTest : public RenderExTest, public ::testing::WithParamInterface<ListsCase> {};

// The descriptors bring 48 kHz PCM in stereo and 6 channels, 96 kHz PCM and
// 48 kHz AC-3; a terminal-type unit gives the engine its endpoint type.
TEST_P(RenderExListsTest, NamingRebuildsEveryListForTheType) {
    const ListsCase& c = GetParam();
    WAVEFORMATEXTENSIBLE ac3 = Ac3(48000);
    ListedStreamEx* stream = MakeEx<ListedStreamEx>({{PcmFormat(2, 48000, 16), 1},
                                                     {PcmFormat(6, 48000, 16), 3},
                                                     {PcmFormat(2, 96000, 16), 4},
                                                     {ac3, 2}});
    UnitSpec spec;
    spec.id = 7;
    spec.kind = UNIT_KIND_TERMINAL_TYPE;
    FakeStreamUnit* selector = FakeStreamUnit::Create(spec);
    ASSERT_EQ(stream->AddUnit(selector), STATUS_SUCCESS);
    for (ULONG type : c.types) {
        selector->SelectType(type);
        ASSERT_EQ(stream->GetEndpointType(), type);
        ASSERT_EQ(stream->SetName(u"SPDIFOut00"), STATUS_SUCCESS);
    }
    selector->Release();
    EXPECT_EQ(stream->Entries(), c.entries);
    std::vector<std::string> full, stereo;
    for (const std::string& entry : c.entries) {
        const std::string text = entry.substr(entry.find(' ') + 1);
        full.push_back(text);
        if (text.compare(0, 2, "2/") == 0) stereo.push_back(text);
    }
    EXPECT_EQ(stream->Full(), full);
    EXPECT_EQ(stream->Stereo(), stereo);
}

const std::vector<std::string> kDescriptorEntries = {"1 2/48000/0x1", "3 6/48000/0x1", "4 2/96000/0x1",
                                                     "2 2/48000/0x92"};
const std::vector<std::string> kSpdifEntries = {"1 2/48000/0x1",  "3 6/48000/0x1",  "2 2/44100/0x92",
                                                "2 2/48000/0x92", "5 2/96000/0x92", "5 2/96000/0x1"};

INSTANTIATE_TEST_SUITE_P(
    Table, RenderExListsTest,
    ::testing::Values(ListsCase{"Speaker", {ENDPOINT_SPK}, {"1 2/48000/0x1", "3 6/48000/0x1"}},
                      ListsCase{"Headphones", {ENDPOINT_HP}, {"1 2/48000/0x1", "3 6/48000/0x1", "5 2/96000/0x1"}},
                      ListsCase{"Spdif", {ENDPOINT_SPDIF}, kSpdifEntries},
                      ListsCase{"SpdifTwice", {ENDPOINT_SPDIF, ENDPOINT_SPDIF}, kSpdifEntries},
                      ListsCase{"SpdifThenSpeaker", {ENDPOINT_SPDIF, ENDPOINT_SPK}, {"1 2/48000/0x1", "3 6/48000/0x1"}},
                      ListsCase{"LineChangesNoList", {ENDPOINT_LINE}, kDescriptorEntries},
                      ListsCase{"StreamChangesNoList", {ENDPOINT_STREAM}, kDescriptorEntries}),
    [](const ::testing::TestParamInfo<ListsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamtest
