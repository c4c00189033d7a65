// The models of chip families A, B and C through the adapter: chosen by
// the model string, their capability words, the interfaces they answer,
// the entity and stream classes their parsers make, chip B's terminal
// correction, chip C's 8-channel render formats and its refusal of
// render endpoints that do not carry two channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <typeinfo>

#include "adapter/model/uac1_chip_hals.h"
#include "adapter/model/uac1_products.h"
#include "sim/debug.h"
#include "stream/usb/usb_stereo_render_stream.h"
#include "tests/adapter/uac1/model_fixture.h"
#include "tests/fakes/uac1/chip_c_feature_unit.h"
#include "topology/fixed_range_feature_unit.h"
#include "topology/terminal_units.h"
#include "topology/uac1_terminals.h"

namespace uac1test {
namespace {

// The model the last factory call made (its non-delegating unknown; the
// adapter keeps it alive).
PUNKNOWN g_Created = nullptr;

// Keep has the factory signature itself, so Keep<X> can be registered where a family factory is
// expected. The template parameter fixes which family's creator it forwards to.
template <PFNCREATEFAMILYMODEL Create>
NTSTATUS Keep(PUNKNOWN* model, PUNKNOWN outer, USHORT vendor, USHORT product, UCHAR variant) {
    NTSTATUS status = Create(model, outer, vendor, product, variant);
    // Only a successful creation is recorded. On failure g_Created is cleared, so a model made
    // earlier in the same test is never taken for this one.
    g_Created = NT_SUCCESS(status) ? *model : nullptr;
    return status;
}

// The variant the adapter passes is ignored and 4 is forced. This lets a test reach the family's
// handling of a variant it does not know, whatever model string the device carries.
NTSTATUS ChipCVariant4(PUNKNOWN* model, PUNKNOWN outer, USHORT vendor, USHORT product, UCHAR) {
    return Keep<CreateUac1ChipCHal>(model, outer, vendor, product, 4);
}

// Wraps the text as USB string descriptor bytes through the simulator, ready to be placed in a
// descriptor set's string table.
Bytes Text(const std::u16string& text) { return simusb::BuildStringDescriptor(text); }

class ChipModelTest : public ModelTest {
protected:
    // g_Created is cleared before the factories are registered, so a model kept from an earlier
    // test is never seen. Each family factory is wrapped in Keep so that every chip model the
    // adapter creates is recorded for Chip().
    void SetUp() override {
        ModelTest::SetUp();
        g_Created = nullptr;
        UseFamilyFactory(FAMILY_MODEL_CHIP_A, Keep<CreateUac1ChipAHal>);
        UseFamilyFactory(FAMILY_MODEL_CHIP_B, Keep<CreateUac1ChipBHal>);
        UseFamilyFactory(FAMILY_MODEL_CHIP_C, Keep<CreateUac1ChipCHal>);
    }

    // A device of these ids with this model string at 0x50.
    void PlugChip(const Bytes& configuration, const std::u16string& string, USHORT vendor = kTestVendor,
                  USHORT product = kTestProduct) {
        DescriptorSet set = MakeSet(configuration, vendor, product);
        set.strings[0x50] = Text(string);
        // The string must be in the set before Plug, because the adapter reads the model string
        // while it starts.
        Plug(set);
    }

    // The chip model the adapter holds, as the class it is.
    CUac1Hal* Chip() {
        // Yields nullptr when no chip factory ran or the model does not answer IAudioHal. The
        // reference the query adds is released at once, since the adapter holds its own. The
        // pointer then goes down through CAudioHal to CUac1Hal, so the chip's parser and engine
        // methods can be called.
        IAudioHal* hal = nullptr;
        if (g_Created == nullptr ||
            !NT_SUCCESS(g_Created->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal))))
            return nullptr;
        hal->Release();
        return static_cast<CUac1Hal*>(static_cast<CAudioHal*>(hal));
    }

    // Yields typeid(void) when there is no chip model or the id is unknown, so the comparison
    // fails with a readable mismatch. typeid on the dereferenced polymorphic entity gives its
    // dynamic class.
    const std::type_info& EntityClass(UCHAR id) {
        CUacEntity* entity = nullptr;
        if (Chip() == nullptr || !NT_SUCCESS(Chip()->FindEntityById(id, &entity))) return typeid(void);
        return typeid(*entity);
    }

