// Effect nodes: creation, values, formats and destruction.
#include <cstring>

#include "common/zvk/zvkheadphone.h"
#include "dsp/effect_nodes.h"
#include "dsp/limiter.h"
#include "dsp/surround_virtualizer.h"
#include "interfaces/settings.h"
#include "nt/pool.h"
#include "portcls/portcls_guids.h"
#include "topology/mutex_hold.h"
#include "topology/node_settings.h"

namespace {

// Bytes of one channel buffer of a set: 512 floats, 2048 bytes.
constexpr ULONG kSetBufferBytes = EFFECT_SET_FRAMES * sizeof(float);

// The 8-pointer array (zeroed) if missing, then each missing buffer; false
// at the first allocation failure (what was made stays for FreeSet).
bool AllocateSet(float*** set) {
    if (*set == NULL) {
        *set = static_cast<float**>(
            ExAllocatePoolWithTag(NonPagedPoolNx, EFFECT_SET_CHANNELS * sizeof(float*), EFFECT_SET_TAG));
        if (*set == NULL) {
            return false;
        }
        // The array is zeroed before any buffer is made, so NULL marks a missing buffer both for
        // the loop below on a later call and for FreeSet.
        memset(*set, 0, EFFECT_SET_CHANNELS * sizeof(float*));
    }
    // Buffers already present are skipped, so calling AllocateSet again after a failure only fills
    // the gaps.
    for (ULONG c = 0; c < EFFECT_SET_CHANNELS; ++c) {
        if ((*set)[c] == NULL) {
            (*set)[c] = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, kSetBufferBytes, EFFECT_SET_TAG));
            if ((*set)[c] == NULL) {
                return false;
            }
        }
    }
    return true;
}

// Frees each non-null buffer, then the array, and nulls the caller's pointer. A set left part-made
// by AllocateSet is released whole, and a second call does nothing.
void FreeSet(float*** set) {
    if (*set == NULL) {
        return;
    }
    for (ULONG c = 0; c < EFFECT_SET_CHANNELS; ++c) {
        if ((*set)[c] != NULL) {
            ExFreePoolWithTag((*set)[c], EFFECT_SET_TAG);
        }
    }
    ExFreePoolWithTag(*set, EFFECT_SET_TAG);
    *set = NULL;
}

// A limiter in mode 0 with threshold 1.0 and the makeup gain; NULL when the
// object or its buffers cannot be allocated (nothing is kept then).
CLimiter* MakeLimiter(float makeupGain) {
    // The pool-tagged new is checked for NULL rather than relied on to throw.
    CLimiter* limiter = new (NonPagedPoolNx, EFFECT_ENGINE_TAG) CLimiter();
    if (limiter == NULL) {
        return NULL;
    }
    // AllocateBuffers returns 0 on failure; FreeBuffers then releases whatever part it did make
    // before the object itself is deleted.
    if (limiter->AllocateBuffers() == 0) {
        limiter->FreeBuffers();
        delete limiter;
        return NULL;
    }
    // The wet limiters get 2.8183 (surround) or 2.0 (headphone) as makeup gain, and every dry
    // limiter gets 1.0.
    limiter->SetMode(0);
    limiter->SetMakeupGain(makeupGain);
    limiter->SetThreshold(1.0f);
    return limiter;
}

// Either limiter may be NULL after an Init that ran out of memory, so each is checked on its own.
void ResetLimiters(CLimiter* wet, CLimiter* dry) {
    if (wet != NULL) {
        wet->ResetAll();
    }
    if (dry != NULL) {
        dry->ResetAll();
    }
}

// The buffers go before the object, and the pointer is nulled so a repeated call does nothing.
void FreeLimiter(CLimiter** limiter) {
    if (*limiter != NULL) {
        (*limiter)->FreeBuffers();
        delete *limiter;
        *limiter = NULL;
    }
}

}  // namespace

// ---- CSurroundEffect ----

