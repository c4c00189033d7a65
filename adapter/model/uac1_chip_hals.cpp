// The UAC 1.0 models of chip families A, B and C.
#include "adapter/model/uac1_chip_hals.h"

#include "adapter/model/uac1_products.h"
#include "base/start_log.h"
#include "interfaces/usb_audio_device.h"
#include "nt/rtl.h"
#include "stream/usb/usb_capture_stream.h"
#include "stream/usb/usb_stereo_render_stream.h"
#include "topology/fixed_range_feature_unit.h"
#include "topology/interface_ref.h"
#include "topology/uac1_effect_feature_unit.h"
#include "topology/uac1_terminals.h"

namespace {

// Capability words that each family's SetCapabilityWords copies into EndpointCaps, after
// InitHardware has zeroed it. A word a family does not write stays 0: family A writes no Flags,
// and family B writes neither ExtendedCaps nor Flags.
constexpr ULONG kChipAFeatureMask = 0x3FE02F;
constexpr ULONG kChipAExtendedCaps = 0x0C;
constexpr ULONG kChipBFeatureMask = 0x0F;
constexpr ULONG kChipBProductFeatureMask = 0x24;
constexpr ULONG kChipCVariant5FeatureMask = 0x20006;
constexpr ULONG kChipCVariant5ExtendedCaps = 8;
// The terminal id that MislabelledTerminal reports for products that carry the terminal-6 flag.
constexpr UCHAR kChipBMislabelledTerminal = 6;

// The effect feature unit, whose vendor controls become the surround and
// headphone effect nodes.
PFN_MAKE_ENTITY g_MakeChipCFeatureUnit = MakeUac1Entity<CUac1EffectFeatureUnit>;

// Reads the creator slot once, with acquire ordering, so that a creator stored by
// SetChipCFeatureUnitCreator is seen in full. While the slot is empty, the feature unit is refused
// with one line naming the descriptor's entity id, and STATUS_NOT_SUPPORTED goes back to the
// entity parse.
NTSTATUS MakeChipCFeatureUnit(CUac1Hal* model, const UCHAR* descriptor, ULONG index) {
    PFN_MAKE_ENTITY make = __atomic_load_n(&g_MakeChipCFeatureUnit, __ATOMIC_ACQUIRE);
    if (make == NULL) {
        LogDescriptorRefusal(0, descriptor[UAC_ENTITY_ID_OFFSET], UAC_FEATURE_UNIT,
                             "chip family C's feature units are not built into this driver");
        return STATUS_NOT_SUPPORTED;
    }
    return make(model, descriptor, index);
}

// Rows that map a descriptor type and entity id to a maker. Rows with a fixed id choose the class
// for that feature unit and come before the UAC_ANY_ENTITY_ID row of the same type, which covers
// every other id. Ids 11 and 12 share A10's class, and id 14 shares A13's.
const UAC_ENTITY_ROW kChipARows[] = {
    {UAC_INPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUac1InputTerminalA>},
    {UAC_OUTPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUac1OutputTerminalA>},
    {UAC_MIXER_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacMixerUnit>},
    {UAC_SELECTOR_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacSelectorUnit>},
    {UAC_FEATURE_UNIT, 9, MakeUac1Entity<CUac1FeatureUnitA9>},
    {UAC_FEATURE_UNIT, 10, MakeUac1Entity<CUac1FeatureUnitA10>},
    {UAC_FEATURE_UNIT, 11, MakeUac1Entity<CUac1FeatureUnitA10>},
    {UAC_FEATURE_UNIT, 12, MakeUac1Entity<CUac1FeatureUnitA10>},
    {UAC_FEATURE_UNIT, 13, MakeUac1Entity<CUac1FeatureUnitA13>},
    {UAC_FEATURE_UNIT, 14, MakeUac1Entity<CUac1FeatureUnitA13>},
    {UAC_FEATURE_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacFeatureUnit>},
};

// Unlike family A, ids 11, 12 and 14 have no row of their own here.
const UAC_ENTITY_ROW kChipBRows[] = {
    {UAC_INPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUac1InputTerminalB>},
    {UAC_OUTPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUac1OutputTerminalB>},
    {UAC_MIXER_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacMixerUnit>},
    {UAC_SELECTOR_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacSelectorUnit>},
    {UAC_FEATURE_UNIT, 9, MakeUac1Entity<CUac1FeatureUnitB9>},
    {UAC_FEATURE_UNIT, 10, MakeUac1Entity<CUac1FeatureUnitB10>},
    {UAC_FEATURE_UNIT, 13, MakeUac1Entity<CUac1FeatureUnitB13>},
    {UAC_FEATURE_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacFeatureUnit>},
};

// A single feature-unit row with any id: every family-C feature unit, whatever its id, is made
// through the creator slot.
const UAC_ENTITY_ROW kChipCRows[] = {
    {UAC_INPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacInputTerminal>},
    {UAC_OUTPUT_TERMINAL, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacOutputTerminal>},
    {UAC_MIXER_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacMixerUnit>},
    {UAC_SELECTOR_UNIT, UAC_ANY_ENTITY_ID, MakeUac1Entity<CUacSelectorUnit>},
    {UAC_FEATURE_UNIT, UAC_ANY_ENTITY_ID, MakeChipCFeatureUnit},
};

// The count comes from the array's type, so a row added to a table is counted without any other
// edit.
template <size_t N>
const UAC_ENTITY_ROW* Rows(const UAC_ENTITY_ROW (&rows)[N], ULONG* count) {
    *count = (ULONG)N;
    return rows;
}

}  // namespace

