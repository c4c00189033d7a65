// DSP blocks per 512-frame block. Every case reports "rt_factor": seconds
// of audio processed per second of wall time (the inverse of the time per
// block over the block's duration: 10.67 ms at 48 kHz, 5.33 ms at 96 kHz,
// 2.67 ms at 192 kHz). Peers run on the same buffers for the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/interleave_src.h"
#include "dsp/limiter.h"
#include "dsp/mix_channels.h"
#include "dsp/rate_converters.h"
#include "dsp/surround_virtualizer.h"
#include "sim/executor.h"
#include "tests/primitives/support/mxcsr.h"
#ifdef DSP_BENCH_SAMPLERATE
#include <samplerate.h>
#endif

namespace {

// Frames per timed block in every case; also the unit rt_factor is computed over.
constexpr int kBlock = 512;

// The counter totals audio seconds processed; kIsRate divides it by elapsed seconds. Example: 512
// frames at 48000 Hz is 10.67 ms, so a block taking 0.1 ms reports about 106.7.
void RealTime(benchmark::State& state, double frames, double rate) {
    state.counters["rt_factor"] =
        benchmark::Counter(frames / rate * (double)state.iterations(), benchmark::Counter::kIsRate);
}

// Channels of uniform samples in [-amp, amp]; a given seed always yields the same data, so sets
// built with equal seeds start identical. ptrs holds each channel's base, taken once after that
// channel is filled.
struct Set {
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    Set(int channels, int frames, unsigned seed, float amp) : data((size_t)channels, std::vector<float>((size_t)frames)) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-amp, amp);
        for (auto& ch : data) {
            for (float& v : ch) v = u(rng);
            ptrs.push_back(ch.data());
        }
    }
};

// ---- Surround virtualizer ----------------------------------------------------

// Arguments: rate, mode, tail. With tail set, the network rings out after
// a loud block on silent input, where decaying state could stall on
// subnormal numbers (the data path flushes them to zero).
void BM_Virtualizer(benchmark::State& state) {
    // Runs the case under the data path's MXCSR setting.
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    const int rate = (int)state.range(0), mode = (int)state.range(1);
    const bool tail = state.range(2) != 0;
    CSurroundVirtualizer* v = new (NonPagedPoolNx, MakePoolTag("DoHP")) CSurroundVirtualizer();
    v->Init();
    v->SetFormat(rate, mode);
    Set loud(8, kBlock, 4, 0.9f);
    // With tail, amp 0 makes every input sample zero.
    Set in(8, kBlock, 5, tail ? 0.0f : 0.5f);
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    // One untimed loud block fills the network's state, so the timed silent blocks measure its
    // decay rather than a cold start.
    v->Process(loud.ptrs.data(), out, kBlock);
    for (auto _ : state) {
        v->Process(in.ptrs.data(), out, kBlock);
        benchmark::DoNotOptimize(left[0]);
    }
    // The case's own rate sets the block duration, e.g. 11.61 ms at 44100 Hz.
    RealTime(state, kBlock, (double)rate);
    delete v;
}
BENCHMARK(BM_Virtualizer)
    ->ArgNames({"rate", "mode", "tail"})
    ->Args({44100, 5, 0})
    ->Args({44100, 7, 0})
    ->Args({48000, 5, 0})
    ->Args({48000, 7, 0})
    ->Args({96000, 5, 0})
    ->Args({96000, 7, 0})
    ->Args({48000, 7, 1});

// ---- MixChannels ----------------------------------------------------------------

