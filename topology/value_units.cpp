// Boolean, level, selector, clock and effect units (values in memory).
#include "topology/value_units.h"

#include <cstring>

#include "interfaces/audio_hal.h"
#include "nt/pool.h"

namespace {
// Pool tag of the per-channel bytes of boolean units; InitValues allocates them from non-paged
// pool because they are read and written under a spin lock.
constexpr ULONG kBoolValueTag = MakePoolTag("MTag");
// Pool tag of level arrays; CLevelUnit allocates them from paged pool and frees them with this
// same tag.
constexpr ULONG kLevelTag = MakePoolTag("VTag");
// Pool tag of a mux unit's listener list.
constexpr ULONG kListenerListTag = MakePoolTag("SelT");
// Pool tag of a clock unit's copy of its sample-rate list.
constexpr ULONG kClockTag = MakePoolTag("cloc");
}  // namespace

// The stream, speaker, HDMI and line profiles report the unit's own channel count; every other
// profile caps it at two. For example, a 6-channel unit reports 6 under ENDPOINT_SPK and 2 under
// any other profile, while a 1-channel unit reports 1 under every profile.
ULONG ProfileChannelCount(ULONG profile, ULONG channelCount) {
    switch (profile) {
    case ENDPOINT_STREAM:
    case ENDPOINT_SPK:
    case ENDPOINT_HDMI:
    case ENDPOINT_LINE:
        return channelCount;
    default:
        return channelCount < 2 ? channelCount : 2;
    }
}

// ---- CBoolUnit ----

CBoolUnit::CBoolUnit(PUNKNOWN outer, ULONG id, ULONG kind)
    : CUacUnitBase(outer, id, kind), m_ChannelCount(0), m_Values(NULL), m_ValueLock(0), m_Profile(ENDPOINT_STREAM) {
    // The spin lock guards only the value bytes. The channel bound checks in GetValue and SetValue
    // read m_ChannelCount without it.
    KeInitializeSpinLock(&m_ValueLock);
}

CBoolUnit::~CBoolUnit() {
    if (m_Values) {
        ExFreePool(m_Values);
    }
}