// The acquire-release exchange pairs with the acquire load in MakeChipCFeatureUnit. Storing NULL
// empties the slot, so feature units met in later family-C parses are refused.
PFN_MAKE_ENTITY SetChipCFeatureUnitCreator(PFN_MAKE_ENTITY creator) {
    return __atomic_exchange_n(&g_MakeChipCFeatureUnit, creator, __ATOMIC_ACQ_REL);
}

// The chip variant is ignored for families A and B; only family C's constructor takes it.
NTSTATUS CreateUac1ChipAHal(PUNKNOWN* model, PUNKNOWN outer, USHORT vendorId, USHORT productId, UCHAR) {
    return CreateUnknown<CUac1ChipAHal>(model, outer, NonPagedPoolNx, CHIP_A_MODEL_TAG, vendorId, productId);
}

NTSTATUS CreateUac1ChipBHal(PUNKNOWN* model, PUNKNOWN outer, USHORT vendorId, USHORT productId, UCHAR) {
    return CreateUnknown<CUac1ChipBHal>(model, outer, NonPagedPoolNx, CHIP_B_MODEL_TAG, vendorId, productId);
}

NTSTATUS CreateUac1ChipCHal(PUNKNOWN* model, PUNKNOWN outer, USHORT vendorId, USHORT productId, UCHAR chipVariant) {
    return CreateUnknown<CUac1ChipCHal>(model, outer, NonPagedPoolNx, CHIP_C_MODEL_TAG, vendorId, productId,
                                        chipVariant);
}

// ---- shared -------------------------------------------------------------------------

CUac1ChipHal::CUac1ChipHal(PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId, ULONG poolTag)
    : CUac1Hal(outerUnknown, vendorId, productId) {
    m_PoolTag = poolTag;
}

// Refusing IID_IUacHal clears *out when a pointer is given. Every other iid is answered by
// CUac1Hal.
NTSTATUS CUac1ChipHal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_IUacHal) {
        if (out != NULL) *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    return CUac1Hal::NonDelegatingQueryInterface(iid, out);
}

NTSTATUS CUac1ChipHal::InitHardware() {
    // The device interface is only checked for presence here; without it, the start fails before
    // EndpointCaps is touched.
    InterfaceRef<IUsbAudioDevice> usb(GetOuterUnknown(), IID_IUsbAudioDevice);
    if (usb.get() == NULL) return LogStartFailure("the adapter's IUsbAudioDevice", usb.status());
    // Zeroing first means a family's SetCapabilityWords only has to write the words it uses.
    RtlZeroMemory(&EndpointCaps, sizeof(EndpointCaps));
    // The steps run in a fixed order: capability words, the Audio Control parse, the Audio
    // Streaming parse, then InitChip. The first failure ends the start, and no later step runs.
    NTSTATUS status = SetCapabilityWords();
    if (NT_SUCCESS(status)) status = ParseAudioControlInterface();
    if (NT_SUCCESS(status)) status = ParseAudioStreamingInterfaces();
    if (NT_SUCCESS(status)) status = LogStartFailure("the chip start-up (InitChip)", InitChip());
    return status;
}

