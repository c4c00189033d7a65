/*
 * Rebuilds the speaker's expected output by running the driver's effect objects block by block.
 * Objects owns them and keeps them from block to block, so limiter and virtualizer state carries
 * across blocks and across calls of Run. Block turns one interleaved 16-bit block into per-channel
 * float sets and passes it through HeadphoneNode and then SurroundNode. Each node builds a dry set
 * and a wet set, and Choose picks between them. Block then rounds the result to PCM, limits it
 * again as the stream and keeps channels 0 and 1. The shared flag `first` makes only the first
 * block the one that latches the switches and fades.
 */
#include "tests/e2e/effect_chain.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/zvk/zvkheadphone.h"
#include "dsp/effect_nodes.h"
#include "dsp/limiter.h"
#include "dsp/mix_channels.h"
#include "dsp/surround_virtualizer.h"
#include "primitives/convert/entry_table_a.h"
#include "tests/primitives/support/mxcsr.h"

namespace e2etest {

namespace {

using Set = std::vector<std::vector<float>>;

// The pointers stay valid only while the set's vectors are neither resized nor replaced.
std::vector<float*> Pointers(Set& set) {
    std::vector<float*> p;
    for (auto& ch : set) p.push_back(ch.data());
    return p;
}

// Each limiter made here is released in ~Objects, with FreeBuffers called before delete.
CLimiter* MakeLimiter(float makeup, const WAVEFORMATEXTENSIBLE& format) {
    CLimiter* l = new (NonPagedPoolNx, MakePoolTag("RefL")) CLimiter();
    EXPECT_EQ(l->AllocateBuffers(), 1);
    l->SetMode(0);
    l->SetMakeupGain(makeup);
    l->SetThreshold(1.0f);
    l->SetFormat(&format);
    return l;
}

WAVEFORMATEXTENSIBLE Format(unsigned channels, unsigned rate, bool isFloat) {
    WAVEFORMATEXTENSIBLE f{};
    const WORD bits = isFloat ? 32 : 16;
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = (WORD)channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = (WORD)(channels * bits / 8);
    // For example, 8 float channels at 48000 Hz give nBlockAlign 32 and nAvgBytesPerSec 1536000.
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// One effect node's sets after its engine: the switch chooses the set (6 to
// 8 channels keep the wet one through the block that switches off), and the
// block that latches the switch fades out over L frames and in over L. A
// node followed by another fades every channel, the last one the pair.
Set Choose(Set& dry, Set& wet, bool enabled, bool changed, bool rendered, bool fadesAll, unsigned rate) {
    const size_t count = dry.size();
    // A node that is not rendered always takes the dry set. With 8 channels, enabled false and
    // changed true still take the wet set, and the fade below then takes it away.
    const bool takesWet = rendered && (count >= 6 ? enabled || changed : enabled);
    Set out = takesWet ? wet : dry;
    // Only the latching block fades; every later block returns the chosen set unchanged.
    if (!changed) return out;
    // Two milliseconds of frames: at 48000 Hz the length is 96 and the span 95, so the gain falls
    // from 1 at frame 0 to 0 at frame 95, and rises from 0 at frame 96 to 1 at frame 191.
    const long length = 2 * (long)(rate / 1000);
    const float span = (float)(length - 1);
    // Channels past `faded` keep the chosen set without any fade.
    const size_t faded = fadesAll || count < 2 ? count : 2;
    for (size_t c = 0; c < faded; ++c) {
        // When the switch turns on, the dry set fades out and the wet set fades in, and the rest
        // stays wet. When it turns off, the chosen set fades out and the dry set fades in, and
        // every later frame of the block is dry.
        for (long i = 0; i < (long)out[c].size(); ++i) {
            if (i < length)
                out[c][i] = (1.0f - (float)i / span) * (enabled ? dry[c][i] : out[c][i]);
            else if (i < 2 * length)
                out[c][i] = (float)(i - length) / span * (enabled ? out[c][i] : dry[c][i]);
            else if (!enabled)
                out[c][i] = dry[c][i];
        }
    }
    return out;
}

}  // namespace

struct EffectChain::Objects {
    EffectSettings settings;
    unsigned channels, rate, frames;
    CZvkHeadphone* headphone = nullptr;
    CSurroundVirtualizer* virtualizer = nullptr;
    CLimiter *headphoneDry, *headphoneWet, *surroundDry, *surroundWet, *stream;
    // Stays true until the first Block has run both nodes.
    bool first = true;