void BM_MixChannels(benchmark::State& state) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    const ULONG nIn = (ULONG)state.range(0);
    const BOOLEAN plain = (BOOLEAN)state.range(1);
    Set set(8, kBlock, 1, 0.5f);
    // Same seed as set, so source holds set's initial contents for the per-iteration refresh.
    Set source(8, kBlock, 1, 0.5f);
    for (auto _ : state) {
        // The fold writes channels 0 and 1 from the others; refresh them so
        // every block folds the same values.
        std::memcpy(set.ptrs[0], source.ptrs[0], kBlock * sizeof(float));
        std::memcpy(set.ptrs[1], source.ptrs[1], kBlock * sizeof(float));
        // Folds nIn input channels into 2 outputs in place over channels 0 and 1; plain is passed
        // through unchanged.
        MixChannels(set.ptrs.data(), nIn, 2, kBlock, plain);
        benchmark::DoNotOptimize(set.ptrs[0][0]);
    }
    // A fixed 96 kHz duration (5.33 ms per block) serves every row, so rows and both peers compare
    // directly.
    RealTime(state, kBlock, 96000.0);
}
BENCHMARK(BM_MixChannels)->ArgNames({"in", "plain"})->Args({8, 1})->Args({8, 0})->Args({6, 1})->Args({6, 0});

// Peer: the weighted 8 -> 2 formulas as one plain loop.
void BM_MixChannelsPlainLoopPeer(benchmark::State& state) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    Set set(8, kBlock, 1, 0.5f);
    Set source(8, kBlock, 1, 0.5f);
    // Coefficients of the formulas below, kept local so the loop sees constants.
    const float h = 0.707f, b2 = 0.4355f, c2 = 0.245f;
    for (auto _ : state) {
        std::memcpy(set.ptrs[0], source.ptrs[0], kBlock * sizeof(float));
        std::memcpy(set.ptrs[1], source.ptrs[1], kBlock * sizeof(float));
        float** x = set.ptrs.data();
        for (int t = 0; t < kBlock; ++t) {
            float centre = h * (x[2][t] + x[3][t]);
            // The parentheses fix the order of the float additions in each output.
            float l = ((centre - b2 * (x[4][t] + x[6][t])) - c2 * (x[5][t] + x[7][t])) + x[0][t];
            float r = ((centre + c2 * (x[4][t] + x[6][t])) + b2 * (x[5][t] + x[7][t])) + x[1][t];
            x[0][t] = l;
            x[1][t] = r;
        }
        benchmark::DoNotOptimize(set.ptrs[0][0]);
    }
    RealTime(state, kBlock, 96000.0);
}
BENCHMARK(BM_MixChannelsPlainLoopPeer);

// Peer: a memcpy of the bytes an 8 -> 2 fold reads.
void BM_MixChannelsMemcpyPeer(benchmark::State& state) {
    Set set(8, kBlock, 1, 0.5f);
    std::vector<float> out(8 * kBlock);
    for (auto _ : state) {
        // Eight channels of 512 floats: 16384 bytes per iteration.
        for (int c = 0; c < 8; ++c) std::memcpy(out.data() + c * kBlock, set.ptrs[(size_t)c], kBlock * sizeof(float));
        benchmark::DoNotOptimize(out[0]);
    }
    RealTime(state, kBlock, 96000.0);
}
BENCHMARK(BM_MixChannelsMemcpyPeer);

// ---- limiter -----------------------------------------------------------------------

struct LimiterRig {
    CLimiter* limiter;
    explicit LimiterRig(int channels) {
        // Setup order: buffers, then mode, gains and format; the destructor frees the buffers
        // before deleting.
        limiter = new (NonPagedPoolNx, MakePoolTag("USBS")) CLimiter();
        limiter->AllocateBuffers();
        limiter->SetMode(0);
        limiter->SetMakeupGain(1.0f);
        limiter->SetThreshold(1.0f);
        // Only channels and rate are set; every other format field stays zero.
        WAVEFORMATEXTENSIBLE f;
        std::memset(&f, 0, sizeof(f));
        f.Format.nChannels = (USHORT)channels;
        f.Format.nSamplesPerSec = 48000;
        limiter->SetFormat(&f);
    }
    ~LimiterRig() {
        limiter->FreeBuffers();
        delete limiter;
    }
};

