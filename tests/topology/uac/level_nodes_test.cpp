// Level nodes against a scripted entity: clamping, quantisation, what is
// sent, cached and stored, refusals, read-back, the gain pad's all-channel
// form and the software volume's gains and processing.
#include <cmath>
#include <vector>

#include "tests/topology/uac/fake_entity.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/level_nodes.h"

namespace uactest {
namespace {

// Node id shared with the stored value names: StoredLevel reads "Unit12_ 0_<channel>", so changing
// this id means changing that prefix too.
constexpr ULONG kNodeId = 12;
// Level every scripted channel starts at. The gain tests rely on it: -20 dB plays as 10^(-20/20) =
// 0.1.
constexpr LONG kStart = Db(-20);
const LONG kMinusInfinity = LEVEL_MINUS_INFINITY;

// Picks the node class MakeKind builds and the control selector it is bound to.
enum class NodeKind { Volume, Bass, GainPad, Software };

// Owns one node and the scripted entity it was initialised from, for the test that made them.
class LevelNodeTest : public UacTest {
protected:
    // Both pointers may be null when a test made nothing. The node is released before its entity,
    // then the base fixture tears down.
    void TearDown() override {
        if (node) node->Release();
        if (entity) entity->Release();
        UacTest::TearDown();
    }

    // A node bound to a fresh scripted entity whose channels all read kStart.
    template <class Node>
    Node* Make(ULONG channels, LONG minimum, LONG maximum, LONG step, ULONG cs = UAC_CS_VOLUME) {
        // The entity's range, step and starting values are set before InitFromEntity so the node
        // reads them during init.
        entity = FakeEntity::Create(channels);
        entity->minimum = minimum;
        entity->maximum = maximum;
        entity->step = step;
        // Values are keyed by (control selector, channel). The selector must match the cs passed
        // to the node, or init finds nothing for that channel.
        for (ULONG ch = 0; ch < channels; ++ch) entity->values[{cs, ch}] = kStart;
        // Kept in `node` before init is checked, so TearDown still releases it when the EXPECT
        // below fails and the test goes on.
        Node* made = new (NonPagedPoolNx, UAC1_NODE_TAG) Node(NULL, kNodeId);
        made->AddRef();
        node = made;
        EXPECT_EQ(made->InitFromEntity(static_cast<IBoolControl*>(entity), cs, Fdo()), STATUS_SUCCESS);
        // Drops whatever init sent, so each test's `sent` holds only what its own calls produced.
        entity->sent.clear();
        return made;
    }

    // Volume uses Make's default selector; every other kind passes its own. The final nullptr is
    // reached only for a value outside the enum.
    CLevelNode* MakeKind(NodeKind kind, ULONG channels, LONG minimum, LONG maximum, LONG step) {
        switch (kind) {
        case NodeKind::Volume: return Make<CVolumeNode>(channels, minimum, maximum, step);
        case NodeKind::Bass: return Make<CBassNode>(channels, minimum, maximum, step, UAC_CS_BASS);
        case NodeKind::GainPad: return Make<CInputGainPadNode>(channels, minimum, maximum, step, UAC_CS_INPUT_GAIN_PAD);
        case NodeKind::Software: return Make<CSoftwareVolumeNode>(channels, minimum, maximum, step, UAC_CS_SOFTWARE_VOLUME);
        }
        return nullptr;
    }

    // Records a failure and returns 0 if GetValue refuses the channel.
    LONG Cached(ULONG channel) {
        LONG level = 0;
        EXPECT_EQ(node->GetValue(channel, &level), STATUS_SUCCESS);
        return level;
    }
    // The channel is appended as one character, so this names the store entry correctly only for
    // channels 0 to 9.
    std::optional<Bytes> StoredLevel(ULONG channel) {
        return Stored(u"Unit12_ 0_" + std::u16string(1, (char16_t)(u'0' + channel)));
    }