    Objects(const EffectSettings& s, unsigned c, unsigned r, unsigned f) : settings(s), channels(c), rate(r), frames(f) {
        // The headphone node's limiters get the float format, and the surround node's limiters get
        // the PCM format.
        const WAVEFORMATEXTENSIBLE pcm = Format(channels, rate, false), floats = Format(channels, rate, true);
        headphoneDry = MakeLimiter(LIMITER_MAKEUP_UNITY, floats);
        headphoneWet = MakeLimiter(LIMITER_MAKEUP_HEADPHONE, floats);
        surroundDry = MakeLimiter(LIMITER_MAKEUP_UNITY, pcm);
        surroundWet = MakeLimiter(LIMITER_MAKEUP_SURROUND, pcm);
        stream = MakeLimiter(1.0f, floats);
        virtualizer = new (NonPagedPoolNx, MakePoolTag("RefV")) CSurroundVirtualizer();
        virtualizer->Init();
        virtualizer->SetFormat((int)rate, (int)channels - 1);
        MakeHeadphone();
    }

    // As the node makes it at the start: the wrapper's set-up, the stored
    // room, then the stored mode; the stream's format at the run.
    void MakeHeadphone() {
        headphone = new (NonPagedPoolNx, MakePoolTag("RefH")) CZvkHeadphone();
        // A fixed stereo 44100 Hz format goes in before the stored settings, and the run's format
        // replaces it at the end.
        const WAVEFORMATEX initial = {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 176400, 4, 16, 0};
        headphone->SetFormat(&initial);
        headphone->SetEnable(1);
        headphone->SetSpeakerMode(0);
        headphone->SetHeadphoneAngle(3);
        headphone->SetSpeakerAngle(3);
        headphone->SetCTCAngle(0);
        const int tail = settings.mode != HEADPHONE_MODE_NO_TAIL ? 1 : 0;
        // The room, and the tail with it, is set only when it differs from the virtualizer's
        // current room; the tail is then set once more unconditionally.
        if ((unsigned)headphone->GetHeadphoneRoom() != settings.room) {
            headphone->SetHeadphoneRoom((int)settings.room);
            headphone->SetTailEnable(tail);
        }
        // HEADPHONE_MODE_NO_TAIL selects variant 0, and any other mode is used as the variant
        // number itself.
        const int variant = settings.mode == HEADPHONE_MODE_NO_TAIL ? 0 : (int)settings.mode;
        if (headphone->GetSpeakerVariant() != variant) headphone->SetSpeakerVariant(variant);
        if (headphone->GetHeadphoneVariant() != variant) headphone->SetHeadphoneVariant(variant);
        headphone->SetTailEnable(tail);
        WAVEFORMATEX run = {WAVE_FORMAT_IEEE_FLOAT, (WORD)channels, rate, 0, (WORD)(16 * channels / 8), 16, 0};
        // For 8 channels at 48000 Hz the block align is 16 and the byte rate 768000.
        run.nAvgBytesPerSec = rate * run.nBlockAlign;
        headphone->SetFormat(&run);
    }

    ~Objects() {
        for (CLimiter* l : {headphoneDry, headphoneWet, surroundDry, surroundWet, stream}) {
            l->FreeBuffers();
            delete l;
        }
        delete virtualizer;
        delete headphone;
    }

    Set ToFloat(const int16_t* pcm) const {
        std::vector<float> all(frames * channels);
        spI16ToF32Scaled(pcm, all.data(), (int)all.size(), 15);
        Set set(channels, std::vector<float>(frames));
        for (unsigned n = 0; n < frames; ++n)
            for (unsigned c = 0; c < channels; ++c) set[c][n] = all[n * channels + c];
        return set;
    }