// Arguments: channels, frames per call, attack-heavy (a loud burst in
// every other block, so the gain ramps down and back all the time).
void BM_Limiter(benchmark::State& state) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    const int channels = (int)state.range(0), call = (int)state.range(1);
    const bool attack = state.range(2) != 0;
    LimiterRig rig(channels);
    Set set(channels, kBlock, 2, 0.3f);
    if (attack)
        for (auto& ch : set.data)
            for (int t = 0; t < kBlock; t += 256) ch[(size_t)t] = 3.0f;
    // Unprocessed copy of the input; each iteration restores it, so every block limits the same
    // samples.
    std::vector<std::vector<float>> source = set.data;
    std::vector<float*> ptrs((size_t)channels);
    for (auto _ : state) {
        // The restore copy is excluded from the timing.
        state.PauseTiming();
        for (int c = 0; c < channels; ++c) set.data[(size_t)c] = source[(size_t)c];
        state.ResumeTiming();
        // Splits the block into calls of `call` frames: with 48 that is ten calls of 48 and one of
        // 32 (10 × 48 + 32 = 512).
        for (int done = 0; done < kBlock; done += call) {
            // Each channel's pointer advances by the frames already processed.
            for (int c = 0; c < channels; ++c) ptrs[(size_t)c] = set.ptrs[(size_t)c] + done;
            rig.limiter->Process(ptrs.data(), std::min(call, kBlock - done));
        }
        benchmark::DoNotOptimize(set.ptrs[0][0]);
    }
    // 48 kHz matches the rate given to SetFormat.
    RealTime(state, kBlock, 48000.0);
}
BENCHMARK(BM_Limiter)
    ->ArgNames({"ch", "call", "attack"})
    ->Args({2, 512, 0})
    ->Args({2, 48, 0})
    ->Args({2, 512, 1})
    ->Args({8, 512, 0})
    ->Args({8, 48, 0})
    ->Args({8, 512, 1});

// Peer: a plain per-sample ramped gain over the same channels.
void BM_LimiterRampedGainPeer(benchmark::State& state) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    const int channels = (int)state.range(0);
    Set set(channels, kBlock, 2, 0.3f);
    float gain = 1.0f;
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c) {
            // gain is never updated, so every channel and iteration ramps from 1.0 by -0.5/512 per
            // sample, reaching about 0.501 on the last frame.
            float g = gain, step = (0.5f - g) / (float)kBlock;
            float* x = set.ptrs[(size_t)c];
            for (int t = 0; t < kBlock; ++t) {
                x[t] *= g;
                g += step;
            }
        }
        benchmark::DoNotOptimize(set.ptrs[0][0]);
    }
    RealTime(state, kBlock, 48000.0);
}
BENCHMARK(BM_LimiterRampedGainPeer)->ArgNames({"ch"})->Arg(2)->Arg(8);

// ---- rate converters ----------------------------------------------------------------

// Arguments: converter (2, 4, or 441 for 44.1 <-> 48 kHz), up.
void BM_Converter(benchmark::State& state) {
    sptest::MxcsrScope mxcsr(sptest::kMxcsrDataPath);
    const int kind = (int)state.range(0);
    const bool up = state.range(1) != 0;
    CSampleRateConverter* c = nullptr;
    // Any kind other than 2 or 4, 441 included, builds the 44.1 <-> 48 kHz converter.
    if (kind == 2) c = new (NonPagedPoolNx, DSP_FORMAT_LAYER_TAG) CSrcRatio2();
    else if (kind == 4) c = new (NonPagedPoolNx, DSP_FORMAT_LAYER_TAG) CSrcRatio4();
    else c = new (NonPagedPoolNx, DSP_FORMAT_LAYER_TAG) CSrc44k48k();
    c->Init();
    // Direction is set before Reset, so the reset starts from the chosen direction.
    c->m_bUp = up ? TRUE : FALSE;
    c->Reset();
    Set set(1, kBlock, 3, 0.9f);
    for (auto _ : state) {
        int count = kBlock;
        // count passes in the input frames of channel 0.
        c->Process(0, set.ptrs[0], &count);
        // Resets channel 0's output position so every iteration writes from the start of the
        // output.
        c->m_nOutPos[0] = 0;
        benchmark::DoNotOptimize(c->m_pChannelOut[0][0]);
    }
    // The block's duration at its input rate.
    double rate = kind == 441 ? (up ? 44100.0 : 48000.0) : (up ? 48000.0 : 48000.0 * kind);
    RealTime(state, kBlock, rate);
    // Deletes through the type the object was created as.
    if (kind == 2) delete static_cast<CSrcRatio2*>(c);
    else if (kind == 4) delete static_cast<CSrcRatio4*>(c);
    else delete static_cast<CSrc44k48k*>(c);
}
BENCHMARK(BM_Converter)
    ->ArgNames({"kind", "up"})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({441, 1})
    ->Args({441, 0});