    // Held for the whole of each test. The chip C row below expects feature units of the fake
    // class from the same fakes header.
    uac1fakes::ScopedChipCFeatureUnit m_EffectUnit;
};

// IT 1 USB streaming -> FU 9 -> 10 -> 11 -> 12 -> 13 -> 14 -> 20 -> OT 3
// speaker, each unit with a master mute; streaming interface 1 renders
// 2 channels of 16 bits at 48 kHz.
Bytes UnitChain() {
    // Each feature unit takes the previous id as its source. After the loop, source is 20, so
    // output terminal 3 is fed by the last unit. Seven units at known positions let the row tables
    // tell apart the classes a parser gives each position.
    ConfigBuilder c;
    AudioControl(c, {1}).Uac1InputTerminal(1, 0x0101, 2, 0x0003);
    UCHAR source = 1;
    for (UCHAR id : {9, 10, 11, 12, 13, 14, 20}) {
        c.Uac1FeatureUnit(id, source, 1, {0x01, 0x00, 0x00});
        source = id;
    }
    c.Uac1OutputTerminal(3, 0x0301, source);
    Streaming(c, 1, 1, false);
    return c.Build();
}

// ---- words, by model string --------------------------------------------------------------

struct WordsCase {
    // The three words are the expected speaker-endpoint values for FeatureMask, ExtendedCaps and
    // Flags of ENDPOINT_CAPS.
    const char* name;
    const char16_t* string;
    USHORT vendor, product;
    ULONG feature, extended, flags;
};

std::ostream& operator<<(std::ostream& out, const WordsCase& c) { return out << c.name; }

class ChipWordsTest : public ChipModelTest, public ::testing::WithParamInterface<WordsCase> {};

// GetEndpointCapabilities is called qualified with CAudioHal::, which turns off virtual dispatch
// and runs the base class's version on the chip model's state.
TEST_P(ChipWordsTest, ChosenByStringWithItsWords) {
    const WordsCase& c = GetParam();
    PlugChip(SimpleRender(), c.string, c.vendor, c.product);
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    ASSERT_NE(Chip(), nullptr) << "the chip slot was not used";
    ENDPOINT_CAPS caps = {};
    ASSERT_EQ(Chip()->CAudioHal::GetEndpointCapabilities(FALSE, ENDPOINT_SPK, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, c.feature);
    EXPECT_EQ(caps.ExtendedCaps, c.extended);
    EXPECT_EQ(caps.Flags, c.flags);
}

// Family B gives 0x24 only for string "Z7BP-1" with product 0x0A06; other B devices get 0x0F
// whatever their vendor. The C6 rows walk the variant-6 table. 0x0081 and 0x008F get 0x3E0084 with
// flags 0x40, while 0x0085 between them falls to the default 0x3E1084. 0x0086 has its own mask
// 0x3E1080, and one product id is written in decimal.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipWordsTest,
    ::testing::Values(WordsCase{"A", u"Z7AK", kTestVendor, kTestProduct, 0x3FE02F, 0x0C, 0},
                      WordsCase{"BSpecialProduct", u"Z7BP-1", 0x1B1C, 0x0A06, 0x24, 0, 0},
                      WordsCase{"BSameVendor", u"Z7BP", 0x1B1C, 0x0A07, 0x0F, 0, 0},
                      WordsCase{"BOther", u"Z7BP", kTestVendor, kTestProduct, 0x0F, 0, 0},
                      WordsCase{"C5", u"XRW4QS5", kTestVendor, kTestProduct, 0x20006, 8, 0},
                      WordsCase{"C6Row6073", u"XRW4QS6", 0x17EF, 0x6073, 0x3E0084, 0, 0x41},
                      WordsCase{"C6VendorRow", u"XRW4QS6", 0x17EF, 0x6074, 0x3E1084, 0, 0},
                      WordsCase{"C6Decimal20483", u"XRW4QS6", 0x264A, 20483, 0x3E0084, 0, 0},
                      WordsCase{"C6Range0081", u"XRW4QS6", 0x2B0D, 0x0081, 0x3E0084, 0, 0x40},
                      WordsCase{"C6Gap0085", u"XRW4QS6", 0x2B0D, 0x0085, 0x3E1084, 0, 0},
                      WordsCase{"C6Own0086", u"XRW4QS6", 0x2B0D, 0x0086, 0x3E1080, 0, 0},
                      WordsCase{"C6Range008F", u"XRW4QS6", 0x2B0D, 0x008F, 0x3E0084, 0, 0x40},
                      WordsCase{"C601F3", u"XRW4QS6", 0x5A3E, 0x01F3, 0x3E0284, 0, 0},
                      WordsCase{"C6Default", u"XRW4QS6", kTestVendor, kTestProduct, 0x3E1084, 0, 0}));

