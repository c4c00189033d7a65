// The extensible format of a WAV file the host's writer is given in the
// tests: 48 kHz, channels of bits-wide containers holding validBits.
#pragma once

#include "portcls/portcls_guids.h"
#include "stream/wave/wave_guids.h"

namespace e2etest {

inline WAVEFORMATEXTENSIBLE WavShape(USHORT channels, USHORT bits, USHORT validBits, bool isFloat, ULONG mask) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nBlockAlign = (WORD)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = 48000u * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = validBits;
    f.dwChannelMask = mask;
    SetWaveSubFormat(&f, isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM);
    return f;
}

}  // namespace e2etest