    void ToPcm(const Set& set, int16_t* pcm) const {
        std::vector<float> all(frames * channels);
        for (unsigned n = 0; n < frames; ++n)
            for (unsigned c = 0; c < channels; ++c) all[n * channels + c] = set[c][n];
        // SP_RND_ZERO makes this conversion truncate toward zero.
        spF32ToI16Scaled(all.data(), pcm, (int)all.size(), SP_RND_ZERO, -15);
    }

    void SilenceBeyondPair(Set& wet) const {
        // Only the front pair carries the wet signal; channels from index 2 up are silenced.
        for (size_t c = 2; c < wet.size(); ++c) std::fill(wet[c].begin(), wet[c].end(), 0.0f);
    }

    Set HeadphoneNode(const Set& in) {
        Set dry = in, wet = in;
        auto d = Pointers(dry), w = Pointers(wet);
        headphoneDry->Process(d.data(), (int)frames);
        headphone->Process(w.data(), (int)frames);
        SilenceBeyondPair(wet);
        headphoneWet->Process(w.data(), (int)frames);
        // fadesAll is true here because the surround node follows and sees every channel.
        return Choose(dry, wet, settings.headphone, first, true, true, rate);
    }

    Set SurroundNode(Set in) {
        // The floor goes into every sample before the split, so the dry path and the wet path both
        // carry it.
        for (auto& ch : in)
            for (float& s : ch) s += DSP_FLOOR_VALUE;
        Set dry = in, wet = in;
        auto d = Pointers(dry), w = Pointers(wet);
        MixChannels(d.data(), channels, 2, frames, TRUE);
        surroundDry->Process(d.data(), (int)frames);
        virtualizer->Process(w.data(), w.data(), (int)frames);
        SilenceBeyondPair(wet);
        surroundWet->Process(w.data(), (int)frames);
        // Any count other than 6 or 8 leaves the surround node on its dry set.
        const bool rendered = channels == 6 || channels == 8;
        return Choose(dry, wet, settings.surround, first, rendered, false, rate);
    }

    // One engine block: the nodes and the engine's conversion back to PCM,
    // then the render stream's limiter over the block and the conversion
    // again; the speaker takes channels 0 and 1.
    void Block(int16_t* pcm, std::vector<int16_t>* speaker) {
        const Set out = SurroundNode(HeadphoneNode(ToFloat(pcm)));
        // This is cleared only after both nodes have read it, so the two latch on the same block.
        first = false;
        ToPcm(out, pcm);
        // The stream limiter works on the samples after they have been rounded to 16 bits, not on
        // the nodes' float output.
        Set limited = ToFloat(pcm);
        auto s = Pointers(limited);
        stream->Process(s.data(), (int)frames);
        ToPcm(limited, pcm);
        for (unsigned n = 0; n < frames; ++n) {
            // Each block appends two samples per frame; for example, 240 frames give 480.
            speaker->push_back(pcm[n * channels]);
            speaker->push_back(pcm[n * channels + 1]);
        }
    }
};

EffectChain::EffectChain(const EffectSettings& settings, unsigned channels, unsigned rate, unsigned blockFrames)
    : m_Objects(std::make_unique<Objects>(settings, channels, rate, blockFrames)) {}

// The destructor is defined here, where Objects is a complete type, as std::unique_ptr needs for
// its deleter.
EffectChain::~EffectChain() = default;

std::vector<int16_t> EffectChain::Run(const std::vector<int16_t>& input) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);  // as the data path runs
    Objects& o = *m_Objects;
    std::vector<int16_t> speaker;
    const size_t blockSamples = (size_t)o.frames * o.channels;
    // With 240 frames of 8 channels a block is 1920 samples, so an input of 5000 samples runs 2
    // blocks and the last 1160 are left out.
    for (size_t at = 0; at + blockSamples <= input.size(); at += blockSamples) {
        // Block converts in place, so each block is copied out of the const input.
        std::vector<int16_t> pcm(input.begin() + at, input.begin() + at + blockSamples);
        o.Block(pcm.data(), &speaker);
    }
    return speaker;
}

}  // namespace e2etest