// Pins the table's size and the sums of its columns, so a changed row shows even when no words
// case reaches it. The mask counts 10 + 4 + 1 + 1 add up to the 16 rows. A flags sum of 0x41 + 7 ×
// 0x40 fits one row with 0x41 and seven with 0x40.
TEST(ChipCVariant6Table, PinnedRowsAndSums) {
    ASSERT_EQ(CHIP_C_VARIANT6_TABLE_ROWS, 16u);
    EXPECT_EQ(CHIP_C_VARIANT6_TABLE[0].Flags, 0x41u);
    EXPECT_EQ(CHIP_C_VARIANT6_TABLE[2].ProductFirst, 20483);
    EXPECT_EQ(CHIP_C_VARIANT6_TABLE[CHIP_C_VARIANT6_TABLE_ROWS - 1].VendorId, 0);
    ULONG masks = 0, flags = 0;
    for (ULONG i = 0; i < CHIP_C_VARIANT6_TABLE_ROWS; ++i) {
        masks += CHIP_C_VARIANT6_TABLE[i].FeatureMask;
        flags += CHIP_C_VARIANT6_TABLE[i].Flags;
    }
    EXPECT_EQ(masks, 10u * 0x3E0084 + 4u * 0x3E1084 + 0x3E1080 + 0x3E0284);
    EXPECT_EQ(flags, 0x41u + 7u * 0x40);
}

// A variant the family does not know fails the start; the choice table
// never sends one there ("XRW4QS4" gets the generic model).
TEST_F(ChipModelTest, ChipCVariantFourFails) {
    // The model factory is replaced, so the neutral string does not steer the choice. The family's
    // refusal of variant 4 surfaces as STATUS_UNSUCCESSFUL from the start.
    UseModelFactory(ChipCVariant4);
    PlugChip(SimpleRender(), u"NEUTRAL");
    EXPECT_EQ(InitAdapter(), STATUS_UNSUCCESSFUL);
}

TEST_F(ChipModelTest, UnknownVariantStringGetsTheGenericModel) {
    PlugChip(SimpleRender(), u"XRW4QS4");
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    // No chip factory ran, so Keep never recorded a model and g_Created is still the nullptr that
    // SetUp left.
    EXPECT_EQ(g_Created, nullptr);
    ASSERT_NE(Model(), nullptr);  // the generic model answers IUacHal
}

// ---- interfaces ---------------------------------------------------------------------------