CSurroundEffect::CSurroundEffect(PUNKNOWN outer, ULONG id)
    : CVendorSwitchNode(outer, id),
      m_pVirtualizer(NULL),
      m_ppDryChannels(NULL),
      m_ppWetChannels(NULL),
      m_pWetLimiter(NULL),
      m_pDryLimiter(NULL),
      m_bEffectFollows(FALSE) {}

// Each helper and delete accept NULL, so a node whose Init stopped part-way is torn down the same
// way as a complete one.
CSurroundEffect::~CSurroundEffect() {
    FreeSet(&m_ppDryChannels);
    FreeSet(&m_ppWetChannels);
    FreeLimiter(&m_pWetLimiter);
    FreeLimiter(&m_pDryLimiter);
    delete m_pVirtualizer;
}

NTSTATUS CSurroundEffect::Init(IUnknown* entity, ULONG controlSelector, PDEVICE_OBJECT settingsDevice) {
    m_NameGuid = EFFECT_GUID_SURROUND;
    const NTSTATUS status = CVendorSwitchNode::Init(entity, controlSelector, settingsDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The wet set is only attempted once the dry set is complete. On any allocation failure the
    // binding's success status is still returned; Processes then reports FALSE and blocks pass
    // through.
    if (!AllocateSet(&m_ppDryChannels) || !AllocateSet(&m_ppWetChannels)) {
        return status;
    }
    m_pVirtualizer = new (NonPagedPoolNx, EFFECT_SET_TAG) CSurroundVirtualizer();
    if (m_pVirtualizer == NULL) {
        return status;
    }
    // The limiters are made only after the virtualizer exists. The dry limiter is made only after
    // the wet one, so when the wet one fails both stay NULL.
    m_pVirtualizer->Init();
    m_pWetLimiter = MakeLimiter(LIMITER_MAKEUP_SURROUND);
    if (m_pWetLimiter != NULL) {
        m_pDryLimiter = MakeLimiter(LIMITER_MAKEUP_UNITY);
    }
    return status;
}

// All five pointers must be non-null; any one missing turns Process into a pass-through.
BOOLEAN CSurroundEffect::Processes() const {
    return m_pVirtualizer != NULL && m_ppDryChannels != NULL && m_ppWetChannels != NULL && m_pWetLimiter != NULL &&
           m_pDryLimiter != NULL;
}

// The format is kept even when the objects are missing. The virtualizer's mode is nChannels - 1:
// stereo gives 1 and 5.1 (6 channels) gives 5. Both limiters get the stream format as it is.
NTSTATUS CSurroundEffect::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
    if (format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(&m_StreamFormat, format, sizeof(m_StreamFormat));
    if (m_pVirtualizer != NULL) {
        m_pVirtualizer->SetFormat((int)m_StreamFormat.Format.nSamplesPerSec,
                                  (int)m_StreamFormat.Format.nChannels - 1);
    }
    if (m_pWetLimiter != NULL) {
        m_pWetLimiter->SetFormat(&m_StreamFormat);
    }
    if (m_pDryLimiter != NULL) {
        m_pDryLimiter->SetFormat(&m_StreamFormat);
    }
    return STATUS_SUCCESS;
}

// Only the limiters are cleared; the virtualizer keeps its state.
NTSTATUS CSurroundEffect::Reset() {
    ResetLimiters(m_pWetLimiter, m_pDryLimiter);
    return STATUS_SUCCESS;
}

// ---- CHeadphoneEffect ----

CHeadphoneEffect::CHeadphoneEffect(PUNKNOWN outer, ULONG id)
    : CVendorSwitchNode(outer, id),
      m_pHeadphone(NULL),
      m_ppDryChannels(NULL),
      m_HeadphoneFormat(),
      m_Values(),
      m_pWetLimiter(NULL),
      m_pDryLimiter(NULL),
      m_LimiterFormat(),
      m_ppWetChannels(NULL),
      m_bEffectFollows(FALSE) {}

CHeadphoneEffect::~CHeadphoneEffect() {
    FreeSet(&m_ppDryChannels);
    FreeSet(&m_ppWetChannels);
    FreeLimiter(&m_pWetLimiter);
    FreeLimiter(&m_pDryLimiter);
    delete m_pHeadphone;
}

// The base name comes from m_Id, and the settings helper adds the index, giving the value's 4-byte
// entry. Callers ignore the returned status.
NTSTATUS CHeadphoneEffect::AccessStoredValue(ULONG op, ULONG index, ULONG* value) {
    WCHAR base[NODE_VALUE_NAME_CCH];
    FormatUnitValueName(base, m_Id);
    return SettingsBinaryValueIndexed(m_DeviceObject, op, value, sizeof(*value), base, (LONG)index);
}

NTSTATUS CHeadphoneEffect::Init(IUnknown* entity, ULONG controlSelector, PDEVICE_OBJECT settingsDevice) {
    // The value count is set before the binding, as is the GUID.
    m_ValueCount = HEADPHONE_VALUE_COUNT;
    m_NameGuid = EFFECT_GUID_HEADPHONE;
    const NTSTATUS status = CVendorSwitchNode::Init(entity, controlSelector, settingsDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!AllocateSet(&m_ppDryChannels) || !AllocateSet(&m_ppWetChannels)) {
        return status;
    }
    m_pWetLimiter = MakeLimiter(LIMITER_MAKEUP_HEADPHONE);
    if (m_pWetLimiter == NULL) {
        return status;
    }
    m_pDryLimiter = MakeLimiter(LIMITER_MAKEUP_UNITY);
    if (m_pDryLimiter == NULL) {
        return status;
    }
    m_pHeadphone = new (NonPagedPoolNx, EFFECT_ENGINE_TAG) CZvkHeadphone();
    if (m_pHeadphone == NULL) {
        return status;
    }
    // A stereo 44100 Hz IEEE-float record configures the wrapper before the first stream's
    // SetFormat replaces it.
    m_HeadphoneFormat = {WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 176400, 4, 16, 0};
    m_pHeadphone->SetFormat(&m_HeadphoneFormat);
    m_pHeadphone->SetEnable(1);
    // Speaker mode 0 makes the headphone set the active one, and ApplyRoom below targets that set.
    m_pHeadphone->SetSpeakerMode(0);
    m_pHeadphone->SetHeadphoneAngle(3);
    m_pHeadphone->SetSpeakerAngle(3);
    m_pHeadphone->SetCTCAngle(0);
    // The wrapper's defaults, the stored values over them, then the room
    // and last the mode, as SetValues applies them: a room change turns the
    // engine's tail on, and the mode then sets it.
    m_Values[HEADPHONE_VALUE_ROOM] = (ULONG)m_pHeadphone->GetHeadphoneRoom();
    m_Values[HEADPHONE_VALUE_MODE] = (ULONG)m_pHeadphone->GetHeadphoneVariant();
    // The read status is not checked. Whatever m_Values then holds, default or stored, is applied
    // below.
    for (ULONG index = 0; index < HEADPHONE_VALUE_COUNT; ++index) {
        AccessStoredValue(SETTINGS_OP_READ, index, &m_Values[index]);
    }
    ApplyRoom(m_Values[HEADPHONE_VALUE_ROOM]);
    ApplyMode(m_Values[HEADPHONE_VALUE_MODE]);
    return status;
}

// Under the node's spin lock, as Process runs the wrapper: the tail a new
// room turns on is set again from the mode in force, which ApplyMode
// changes under the same lock.
VOID CHeadphoneEffect::ApplyRoom(ULONG room) {
    if (m_pHeadphone == NULL) {
        return;
    }
    CInStackLockHold hold(&m_SpinLock);
    const bool speaker = m_pHeadphone->GetSpeakerMode() != 0;
    // When the active set already has this room, nothing changes, not even the tail. Example:
    // speaker mode 0, headphone room 1, room 1 returns here.
    if ((ULONG)(speaker ? m_pHeadphone->GetSpeakerRoom() : m_pHeadphone->GetHeadphoneRoom()) == room) {
        return;
    }
    if (speaker) {
        m_pHeadphone->SetSpeakerRoom((int)room);
    } else {
        m_pHeadphone->SetHeadphoneRoom((int)room);
    }
    // A new room turns the engine's tail on; the mode decides it again.
    m_pHeadphone->SetTailEnable(m_Values[HEADPHONE_VALUE_MODE] != HEADPHONE_MODE_NO_TAIL ? 1 : 0);
}

// Mode to variant: 0 gives variant 0 with the tail, 1 gives variant 1 with the tail, 2 gives
// variant 0 with the tail off. Each set's variant is written only when it differs.
VOID CHeadphoneEffect::ApplyMode(ULONG mode) {
    if (mode > HEADPHONE_MODE_NO_TAIL) {
        return;
    }
    const int variant = mode == HEADPHONE_MODE_NO_TAIL ? 0 : (int)mode;
    CInStackLockHold hold(&m_SpinLock);
    if (m_pHeadphone != NULL) {
        if (m_pHeadphone->GetSpeakerVariant() != variant) {
            m_pHeadphone->SetSpeakerVariant(variant);
        }
        if (m_pHeadphone->GetHeadphoneVariant() != variant) {
            m_pHeadphone->SetHeadphoneVariant(variant);
        }
        m_pHeadphone->SetTailEnable(mode != HEADPHONE_MODE_NO_TAIL ? 1 : 0);
    }
    // The mode is recorded even without a wrapper, and still under the lock, since the hold lives
    // to the end of the scope.
    m_Values[HEADPHONE_VALUE_MODE] = mode;
}

// The index is not checked here; GetValues and SetValues bound it to 0..1 before calling.
ULONG CHeadphoneEffect::LoadValue(ULONG index) {
    CInStackLockHold hold(&m_SpinLock);
    return m_Values[index];
}

VOID CHeadphoneEffect::KeepValue(ULONG index, ULONG value) {
    CInStackLockHold hold(&m_SpinLock);
    m_Values[index] = value;
}

NTSTATUS CHeadphoneEffect::GetValues(ULONG first, ULONG count, ULONG* values) {
    // The subtraction cannot wrap because first <= 2 is tested first. first 2 with count 0 passes
    // and reads nothing, and values may be NULL only when count is 0.
    if (first > HEADPHONE_VALUE_COUNT || count > HEADPHONE_VALUE_COUNT - first || (count != 0 && values == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG k = 0; k < count; ++k) {
        values[k] = LoadValue(first + k);
    }
    return STATUS_SUCCESS;
}

// One request is one step: the unit mutex (which the switch takes as well)
// keeps another request from coming between the values applied, kept and
// stored.
NTSTATUS CHeadphoneEffect::SetValues(ULONG first, ULONG count, const ULONG* values) {
    // Unlike GetValues, count 0 is refused, so first 2 always fails here.
    if (values == NULL || count == 0 || first > HEADPHONE_VALUE_COUNT || count > HEADPHONE_VALUE_COUNT - first) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_Lock);
    bool accepted = false;
    bool applied[HEADPHONE_VALUE_COUNT] = {};
    for (ULONG k = 0; k < count; ++k) {
        const ULONG index = first + k;
        const ULONG value = values[k];
        const ULONG current = LoadValue(index);
        if (index == HEADPHONE_VALUE_ROOM) {
            // ApplyRoom changes only the wrapper; m_Values gets the room in the second loop.
            // Example with current 1: value 1 is applied without a call, value 2 calls ApplyRoom
            // and is applied, value 5 is refused.
            if (value != current && value <= HEADPHONE_ROOM_MAX) {
                ApplyRoom(value);
            }
            applied[index] = value == current || value <= HEADPHONE_ROOM_MAX;
            accepted = accepted || applied[index];
        } else {
            // Every mode is accepted; one above 2 changes nothing.
            if (value != current) {
                // ApplyMode already records a mode of 0..2 in m_Values. Example: {7, 5} from first
                // 0 refuses the room and ignores the mode, yet accepted is true, so STATUS_SUCCESS
                // is returned with nothing kept or stored.
                ApplyMode(value);
            }
            applied[index] = value <= HEADPHONE_MODE_NO_TAIL;
            accepted = true;
        }
    }
    if (!accepted) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only what was applied is kept and stored; registry failures are not
    // the caller's.
    for (ULONG k = 0; k < count; ++k) {
        const ULONG index = first + k;
        // applied is indexed by value index (0 or 1), not by k. The range check above keeps first
        // + k below 2.
        if (applied[index]) {
            KeepValue(index, values[k]);
            // A local copy is passed because the settings call takes a writable pointer.
            ULONG stored = values[k];
            AccessStoredValue(SETTINGS_OP_WRITE, index, &stored);
        }
    }
    return STATUS_SUCCESS;
}

// All five pointers must be non-null, the wrapper in place of the virtualizer.
BOOLEAN CHeadphoneEffect::Processes() const {
    return m_pHeadphone != NULL && m_ppDryChannels != NULL && m_ppWetChannels != NULL && m_pWetLimiter != NULL &&
           m_pDryLimiter != NULL;
}

NTSTATUS CHeadphoneEffect::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
    if (format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(&m_StreamFormat, format, sizeof(m_StreamFormat));
    memcpy(&m_LimiterFormat, format, sizeof(m_LimiterFormat));
    // For a non-float stream the limiter copy becomes 32-bit float. Stereo 16-bit PCM at 48000 Hz
    // gives nBlockAlign 8 and nAvgBytesPerSec 384000. An extensible format keeps its tag and gets
    // the float SubFormat and 32 valid bits.
    WAVEFORMATEX& limiter = m_LimiterFormat.Format;
    const bool extensible = limiter.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // For an extensible format the tag is read from the low 16 bits of SubFormat.Data1.
    const bool isFloat = extensible ? (m_LimiterFormat.SubFormat.Data1 & 0xFFFF) == WAVE_FORMAT_IEEE_FLOAT
                                    : limiter.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (!isFloat) {
        if (!extensible) {
            limiter.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        }
        limiter.nBlockAlign = (WORD)(limiter.nChannels * sizeof(float));
        limiter.wBitsPerSample = 32;
        limiter.nAvgBytesPerSec = limiter.nSamplesPerSec * limiter.nBlockAlign;
        if (extensible) {
            m_LimiterFormat.Samples.wValidBitsPerSample = 32;
            m_LimiterFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        }
    }
    // The record is tagged float whatever the stream's tag, but it copies the stream's bit depth.
    // Six channels of 32 bits at 48000 Hz give nBlockAlign 24 and nAvgBytesPerSec 1152000.
    if (m_pHeadphone != NULL) {
        const WAVEFORMATEX& stream = m_StreamFormat.Format;
        m_HeadphoneFormat.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        m_HeadphoneFormat.nChannels = stream.nChannels;
        m_HeadphoneFormat.nSamplesPerSec = stream.nSamplesPerSec;
        m_HeadphoneFormat.wBitsPerSample = stream.wBitsPerSample;
        m_HeadphoneFormat.nBlockAlign = (WORD)(stream.wBitsPerSample * stream.nChannels / 8);
        m_HeadphoneFormat.nAvgBytesPerSec = stream.nSamplesPerSec * m_HeadphoneFormat.nBlockAlign;
        m_HeadphoneFormat.cbSize = 0;
        m_pHeadphone->SetFormat(&m_HeadphoneFormat);
    }
    if (m_pWetLimiter != NULL) {
        m_pWetLimiter->SetFormat(&m_LimiterFormat);
    }
    if (m_pDryLimiter != NULL) {
        m_pDryLimiter->SetFormat(&m_LimiterFormat);
    }
    return STATUS_SUCCESS;
}

// As in the surround node, only the limiters are cleared.
NTSTATUS CHeadphoneEffect::Reset() {
    ResetLimiters(m_pWetLimiter, m_pDryLimiter);
    return STATUS_SUCCESS;
}