#ifdef DSP_BENCH_SAMPLERATE
// Context: libsamplerate's fastest sinc converter on the same block.
void BM_ConverterSamplerateContext(benchmark::State& state) {
    // Output rate over input rate, e.g. 96000 / 48000 = 2.
    const double ratio = (double)state.range(0) / (double)state.range(1);
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, 1, &error);
    Set set(1, kBlock, 3, 0.9f);
    // Room for the block at the ratio plus 16 frames: 2064 frames for 192000 / 48000.
    std::vector<float> out((size_t)(kBlock * ratio) + 16);
    for (auto _ : state) {
        SRC_DATA d;
        std::memset(&d, 0, sizeof(d));
        d.data_in = set.ptrs[0];
        d.input_frames = kBlock;
        d.data_out = out.data();
        d.output_frames = (long)out.size();
        d.src_ratio = ratio;
        src_process(src, &d);
        benchmark::DoNotOptimize(out[0]);
    }
    src_delete(src);
    // range(1) is the input rate, which fixes the block's duration.
    RealTime(state, kBlock, (double)state.range(1));
}
BENCHMARK(BM_ConverterSamplerateContext)
    ->ArgNames({"out", "in"})
    ->Args({96000, 48000})
    ->Args({48000, 96000})
    ->Args({192000, 48000})
    ->Args({48000, 192000})
    ->Args({48000, 44100})
    ->Args({44100, 48000});
#endif

// ---- format layer -------------------------------------------------------------------

// SetFormat + ResetAll, the work done under the wave stream's spin lock
// on every format change (duration ratio against one 48 kHz block).
void BM_FormatLayerSetFormat(benchmark::State& state) {
    CDspInterleaveSrc* layer = new (NonPagedPoolNx, MakePoolTag("CCST")) CDspInterleaveSrc();
    layer->Init();
    WAVEFORMATEXTENSIBLE in, out;
    std::memset(&in, 0, sizeof(in));
    // PCM, stereo, 24-bit at 176400 Hz in; out differs only in its 48000 Hz rate, so SetFormat has
    // a rate change to configure.
    in.Format.wFormatTag = 1;
    in.Format.nChannels = 2;
    in.Format.nSamplesPerSec = 176400;
    in.Format.wBitsPerSample = 24;
    out = in;
    out.Format.nSamplesPerSec = 48000;
    for (auto _ : state) {
        // Resetting first makes every SetFormat start from the same state.
        layer->ResetAll();
        benchmark::DoNotOptimize(layer->SetFormat(&in, &out));
    }
    // Reported against one 48 kHz block, 10.67 ms.
    RealTime(state, kBlock, 48000.0);
    // Cleanup runs before delete, after the last SetFormat.
    layer->Cleanup();
    delete layer;
}
BENCHMARK(BM_FormatLayerSetFormat);

}  // namespace

int main(int argc, char** argv) {
    // One simulated kernel, configured from the environment, spans every benchmark.
    sim::KernelScope scope(sim::ExecutorOptions::FromEnvironment());
    benchmark::Initialize(&argc, argv);
    // Unrecognised arguments end the run with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sim::ScopeReport report = scope.Finish();
    // Problems the scope found fail the run with 1 even when every benchmark completed.
    if (!report.Clean()) {
        std::fprintf(stderr, "%s", report.problems.c_str());
        return 1;
    }
    return 0;
}