TEST_F(ChipModelTest, AnswersNoIUacHal) {
    // Covers one model string per family. Each pass releases the adapter and resets the port, so
    // the next PlugChip starts from no device.
    for (const char16_t* string : {u"Z7AK", u"Z7BP", u"XRW4QS5"}) {
        PlugChip(SimpleRender(), string);
        ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
        ASSERT_NE(g_Created, nullptr);
        for (const GUID* iid : {&IID_IUnknown, &IID_IAudioHal, &IID_IAdapterPowerManagement}) {
            PUNKNOWN out = nullptr;
            EXPECT_EQ(g_Created->QueryInterface(*iid, reinterpret_cast<PVOID*>(&out)), STATUS_SUCCESS);
            // Every reference a successful query adds is released, so the adapter's count stays
            // where it was.
            if (out != nullptr) out->Release();
        }
        // The out pointer is preset to a non-null value, so the later check proves the failing
        // query wrote nullptr rather than leaving the pointer untouched.
        PVOID out = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(g_Created->QueryInterface(IID_IUacHal, &out), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(Model(), nullptr);  // nor does the adapter hand one out
        ReleaseAdapter();
        m_Port.reset();
    }
}

// ---- parser rows ----------------------------------------------------------------------------

struct RowsCase {
    const char* name;
    const char16_t* string;
    std::vector<std::pair<UCHAR, const std::type_info*>> entities;
    const std::type_info* render;
};

std::ostream& operator<<(std::ostream& out, const RowsCase& c) { return out << c.name; }

class ChipRowsTest : public ChipModelTest, public ::testing::WithParamInterface<RowsCase> {};

// UnitChain has one streaming interface, so engine 0 is its render engine. typeid on the engine
// checks which stream class the chip's parser built.
TEST_P(ChipRowsTest, EntityAndStreamClasses) {
    const RowsCase& c = GetParam();
    PlugChip(UnitChain(), c.string);
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    for (const auto& [id, type] : c.entities) EXPECT_EQ(EntityClass(id), *type) << "entity " << (int)id;
    IStreamEngine* engine = nullptr;
    ASSERT_EQ(Chip()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
    EXPECT_EQ(typeid(*engine), *c.render);
}

// Chip A's parser classes units by position: 10 to 12 share one class, 13 and 14 another, and 20
// stays generic. Chip B specialises only units 9, 10 and 13. Chip C keeps the generic terminals,
// takes its feature units from the fake creator and renders through the stereo stream class.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipRowsTest,
    ::testing::Values(
        RowsCase{"A",
                 u"Z7AK",
                 {{1, &typeid(CUac1InputTerminalA)},
                  {3, &typeid(CUac1OutputTerminalA)},
                  {9, &typeid(CUac1FeatureUnitA9)},
                  {10, &typeid(CUac1FeatureUnitA10)},
                  {11, &typeid(CUac1FeatureUnitA10)},
                  {12, &typeid(CUac1FeatureUnitA10)},
                  {13, &typeid(CUac1FeatureUnitA13)},
                  {14, &typeid(CUac1FeatureUnitA13)},
                  {20, &typeid(CUacFeatureUnit)}},
                 &typeid(CUsbRenderStream)},
        RowsCase{"B",
                 u"Z7BP",
                 {{1, &typeid(CUac1InputTerminalB)},
                  {3, &typeid(CUac1OutputTerminalB)},
                  {9, &typeid(CUac1FeatureUnitB9)},
                  {10, &typeid(CUac1FeatureUnitB10)},
                  {11, &typeid(CUacFeatureUnit)},
                  {12, &typeid(CUacFeatureUnit)},
                  {13, &typeid(CUac1FeatureUnitB13)},
                  {14, &typeid(CUacFeatureUnit)},
                  {20, &typeid(CUacFeatureUnit)}},
                 &typeid(CUsbRenderStream)},
        RowsCase{"C",
                 u"XRW4QS6",
                 {{1, &typeid(CUacInputTerminal)},
                  {3, &typeid(CUacOutputTerminal)},
                  {9, &typeid(uac1fakes::CFakeEffectFeatureUnit)},
                  {13, &typeid(uac1fakes::CFakeEffectFeatureUnit)},
                  {20, &typeid(uac1fakes::CFakeEffectFeatureUnit)}},
                 &typeid(CUsbStereoRenderStream)}));

// Chip C's feature units come from the creator slot; while it is empty
// the start fails, saying why.
TEST_F(ChipModelTest, ChipCFeatureUnitWithoutCreatorIsNotSupported) {
    // The installed creator is kept and restored afterwards so later tests still get it. EXPECT
    // rather than ASSERT is used above the restore, so the restore runs even when the status is
    // wrong.
    PFN_MAKE_ENTITY installed = SetChipCFeatureUnitCreator(nullptr);
    PlugChip(SimpleRender(), u"XRW4QS5");
    EXPECT_EQ(InitAdapter(), STATUS_NOT_SUPPORTED);
    SetChipCFeatureUnitCreator(installed);
}

// Vendor 0x1B1C: chip B takes terminal 6's speaker type as headphones and
// leaves terminal 16 alone; neither the generic terminal-16 correction
// nor the generic check for terminals 16 and 64 applies.
TEST_F(ChipModelTest, ChipBCorrectsTerminalSix) {
    // Output terminals 6 and 16 are both speakers (0x0301) fed by feature unit 2, so any change to
    // one of them comes from the chip's terminal correction.
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1FeatureUnit(2, 1, 1, {0x01, 0x00, 0x00})
        .Uac1OutputTerminal(6, 0x0301, 2)
        .Uac1OutputTerminal(16, 0x0301, 2);
    Streaming(c, 1, 1, false);
    PlugChip(c.Build(), u"Z7BP", 0x1B1C, 0x0A04);
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    // Reads wTerminalType little-endian from bytes 4 and 5 of the stored output terminal
    // descriptor. It yields 0, after recording a failure, when the id is missing.
    auto wTerminalType = [&](UCHAR id) {
        CUacEntity* entity = nullptr;
        EXPECT_EQ(Chip()->FindEntityById(id, &entity), STATUS_SUCCESS);
        return entity == nullptr ? 0 : entity->Descriptor()[4] | entity->Descriptor()[5] << 8;
    };
    EXPECT_EQ(wTerminalType(6), 0x0302);
    EXPECT_EQ(wTerminalType(16), 0x0301);
}

// Same chain with the default test vendor and no terminal 16. Here terminal 6 must keep its
// speaker type, so the correction depends on the vendor and not only on the family.
TEST_F(ChipModelTest, ChipBOtherVendorKeepsTerminalSix) {
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1FeatureUnit(2, 1, 1, {0x01, 0x00, 0x00})
        .Uac1OutputTerminal(6, 0x0301, 2);
    Streaming(c, 1, 1, false);
    PlugChip(c.Build(), u"Z7BP");
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    CUacEntity* entity = nullptr;
    ASSERT_EQ(Chip()->FindEntityById(6, &entity), STATUS_SUCCESS);
    EXPECT_EQ(entity->Descriptor()[4] | entity->Descriptor()[5] << 8, 0x0301);
}

// Chip C offers every render setting as 8 channels (layout 0x63F) of the
// device's sample size; capture keeps the device's channels.
TEST_F(ChipModelTest, ChipCRenderFormatsHaveEightChannels) {
    // Interface 1 streams into input terminal 1 toward speaker 3. Capture runs from input terminal
    // 4 (0x0201) to output terminal 5 (0x0101) on interface 2. Render offers two rates, so at
    // least two render formats are expected.
    ConfigBuilder c;
    AudioControl(c, {1, 2})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1OutputTerminal(3, 0x0301, 1)
        .Uac1InputTerminal(4, 0x0201, 1, 0x0000)
        .Uac1OutputTerminal(5, 0x0101, 4);
    Streaming(c, 1, 1, false, 2, {44100, 48000});
    Streaming(c, 2, 5, true, 1);
    PlugChip(c.Build(), u"XRW4QS5");
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    for (ULONG e = 0; e < 2; ++e) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(Chip()->GetStreamEngine(e, &engine), STATUS_SUCCESS);
        const bool capture = engine->IsCapture() != 0;
        ASSERT_GE(engine->GetFormatCount(), capture ? 1u : 2u);
        for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE f = {};
            ASSERT_EQ(engine->GetFormat(i, &f), STATUS_SUCCESS);
            if (capture) {
                EXPECT_EQ(f.Format.nChannels, 1);
                continue;
            }
            // Eight channels of 2-byte samples give a 16-byte frame. At 48000 Hz that is 48000 ×
            // 16 = 768000 bytes per second.
            EXPECT_EQ(f.Format.nChannels, 8);
            EXPECT_EQ(f.dwChannelMask, 0x63Fu);
            EXPECT_EQ(f.Format.nBlockAlign, 16);
            EXPECT_EQ(f.Format.nAvgBytesPerSec, f.Format.nSamplesPerSec * 16);
        }
    }
}