// The base class answers first, and its status is returned unchanged when it succeeds or when out
// is NULL. Only after that are this unit's own interfaces tried. Any other iid gives
// STATUS_INVALID_PARAMETER.
NTSTATUS CBoolUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IBoolUnit)) {
        return ReturnInterface(static_cast<IBoolUnit*>(this), out);
    }
    if (IsEqualGUID(iid, IID_IUnitProfile)) {
        return ReturnInterface(static_cast<IUnitProfile*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

// m_ChannelCount stays 0 until Init succeeds, so before that every channel is rejected here and
// the NULL value array is never read.
NTSTATUS CBoolUnit::GetValue(ULONG channel, BYTE* value) {
    if (channel >= m_ChannelCount || value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = ReadValue(channel);
    return STATUS_SUCCESS;
}

NTSTATUS CBoolUnit::SetValue(ULONG channel, BYTE value) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteValue(channel, value);
    return STATUS_SUCCESS;
}

// No bound check is made here: every caller checks the channel against m_ChannelCount first.
BYTE CBoolUnit::ReadValue(ULONG channel) {
    KIRQL irql;
    KeAcquireSpinLock(&m_ValueLock, &irql);
    const BYTE value = m_Values[channel];
    KeReleaseSpinLock(&m_ValueLock, irql);
    return value;
}

void CBoolUnit::WriteValue(ULONG channel, BYTE value) {
    KIRQL irql;
    KeAcquireSpinLock(&m_ValueLock, &irql);
    m_Values[channel] = value;
    KeReleaseSpinLock(&m_ValueLock, irql);
}

// Checks the count and the array before reading, so a unit that has no channels or was never
// initialised reports not muted instead of touching channel 0.
bool CBoolUnit::FirstChannelMuted() { return m_ChannelCount != 0 && m_Values != NULL && ReadValue(0) != 0; }

// Only the reported count passes through the profile. GetValue and SetValue still accept every
// channel below m_ChannelCount: for example, a 6-channel unit under a capped profile reports 2 yet
// still accepts channel 5.
NTSTATUS CBoolUnit::GetChannelCount(ULONG* count) {
    if (count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = ProfileChannelCount(m_Profile.Get(), m_ChannelCount);
    return STATUS_SUCCESS;
}

NTSTATUS CBoolUnit::Init(ULONG sourceId, ULONG channelCount) {
    return InitValues(sourceId, channelCount, kBoolValueTag);
}

// Allocates the zeroed value bytes and sets the single source; a failure
// leaves no value array behind (a previous one is kept).
NTSTATUS CBoolUnit::InitValues(ULONG sourceId, ULONG channelCount, ULONG tag) {
    // A channelCount of 0 allocates nothing and ends with a NULL array and a count of 0.
    BYTE* values = NULL;
    if (channelCount != 0) {
        values = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPoolNx, channelCount, tag));
        if (values == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(values, 0, channelCount);
    }
    // The sources are set before the swap, so a failure frees only the new array and leaves the
    // old array and count in step.
    NTSTATUS status = SetSourceIds(1, &sourceId);
    if (!NT_SUCCESS(status)) {
        if (values) {
            ExFreePool(values);
        }
        return status;
    }
    // The old array is freed only once the new one and the source are in place.
    if (m_Values) {
        ExFreePool(m_Values);
    }
    m_Values = values;
    m_ChannelCount = channelCount;
    return STATUS_SUCCESS;
}

// Only the profile is stored; it changes what GetChannelCount reports, not the stored values.
// callbackObject is not used.
NTSTATUS CBoolUnit::SelectProfile(ULONG profile, PVOID callbackObject) {
    UNREFERENCED_PARAMETER(callbackObject);
    m_Profile.Set(profile);
    return STATUS_SUCCESS;
}

// ---- CLevelUnit ----

CLevelUnit::CLevelUnit(PUNKNOWN outer, ULONG id, ULONG kind)
    : CUacUnitBase(outer, id, kind),
      m_ChannelCount(0),
      m_Levels(NULL),
      m_Maximum(0),
      m_Minimum(0),
      m_Step(0),
      m_Profile(ENDPOINT_STREAM) {}

CLevelUnit::~CLevelUnit() {
    if (m_Levels) {
        ExFreePoolWithTag(m_Levels, kLevelTag);
    }
}

NTSTATUS CLevelUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_ILevelUnit)) {
        return ReturnInterface(static_cast<ILevelUnit*>(this), out);
    }
    if (IsEqualGUID(iid, IID_IUnitProfile)) {
        return ReturnInterface(static_cast<IUnitProfile*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

// The channel is checked here against the stored count, not the profile-capped count.
NTSTATUS CLevelUnit::GetValue(ULONG channel, LONG* level) {
    if (channel >= m_ChannelCount || level == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *level = ReadCachedLevel(m_Levels, channel);
    return STATUS_SUCCESS;
}

NTSTATUS CLevelUnit::SetValue(ULONG channel, LONG level) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    WriteCachedLevel(m_Levels, channel, level);
    return STATUS_SUCCESS;
}

// Returns the values stored by Init as given. Before Init all three are 0.
NTSTATUS CLevelUnit::GetRange(LONG* maximum, LONG* minimum, LONG* step) {
    if (maximum == NULL || minimum == NULL || step == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *maximum = m_Maximum;
    *minimum = m_Minimum;
    *step = m_Step;
    return STATUS_SUCCESS;
}

NTSTATUS CLevelUnit::GetChannelCount(ULONG* count) {
    if (count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = ProfileChannelCount(m_Profile.Get(), m_ChannelCount);
    return STATUS_SUCCESS;
}

// The range is stored unchecked (a minimum above the maximum or a zero step
// included); the bound nodes interpret it.
NTSTATUS CLevelUnit::Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum,
                          LONG step) {
    LONG* levels = NULL;
    if (channelCount != 0) {
        // The byte count is computed as SIZE_T before allocating; for example, 2 channels give 8
        // bytes, zeroed below so every level starts at 0.
        SIZE_T bytes = (SIZE_T)channelCount * sizeof(LONG);
        levels = static_cast<LONG*>(ExAllocatePoolWithTag(PagedPool, bytes, kLevelTag));
        if (levels == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(levels, 0, bytes);
    }
    // This follows the same order as CBoolUnit::InitValues: allocate, then set the single source,
    // then swap, so a failure keeps the previous levels, count and range.
    NTSTATUS status = SetSourceIds(1, &sourceId);
    if (!NT_SUCCESS(status)) {
        if (levels) {
            ExFreePoolWithTag(levels, kLevelTag);
        }
        return status;
    }
    if (m_Levels) {
        ExFreePoolWithTag(m_Levels, kLevelTag);
    }
    m_Levels = levels;
    m_ChannelCount = channelCount;
    m_Maximum = maximum;
    m_Minimum = minimum;
    m_Step = step;
    return STATUS_SUCCESS;
}

NTSTATUS CLevelUnit::SelectProfile(ULONG profile, PVOID callbackObject) {
    UNREFERENCED_PARAMETER(callbackObject);
    m_Profile.Set(profile);
    return STATUS_SUCCESS;
}

// ---- CMuxUnit ----

CMuxUnit::CMuxUnit(PUNKNOWN outer, ULONG id)
    : CUacUnitBase(outer, id, UNIT_KIND_MUX), m_CurrentInput(1), m_Listeners(NULL) {}

// Drains the list and drops the reference that AddListener took on each listener, then frees the
// list itself.
CMuxUnit::~CMuxUnit() {
    if (m_Listeners) {
        PVOID data = NULL;
        while (m_Listeners->RemoveHead(&data)) {
            static_cast<IMuxListener*>(data)->Release();
        }
        delete m_Listeners;
        m_Listeners = NULL;
    }
}

NTSTATUS CMuxUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IMuxUnit)) {
        return ReturnInterface(static_cast<IMuxUnit*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

// The input is 1-based. It starts at 1 even before any sources are set.
NTSTATUS CMuxUnit::GetValue(ULONG* input) {
    if (input == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *input = m_CurrentInput.Get();
    return STATUS_SUCCESS;
}

// The number of selectable inputs is the number of sources.
NTSTATUS CMuxUnit::GetInputCount(ULONG* count) {
    if (count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_SourceCount;
    return STATUS_SUCCESS;
}

// Listeners hear of every selection, also of the input already selected;
// a failing listener ends its pass but never the selection.
NTSTATUS CMuxUnit::SetValue(ULONG input) {
    // Inputs are 1-based: with 3 sources, 1, 2 and 3 are accepted and both 0 and 4 are refused.
    if (input == 0 || input > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID data = NULL;
    // The first pass tells each listener the new input and the one still current, before it is
    // stored.
    POSITION pos = m_Listeners ? m_Listeners->GetHeadPosition() : NULL;
    while (m_Listeners && m_Listeners->GetNext(pos, &data)) {
        if (!NT_SUCCESS(static_cast<IMuxListener*>(data)->OnSelectionChanging(input, m_CurrentInput.Get()))) {
            break;
        }
    }
    // The new input is stored whatever the first pass returned.
    m_CurrentInput.Set(input);
    // The second pass runs after the store, so listeners that read the mux now see the new input.
    pos = m_Listeners ? m_Listeners->GetHeadPosition() : NULL;
    while (m_Listeners && m_Listeners->GetNext(pos, &data)) {
        if (!NT_SUCCESS(static_cast<IMuxListener*>(data)->OnSelectionChanged(input))) {
            break;
        }
    }
    // Listener failures never reach the caller: any input in range succeeds.
    return STATUS_SUCCESS;
}

// The list exists only after SetSourceIds, so a listener added before that is refused with
// STATUS_INVALID_PARAMETER.
NTSTATUS CMuxUnit::AddListener(IMuxListener* listener) {
    if (listener == NULL || m_Listeners == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken before insertion and dropped again if AddTail fails, so the list
    // holds exactly one reference per listener it keeps.
    listener->AddRef();
    if (m_Listeners->AddTail(listener) == NULL) {
        listener->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The listener list is created by the first call and kept afterwards, so a
// second SetSourceIds neither leaks a list nor drops the listeners.
NTSTATUS CMuxUnit::SetSourceIds(ULONG count, const ULONG* ids) {
    if (m_Listeners == NULL) {
        m_Listeners = new (NonPagedPoolNx, kListenerListTag) CList();
        // If the list cannot be allocated the call fails with STATUS_UNSUCCESSFUL, and the sources
        // are left unchanged.
        if (m_Listeners == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return CUacUnitBase::SetSourceIds(count, ids);
}

// ---- CClockUnit ----

CClockUnit::CClockUnit(PUNKNOWN outer, ULONG id)
    : CUacUnitBase(outer, id, UNIT_KIND_CLOCK), m_RateCount(0), m_Rates(NULL), m_CurrentRate(0) {}

CClockUnit::~CClockUnit() {
    if (m_Rates) {
        ExFreePoolWithTag(m_Rates, kClockTag);
    }
}

NTSTATUS CClockUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IClockSource)) {
        return ReturnInterface(static_cast<IClockSource*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

// *count is the room in rates on input. Unlike GetSourceIds, too little room fails rather than
// copying part: with 4 rates and *count 2 the call returns STATUS_INVALID_PARAMETER. A NULL rates
// is refused even when the clock has no rates.
NTSTATUS CClockUnit::GetSampleRates(ULONG* count, ULONG* rates) {
    if (count == NULL || rates == NULL || m_RateCount > *count) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_RateCount;
    if (m_RateCount != 0) {
        memcpy(rates, m_Rates, m_RateCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CClockUnit::GetSampleRateCount(ULONG* count) {
    if (count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_RateCount;
    return STATUS_SUCCESS;
}

// Any rate is stored, including one that is not in the list given to Init.
NTSTATUS CClockUnit::SetSampleRate(ULONG rate) {
    m_CurrentRate.Set(rate);
    return STATUS_SUCCESS;
}

NTSTATUS CClockUnit::GetSampleRate(ULONG* rate) {
    if (rate == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *rate = m_CurrentRate.Get();
    return STATUS_SUCCESS;
}

// Validity is not tracked: every call reports TRUE.
NTSTATUS CClockUnit::GetClockValid(BYTE* valid) {
    if (valid == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *valid = TRUE;
    return STATUS_SUCCESS;
}

// Bad arguments answer STATUS_INSUFFICIENT_RESOURCES, as a short pool does.
NTSTATUS CClockUnit::Init(ULONG count, const ULONG* rates) {
    // rates must be non-NULL even when count is 0. The CLOCK_MAX_RATES limit also bounds the byte
    // count of the copy below.
    if (rates == NULL || count > CLOCK_MAX_RATES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG* copy = NULL;
    if (count != 0) {
        copy = static_cast<ULONG*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(ULONG), kClockTag));
        if (copy == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(copy, rates, count * sizeof(ULONG));
    }
    // A clock has no sources, so the source list is emptied before the rates are swapped.
    SetSourceIds(0, NULL);
    // The old rates are freed only after the copy succeeded, so a failed Init keeps the previous
    // list.
    if (m_Rates) {
        ExFreePoolWithTag(m_Rates, kClockTag);
    }
    m_Rates = copy;
    m_RateCount = count;
    return STATUS_SUCCESS;
}

// ---- CEffectUnit ----

CEffectUnit::CEffectUnit(PUNKNOWN outer, ULONG id)
    : CUacUnitBase(outer, id, UNIT_KIND_EFFECT), m_NameGuid(), m_ValueCount(0), m_Enabled(0) {
    KeInitializeMutex(&m_Lock, 0);
}

NTSTATUS CEffectUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IEffectUnit)) {
        return ReturnInterface(static_cast<IEffectUnit*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CEffectUnit::GetNameGuid(GUID* name) {
    if (name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *name = m_NameGuid;
    return STATUS_SUCCESS;
}

NTSTATUS CEffectUnit::SetValue(BYTE enabled) {
    m_Enabled = enabled;
    return STATUS_UNSUCCESSFUL;
}

// A NULL out pointer gives STATUS_UNSUCCESSFUL here, where the other getters of this class give
// STATUS_INVALID_PARAMETER.
NTSTATUS CEffectUnit::GetValue(BYTE* enabled) {
    if (enabled == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *enabled = m_Enabled;
    return STATUS_SUCCESS;
}

NTSTATUS CEffectUnit::GetValueCount(ULONG* count) {
    if (count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *count = m_ValueCount;
    return STATUS_SUCCESS;
}

// Per-value access is not supported: these three methods fail for every argument.
NTSTATUS CEffectUnit::GetValues(ULONG, ULONG, ULONG*) { return STATUS_INVALID_PARAMETER; }
NTSTATUS CEffectUnit::SetValues(ULONG, ULONG, const ULONG*) { return STATUS_INVALID_PARAMETER; }
NTSTATUS CEffectUnit::GetValueRange(ULONG, ULONG*, ULONG*, ULONG*) {
    return STATUS_INVALID_PARAMETER;
}

// Init only sets the single source. The name GUID, value count and enabled flag keep their
// constructor values.
NTSTATUS CEffectUnit::Init(ULONG sourceId) { return SetSourceIds(1, &sourceId); }