    FakeEntity* entity = nullptr;
    CLevelNode* node = nullptr;
};

struct LevelCase {
    const char* name;
    NodeKind kind;
    LONG minimum, maximum, step;
    LONG request;
    bool refuse;
    // nullopt means the entity must receive nothing at all.
    std::optional<LONG> sent;    // what reached the entity for channel 0
    LONG cached;                 // afterwards
    std::optional<LONG> stored;  // "Unit12_ 0_0"
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelCaseTest : public LevelNodeTest, public ::testing::WithParamInterface<LevelCase> {};

// SetValue reports success even when the entity refuses, so the outcome is judged by what was
// sent, cached and stored. Channel 1 must stay at kStart throughout.
TEST_P(LevelCaseTest, SendsCachesAndStores) {
    const LevelCase& c = GetParam();
    MakeKind(c.kind, 2, c.minimum, c.maximum, c.step);
    if (c.refuse) entity->setStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(node->SetValue(0, c.request), STATUS_SUCCESS);
    if (c.sent) {
        ASSERT_EQ(entity->sent.size(), 1u);
        EXPECT_EQ(entity->sent[0].channel, 0u);
        EXPECT_EQ(entity->sent[0].value, *c.sent);
    } else {
        EXPECT_TRUE(entity->sent.empty());
    }
    EXPECT_EQ(Cached(0), c.cached);
    EXPECT_EQ(Cached(1), kStart);
    if (c.stored) {
        EXPECT_EQ(StoredLevel(0), Le32((ULONG)*c.stored));
    } else {
        EXPECT_FALSE(StoredLevel(0).has_value());
    }
}

// A step of half a decibel, used where the tests need rounding to a step.
const LONG kHalfDb = Db(0.5);
// Worked cases: with a 0.5 dB step, -10.3 dB sends -10 dB (toward zero, not -10.5), yet caches and
// stores -10.3. With a 1 dB step, bass 3.7 sends 3. Bass at minus infinity sends its minimum but
// keeps minus infinity, while the gain pad turns minus infinity into its minimum everywhere. A
// refused volume leaves cache and store untouched.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelCaseTest,
    ::testing::Values(
        LevelCase{"AboveMaximumKeepsMaximum", NodeKind::Volume, Db(-128), 0, 256, Db(6), false, 0, 0, 0},
        LevelCase{"BelowMinimumKeepsMinimum", NodeKind::Volume, Db(-128), 0, 256, Db(-200), false, Db(-128), Db(-128),
                  Db(-128)},
        LevelCase{"RoundedTowardZeroToTheStep", NodeKind::Volume, Db(-60), 0, kHalfDb, Db(-10.3), false, Db(-10),
                  Db(-10.3), Db(-10.3)},
        LevelCase{"StepZeroSendsTheClampedLevel", NodeKind::Volume, Db(-60), 0, 0, Db(-10.3), false, Db(-10.3),
                  Db(-10.3), Db(-10.3)},
        LevelCase{"VolumeMinusInfinityGoesToTheEntity", NodeKind::Volume, Db(-60), 0, 256, kMinusInfinity, false,
                  kMinusInfinity, kMinusInfinity, kMinusInfinity},
        LevelCase{"BassMinusInfinitySendsTheMinimum", NodeKind::Bass, Db(-12), Db(12), Db(0.25), kMinusInfinity, false,
                  Db(-12), kMinusInfinity, kMinusInfinity},
        LevelCase{"BassRoundedTowardZero", NodeKind::Bass, Db(-12), Db(12), Db(1), Db(3.7), false, Db(3), Db(3.7),
                  Db(3.7)},
        LevelCase{"GainPadMinusInfinityIsTheMinimum", NodeKind::GainPad, Db(-12), Db(12), Db(1), kMinusInfinity, false,
                  Db(-12), Db(-12), Db(-12)},
        LevelCase{"RefusedLevelKeepsCacheAndStore", NodeKind::Volume, Db(-60), 0, 256, Db(-3), true, std::nullopt,
                  kStart, std::nullopt},
        LevelCase{"SoftwareVolumeClampsAsTheVolume", NodeKind::Software, Db(-60), 0, kHalfDb, Db(-70), false, Db(-60),
                  Db(-60), Db(-60)}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Channel 2 of a two-channel node is out of range. The volume node also refuses the all-channel
// form that the gain pad accepts.
TEST_F(LevelNodeTest, ChannelOutOfRangeSendsNothing) {
    MakeKind(NodeKind::Volume, 2, Db(-60), 0, 256);
    EXPECT_EQ(node->SetValue(2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->SetValue(LEVEL_ALL_CHANNELS, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(entity->sent.empty());
}

// Channel 1 has a stored value, which wins over the device's kStart. Channel 0 has none and keeps
// the device's level.
TEST_F(LevelNodeTest, InitTakesTheDeviceThenTheStoredValue) {
    Store(u"Unit12_ 0_1", Le32((ULONG)Db(-7)));
    MakeKind(NodeKind::Volume, 2, Db(-60), 0, 256);
    EXPECT_EQ(Cached(0), kStart);
    EXPECT_EQ(Cached(1), Db(-7));
}

// Built by hand because Make would script readable values. Here every read fails and nothing is
// stored, yet init still succeeds and caches 0 dB on each channel.
TEST_F(LevelNodeTest, NeitherDeviceNorStoreLeavesZeroDecibels) {
    entity = FakeEntity::Create(2);
    entity->getStatus = STATUS_UNSUCCESSFUL;
    auto* volume = new (NonPagedPoolNx, UAC1_NODE_TAG) CVolumeNode(NULL, kNodeId);
    volume->AddRef();
    node = volume;
    ASSERT_EQ(volume->InitFromEntity(static_cast<IBoolControl*>(entity), UAC_CS_VOLUME, Fdo()), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), 0);
    EXPECT_EQ(Cached(1), 0);
}

// STATUS_UNSUCCESSFUL from ReadBack means nothing changed. A device holding -10 dB, the
// step-rounded form of the cached -10.3, counts as unchanged, and the cache keeps -10.3. Real
// changes are cached and stored.
TEST_F(LevelNodeTest, VolumeReadBackReportsUnchangedWhenTheDeviceHoldsWhatWasSent) {
    MakeKind(NodeKind::Volume, 2, Db(-60), 0, kHalfDb);
    node->SetValue(0, Db(-10.3));
    node->SetValue(1, Db(-10.3));
    entity->values[{UAC_CS_VOLUME, 0}] = Db(-10);  // the rounded value the device took
    EXPECT_EQ(node->ReadBack(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Cached(0), Db(-10.3));

    entity->values[{UAC_CS_VOLUME, 0}] = Db(-12);
    entity->values[{UAC_CS_VOLUME, 1}] = Db(-14);
    EXPECT_EQ(node->ReadBack(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), Db(-12));
    EXPECT_EQ(Cached(1), Db(-14));
    EXPECT_EQ(StoredLevel(1), Le32((ULONG)Db(-14)));
}

// With step 0 nothing is rounded, so the device must hold exactly the cached -10.3. Holding -10
// counts as a change and is taken.
TEST_F(LevelNodeTest, StepZeroReadBackComparesTheLevelAsCached) {
    MakeKind(NodeKind::Volume, 1, Db(-60), 0, 0);
    node->SetValue(0, Db(-10.3));
    EXPECT_EQ(node->ReadBack(), STATUS_UNSUCCESSFUL);
    entity->values[{UAC_CS_VOLUME, 0}] = Db(-10);
    EXPECT_EQ(node->ReadBack(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), Db(-10));
}

// Apply resends every channel's cached level, in channel order and with the bass selector. Channel
// 0 goes out at kStart because it was never set.
TEST_F(LevelNodeTest, StepZeroApplySendsTheCachedLevels) {
    MakeKind(NodeKind::Bass, 2, Db(-30), Db(12), 0);
    node->SetValue(1, Db(2.3));
    entity->sent.clear();
    EXPECT_EQ(node->Apply(), STATUS_SUCCESS);
    EXPECT_EQ(entity->sent, (std::vector<SentValue>{{UAC_CS_BASS, 0, kStart}, {UAC_CS_BASS, 1, Db(2.3)}}));
}

// Tone levels read back are neither clamped nor rounded: 20 dB is cached although the range ends
// at 12 dB.
TEST_F(LevelNodeTest, ToneReadBackTakesTheDeviceLevelUnclamped) {
    MakeKind(NodeKind::Bass, 2, Db(-12), Db(12), Db(1));
    entity->values[{UAC_CS_BASS, 0}] = Db(20);
    entity->values[{UAC_CS_BASS, 1}] = Db(-1);
    EXPECT_EQ(node->ReadBack(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), Db(20));
    EXPECT_EQ(StoredLevel(1), Le32((ULONG)Db(-1)));
}

struct PadCase {
    const char* name;
    // Channels the entity refuses; refused attempts do not appear in `sent`.
    std::set<ULONG> refused;
    std::vector<ULONG> sentTo;
    std::vector<LONG> cached;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class GainPadTest : public LevelNodeTest, public ::testing::WithParamInterface<PadCase> {};

// The all-channel form sets channels from 0 upward and stops at the first refusal. Earlier
// channels keep the new level, later ones are not tried, and the call still succeeds. Reading the
// all-channel form returns channel 0's level.
TEST_P(GainPadTest, AllChannelsStopAtTheFirstRefusal) {
    const PadCase& c = GetParam();
    MakeKind(NodeKind::GainPad, 3, Db(-12), Db(12), Db(1));
    entity->refusedChannels = c.refused;
    EXPECT_EQ(node->SetValue(LEVEL_ALL_CHANNELS, Db(6)), STATUS_SUCCESS);
    std::vector<ULONG> sentTo;
    for (const SentValue& s : entity->sent) sentTo.push_back(s.channel);
    EXPECT_EQ(sentTo, c.sentTo);
    for (ULONG ch = 0; ch < 3; ++ch) EXPECT_EQ(Cached(ch), c.cached[ch]) << ch;
    LONG first = 0;
    EXPECT_EQ(node->GetValue(LEVEL_ALL_CHANNELS, &first), STATUS_SUCCESS);
    EXPECT_EQ(first, c.cached[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Pad, GainPadTest,
    ::testing::Values(PadCase{"EveryChannel", {}, {0, 1, 2}, {Db(6), Db(6), Db(6)}},
                      PadCase{"RefusalMidway", {1}, {0}, {Db(6), kStart, kStart}},
                      PadCase{"FirstRefused", {0}, {}, {kStart, kStart, kStart}}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

// ---- software volume ----

class SoftwareVolumeTest : public LevelNodeTest {
protected:
    // Range -60 to 0 dB, starting at kStart like every fixture node.
    CSoftwareVolumeNode* Volume(ULONG channels = 2) {
        return Make<CSoftwareVolumeNode>(channels, Db(-60), 0, 256, UAC_CS_SOFTWARE_VOLUME);
    }
    // Only Data1 of the subformat is filled. The extensible cases below use 1 for PCM and 3 for
    // float.
    static WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, USHORT subTag = 0) {
        WAVEFORMATEXTENSIBLE f = {};
        f.Format.wFormatTag = tag;
        f.Format.nChannels = channels;
        f.SubFormat.Data1 = subTag;
        return f;
    }
    // Processes one chunk of 5 frames of 1.0 on each of `channels` buffers;
    // the samples afterwards.
    std::vector<std::vector<float>> Run(CSoftwareVolumeNode* v, const WAVEFORMATEXTENSIBLE& f, ULONG channels) {
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(5, 1.0f));
        // Unused entries stay null; `channels` must not exceed MAX_SOFTWARE_DSP_PROCESS_CHANNELS.
        float* table[MAX_SOFTWARE_DSP_PROCESS_CHANNELS] = {};
        for (ULONG c = 0; c < channels; ++c) table[c] = buffers[c].data();
        EXPECT_EQ(static_cast<IDspNode*>(v)->Process(&f, table, 5), STATUS_SUCCESS);
        return buffers;
    }
};

struct ProcessCase {
    const char* name;
    USHORT tag, subTag;
    bool selected;
    LONG level;
    float expected;  // every sample of channels 0 and 1
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class ProcessTest : public SoftwareVolumeTest, public ::testing::WithParamInterface<ProcessCase> {};

// The node scales only while the selection matches its input index, 2 here; selecting 1 leaves
// samples at 1.0. The expected -6 dB gain is 10^(-6/20) = 0.50118723.
TEST_P(ProcessTest, ScalesOnlyPcmOfTheSelectedInput) {
    const ProcessCase& c = GetParam();
    CSoftwareVolumeNode* v = Volume();
    v->SetValue(0, c.level);
    v->SetValue(1, c.level);
    v->SetInputIndex(2);
    v->OnSelectionChanged(c.selected ? 2 : 1);
    auto out = Run(v, Format(c.tag, 2, c.subTag), 2);
    for (ULONG ch = 0; ch < 2; ++ch)
        for (float s : out[ch]) EXPECT_FLOAT_EQ(s, c.expected) << ch;
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessTest,
    ::testing::Values(ProcessCase{"PcmScaled", WAVE_FORMAT_PCM, 0, true, Db(-6), 0.50118723f},
                      ProcessCase{"ExtensiblePcmScaled", WAVE_FORMAT_EXTENSIBLE, 1, true, Db(-6), 0.50118723f},
                      ProcessCase{"FloatUntouched", WAVE_FORMAT_IEEE_FLOAT, 0, true, Db(-6), 1.0f},
                      ProcessCase{"ExtensibleFloatUntouched", WAVE_FORMAT_EXTENSIBLE, 3, true, Db(-6), 1.0f},
                      ProcessCase{"UnselectedInputUntouched", WAVE_FORMAT_PCM, 0, false, Db(-6), 1.0f},
                      ProcessCase{"GainOneLeavesSamples", WAVE_FORMAT_PCM, 0, true, 0, 1.0f},
                      ProcessCase{"MinusInfinityZeroes", WAVE_FORMAT_PCM, 0, true, LEVEL_MINUS_INFINITY, 0.0f}),
    [](const ::testing::TestParamInfo<ProcessCase>& info) { return std::string(info.param.name); });

// An eight-channel buffer on a two-channel node: channels 0 and 1 are scaled, and channels 2 to 7
// keep 1.0.
TEST_F(SoftwareVolumeTest, ProcessStopsAtTheNodesChannels) {
    CSoftwareVolumeNode* v = Volume(2);
    v->SetValue(0, Db(-6));
    v->SetValue(1, Db(-6));
    auto out = Run(v, Format(WAVE_FORMAT_PCM, 8), 8);
    EXPECT_FLOAT_EQ(out[1][0], 0.50118723f);
    for (ULONG ch = 2; ch < 8; ++ch) EXPECT_EQ(out[ch][4], 1.0f) << ch;
}

// The stream plays the level as the node clamps it to the device's range,
// not as it was asked: beyond the maximum the gain is the maximum's.
struct GainCase {
    const char* name;
    LONG minimum, maximum;
    LONG request;
    // For example, a 20 dB request under a 6 dB maximum plays as 10^(6/20) = 1.9952623, and -80 dB
    // under a -60 dB minimum plays as 0.001.
    float gain;  // 10^(dB / 20) of the clamped level
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class GainTest : public SoftwareVolumeTest, public ::testing::WithParamInterface<GainCase> {};

// Only channel 0 is set; channel 1 still plays kStart, -20 dB, as 0.1.
TEST_P(GainTest, ScalesByTheClampedLevel) {
    const GainCase& c = GetParam();
    auto* v = Make<CSoftwareVolumeNode>(2, c.minimum, c.maximum, 256, UAC_CS_SOFTWARE_VOLUME);
    EXPECT_EQ(v->SetValue(0, c.request), STATUS_SUCCESS);
    const auto out = Run(v, Format(WAVE_FORMAT_PCM, 2), 2);
    EXPECT_FLOAT_EQ(out[0][0], c.gain);
    EXPECT_FLOAT_EQ(out[1][0], 0.1f);  // the other channel keeps its -20 dB
}

INSTANTIATE_TEST_SUITE_P(
    Gain, GainTest,
    ::testing::Values(GainCase{"AboveAZeroDecibelMaximum", Db(-60), 0, Db(20), 1.0f},
                      GainCase{"AboveAPositiveMaximum", Db(-60), Db(6), Db(20), 1.9952623f},
                      GainCase{"FarAboveTheMaximum", Db(-60), 0, Db(200), 1.0f},
                      GainCase{"BelowTheMinimum", Db(-60), 0, Db(-80), 0.001f},
                      GainCase{"InsideTheRange", Db(-60), 0, Db(-6), 0.50118723f},
                      GainCase{"MinusInfinityIsSilence", Db(-60), 0, LEVEL_MINUS_INFINITY, 0.0f}),
    [](const ::testing::TestParamInfo<GainCase>& info) { return std::string(info.param.name); });

// A level the device reports beyond its own range is cached as reported,
// but played clamped.
TEST_F(SoftwareVolumeTest, ReadBackKeepsTheDeviceLevelAndPlaysItClamped) {
    // Readback caches 20 dB and -80 dB as the device reports them. Playback clamps them to the -60
    // to 0 dB range, giving gains of 1.0 and 0.001.
    CSoftwareVolumeNode* v = Volume();
    entity->values[{UAC_CS_SOFTWARE_VOLUME, 0}] = Db(20);
    entity->values[{UAC_CS_SOFTWARE_VOLUME, 1}] = Db(-80);
    EXPECT_EQ(v->ReadBack(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), Db(20));
    EXPECT_EQ(Cached(1), Db(-80));
    const auto out = Run(v, Format(WAVE_FORMAT_PCM, 2), 2);
    EXPECT_FLOAT_EQ(out[0][0], 1.0f);
    EXPECT_FLOAT_EQ(out[1][0], 0.001f);
}

// The entity refuses the request, so the cache stays at kStart, yet the stream already plays the
// requested -6 dB.
TEST_F(SoftwareVolumeTest, GainFollowsARefusedRequest) {
    CSoftwareVolumeNode* v = Volume();
    entity->setStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(v->SetValue(0, Db(-6)), STATUS_SUCCESS);
    EXPECT_EQ(Cached(0), kStart);
    EXPECT_FLOAT_EQ(Run(v, Format(WAVE_FORMAT_PCM, 2), 2)[0][0], 0.50118723f);
}

// With no SetValue call, the gains come straight from the cached kStart, -20 dB, which is about
// 0.1.
TEST_F(SoftwareVolumeTest, InitGainsComeFromTheCachedLevels) {
    CSoftwareVolumeNode* v = Volume();
    auto out = Run(v, Format(WAVE_FORMAT_PCM, 2), 2);
    EXPECT_NEAR(out[0][0], std::pow(10.0, -20.0 / 20.0), 1e-3);
}

// Every listed interface must be answered. The reference each query adds is released, so the count
// TearDown releases stays balanced.
TEST_F(SoftwareVolumeTest, AnswersItsInterfaces) {
    CSoftwareVolumeNode* v = Volume();
    for (const GUID* iid : {&IID_IDspNode, &IID_IMuxListener, &IID_ILevelUnit, &IID_IUnitProfile, &IID_IUacUnit}) {
        PVOID out = nullptr;
        EXPECT_EQ(static_cast<IUacUnit*>(v)->QueryInterface(*iid, &out), STATUS_SUCCESS);
        static_cast<IUnknown*>(out)->Release();
    }
}

}  // namespace
}  // namespace uactest