// ---- chip C: the wire carries two channels --------------------------------------------------

struct WireCase {
    // At most three settings are allowed, since kSettingRates has three entries.
    const char* name;
    // bNrChannels of render alternate settings 1, 2, ...; setting n offers
    // kSettingRates[n - 1] only.
    std::vector<UCHAR> channels;
    // Rates of the render engine's formats; empty: the device is refused.
    std::vector<ULONG> offered;
};

std::ostream& operator<<(std::ostream& out, const WireCase& c) { return out << c.name; }

const ULONG kSettingRates[] = {44100, 48000, 32000};

// IT 1 USB streaming -> FU 2 [master mute] -> OT 3 speaker; interface 1
// has one render setting per entry of channels, 16-bit PCM each.
Bytes ChipCRenderSettings(const std::vector<UCHAR>& channels) {
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1FeatureUnit(2, 1, 1, {0x01, 0x00, 0x00})
        .Uac1OutputTerminal(3, 0x0301, 2);
    // Alternate setting 0 carries no endpoint. Each later setting n uses channels[n-1] and rate
    // kSettingRates[n-1], with 2-byte 16-bit subframes. The packet size is channels × 2 bytes × 49
    // frames, so 2 channels give 196 bytes.
    c.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0);
    for (size_t i = 0; i < channels.size(); ++i)
        c.Interface(1, (UCHAR)(i + 1), USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
            .Uac1AsGeneral(1, 1, 0x0001)
            .Uac1FormatTypeI(channels[i], 2, 16, {kSettingRates[i]})
            .AudioEndpoint(0x01, 0x09, (USHORT)(channels[i] * 2 * 49), 1)
            .Uac1IsoEndpoint(0x01);
    return c.Build();
}