// ---- family A -----------------------------------------------------------------------

NTSTATUS CUac1ChipAHal::SetCapabilityWords() {
    EndpointCaps.FeatureMask = kChipAFeatureMask;
    EndpointCaps.ExtendedCaps = kChipAExtendedCaps;
    return STATUS_SUCCESS;
}

const UAC_ENTITY_ROW* CUac1ChipAHal::EntityRows(ULONG* count) { return Rows(kChipARows, count); }

// ---- family B -----------------------------------------------------------------------

NTSTATUS CUac1ChipBHal::SetCapabilityWords() {
    // The product's flag chooses between two feature masks; ExtendedCaps and Flags keep the 0 left
    // by InitHardware.
    const bool own = (LookupUac1Product(VendorId, ProductId)->Flags & UAC1_PRODUCT_CHIP_B_MASK_24) != 0;
    EndpointCaps.FeatureMask = own ? kChipBProductFeatureMask : kChipBFeatureMask;
    return STATUS_SUCCESS;
}

const UAC_ENTITY_ROW* CUac1ChipBHal::EntityRows(ULONG* count) { return Rows(kChipBRows, count); }

ULONG CUac1ChipBHal::MislabelledTerminal() {
    // A product without the flag returns UAC_ANY_ENTITY_ID, the same value as the shared default.
    return (LookupUac1Product(VendorId, ProductId)->Flags & UAC1_PRODUCT_CHIP_B_TERMINAL6_HEADPHONES)
               ? kChipBMislabelledTerminal
               : UAC_ANY_ENTITY_ID;
}

// ---- family C -----------------------------------------------------------------------

CUac1ChipCHal::CUac1ChipCHal(PUNKNOWN outer, USHORT vendorId, USHORT productId, UCHAR chipVariant)
    : CUac1ChipHal(outer, vendorId, productId, UAC1_MODEL_TAG) {
    // The base receives UAC1_MODEL_TAG as m_PoolTag, so streams made in CreateStream carry that
    // tag, while the model object itself was allocated with CHIP_C_MODEL_TAG.
    ChipVariant = chipVariant;
}

NTSTATUS CUac1ChipCHal::SetCapabilityWords() {
    // Variant 5 uses fixed words and writes no Flags. Variant 6 takes FeatureMask and Flags from
    // its product's row and leaves ExtendedCaps at 0.
    if (ChipVariant == 5) {
        EndpointCaps.FeatureMask = kChipCVariant5FeatureMask;
        EndpointCaps.ExtendedCaps = kChipCVariant5ExtendedCaps;
        return STATUS_SUCCESS;
    }
    if (ChipVariant == 6) {
        const CHIP_C_PRODUCT_ROW* row = LookupChipCVariant6(VendorId, ProductId);
        EndpointCaps.FeatureMask = row->FeatureMask;
        EndpointCaps.Flags = row->Flags;
        return STATUS_SUCCESS;
    }
    // Any other variant, 0 included, fails here, so InitHardware stops before either parser runs.
    LogDescriptorRefusal(AcInterfaceNumber, 0, 0, "chip family C knows chip variants 5 and 6 only");
    return STATUS_UNSUCCESSFUL;
}

const UAC_ENTITY_ROW* CUac1ChipCHal::EntityRows(ULONG* count) { return Rows(kChipCRows, count); }

NTSTATUS CUac1ChipCHal::CreateStream(BOOLEAN capture, ULONG interfaceNumber, ULONG terminalNodeId,
                                     CCyclicControl** stream) {
    // Capture uses the same class as the generic model. Render uses CUsbStereoRenderStream, paired
    // with RenderFormatChannels returning 8. FinishStream takes the first reference and runs Init,
    // releasing the stream if Init fails.
    if (capture)
        return FinishStream(new (NonPagedPoolNx, m_PoolTag) CUsbCaptureStream(NULL, interfaceNumber, terminalNodeId),
                            capture, stream);
    return FinishStream(new (NonPagedPoolNx, m_PoolTag) CUsbStereoRenderStream(NULL, interfaceNumber, terminalNodeId),
                        capture, stream);
}