class ChipCWireTest : public ChipModelTest, public ::testing::WithParamInterface<WireCase> {};

// The stereo render stream sends channels 0 and 1 of every frame: a
// setting whose endpoint carries another count is skipped with its line,
// and an interface left without settings leaves the device nothing to
// play.
TEST_P(ChipCWireTest, OffersOnlyStereoEndpoints) {
    const WireCase& k = GetParam();
    PlugChip(ChipCRenderSettings(k.channels), u"XRW4QS5");
    // Debug output is cleared after plugging, so only lines logged by InitAdapter are counted.
    sim::ClearDebugOutput();
    ASSERT_EQ(InitAdapter(), k.offered.empty() ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS);
    const std::vector<std::string> log = sim::DebugLog();
    for (size_t i = 0; i < k.channels.size(); ++i) {
        const std::string line = "interface 1 alternate " + std::to_string(i + 1) +
                                 ": the stream sends 2 channels per frame, the endpoint carries " +
                                 std::to_string(k.channels[i]) + "; the format is skipped";
        // A setting with exactly 2 channels must log no skip line. Any other count must log
        // exactly one line naming its alternate setting and channel count.
        EXPECT_EQ(std::count(log.begin(), log.end(), line), k.channels[i] == 2 ? 0 : 1)
            << line << "\n" << ::testing::PrintToString(log);
    }
    // When every setting is skipped, the refusal line must appear and the start returns
    // STATUS_DEVICE_CONFIGURATION_ERROR; otherwise the line must be absent.
    const bool refused = std::find(log.begin(), log.end(),
                                   "interface 1: none of its formats can be streamed; the interface gets no wave "
                                   "filter") != log.end();
    EXPECT_EQ(refused, k.offered.empty()) << ::testing::PrintToString(log);
    if (k.offered.empty()) return;
    IStreamEngine* engine = nullptr;
    ASSERT_EQ(Chip()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
    std::vector<ULONG> rates;
    // Kept settings still offer 8-channel formats, with rates in setting order. For {2, 1, 2},
    // settings 1 and 3 survive, giving 44100 then 32000.
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        ASSERT_EQ(engine->GetFormat(i, &f), STATUS_SUCCESS);
        EXPECT_EQ(f.Format.nChannels, 8);
        rates.push_back(f.Format.nSamplesPerSec);
    }
    EXPECT_EQ(rates, k.offered);
}

// The last argument names each instance after its case, so failures read as, for example,
// Table/ChipCWireTest.OffersOnlyStereoEndpoints/Mono.
INSTANTIATE_TEST_SUITE_P(Table, ChipCWireTest,
                         ::testing::Values(WireCase{"Stereo", {2}, {44100}}, WireCase{"Mono", {1}, {}},
                                           WireCase{"FourChannels", {4}, {}}, WireCase{"EightChannels", {8}, {}},
                                           WireCase{"MonoBesideStereo", {1, 2, 6}, {48000}},
                                           WireCase{"TwoStereoSettings", {2, 1, 2}, {44100, 32000}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac1test
