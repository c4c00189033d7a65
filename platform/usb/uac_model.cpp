/*
 * Models the audio-class behaviour of a simulated device from its configuration bytes.
 * WalkConfiguration splits the configuration into alternate settings with their endpoints and
 * streaming formats. The UacModel constructor then takes the first Audio Control interface, sets
 * version 1 or 2 from its protocol, and collects that interface's terminals, units and clock
 * sources with their controls. Handle is the entry for class and vendor control requests and
 * routes them to entity, streaming-interface or endpoint handlers; each handler presets a stall
 * and replaces it only on success. Setters let tests change ranges, memory blocks, jacks, terminal
 * types and clock rates after construction.
 */
#include "platform/usb/uac_model.h"

#include <algorithm>

namespace simusb {

namespace {

// Little-endian readers; callers check that the bytes exist. For example, Le24 of {0x44, 0xAC,
// 0x00} gives 44100.
ULONG Le16(const uint8_t* p) { return p[0] | (ULONG)p[1] << 8; }
ULONG Le24(const uint8_t* p) { return Le16(p) | (ULONG)p[2] << 16; }
ULONG Le32(const uint8_t* p) { return Le24(p) | (ULONG)p[3] << 24; }
// Builds an answer in the data stage itself, keeping what fits the host's
// length: a short read gets the answer's first bytes.
class Answer {
public:
    // A null buffer gets length 0, so every write is dropped and Done reports 0 bytes.
    Answer(uint8_t* data, ULONG length) : data_(data), length_(data ? length : 0) {}
    void Byte(ULONG v) {
        // used_ stops at length_, so Done reports only the bytes that really reached the buffer.
        if (used_ < length_) data_[used_++] = (uint8_t)v;
    }
    // Writes least significant byte first: Le(48000, 4) writes 80 BB 00 00.
    void Le(ULONG v, int width) {
        for (int i = 0; i < width; ++i) Byte(v >> (8 * i));
    }
    void Copy(const uint8_t* p, size_t size) {
        // n is capped at the room left, so used_ never passes length_.
        const ULONG n = (ULONG)std::min<size_t>(size, length_ - used_);
        if (n) std::copy(p, p + n, data_ + used_);
        used_ += n;
    }
    ControlAnswer Done() const { return {USBD_STATUS_SUCCESS, used_}; }

private:
    uint8_t* data_;
    ULONG length_;
    ULONG used_ = 0;
};

// Calls fn(offset) for each descriptor that fits: 2 <= bLength <= bytes left.
template <typename Fn>
void Walk(const Bytes& b, Fn fn) {
    // The bLength >= 2 test keeps a zero length from looping forever. The bytes-left test stops at
    // the first descriptor that would overrun the buffer, and everything after it is ignored.
    size_t at = 0;
    while (b.size() - at >= 2 && b[at] >= 2 && b[at] <= b.size() - at) {
        // A false return ends the walk early; WalkAudioControl uses this to stop after its
        // interface.
        if (!fn(at)) return;
        at += b[at];
    }
}

bool IsIn(const SetupPacket& s) { return (s.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0; }
UCHAR RequestType(const SetupPacket& s) { return s.bmRequestType & BMREQUEST_TYPE_MASK; }
UCHAR Recipient(const SetupPacket& s) { return s.bmRequestType & BMREQUEST_RECIPIENT_MASK; }

// Handlers store this first, so any path that never reaches a success assignment answers with a
// stall.
ControlAnswer Stall() { return {USBD_STATUS_STALL_PID, 0}; }

// Caller guarantees d[0] >= 3. A 2.0 general descriptor is 16 bytes with bNrChannels at offset 10,
// and a 1.0 one is 7 bytes; shorter ones leave the alt setting unchanged.
void ParseStreamingDescriptor(AltSetting& a, const uint8_t* d) {
    const bool v2 = a.protocol == USB_AUDIO_PROTOCOL_2_0;
    if (d[2] == UAC_AS_GENERAL) {
        if (d[0] >= (v2 ? 16 : 7)) a.terminalLink = d[3];
        if (v2 && d[0] >= 16) a.format.channels = d[10];
    } else if (d[2] == UAC_FORMAT_TYPE && d[0] >= 4 && d[3] == UAC_FORMAT_TYPE_I) {
        // The 2.0 form carries only subslot size and bit resolution; its rates come from the clock
        // source.
        if (v2 && d[0] >= 6) {
            a.format.subframeSize = d[4];
            a.format.bits = d[5];
            a.hasFormat = true;
        } else if (!v2 && d[0] >= 8) {
            a.format = {d[4], d[5], d[6]};
            const ULONG n = d[7];
            // bSamFreqType 0 means a continuous range: 3-byte lower and upper rates at offsets 8
            // and 11, so the descriptor needs 14 bytes.
            if (n == 0 && d[0] >= 14) {
                a.lowerRate = Le24(d + 8);
                a.upperRate = Le24(d + 11);
                a.hasFormat = true;
            } else if (n > 0 && d[0] >= 8 + 3 * n) {
                for (ULONG i = 0; i < n; ++i) a.rates.push_back(Le24(d + 8 + 3 * i));
                a.hasFormat = true;
            }
        }
    }
}

// A discrete list decides when present. Otherwise the continuous bounds apply, but only after a
// format was parsed; for example, 8000..48000 accepts 44100.
bool RateSupported(const AltSetting& a, ULONG rate) {
    if (!a.rates.empty()) return std::find(a.rates.begin(), a.rates.end(), rate) != a.rates.end();
    return a.hasFormat && rate >= a.lowerRate && rate <= a.upperRate;
}

}  // namespace

// Returns the first match in descriptor order, or null.
const AltSetting* ConfigLayout::Find(UCHAR number, UCHAR alternate) const {
    for (const AltSetting& a : alts)
        if (a.number == number && a.alternate == alternate) return &a;
    return nullptr;
}

// Distinct numbers in ascending order: alts of interfaces 0, 1, 1, 2, 2 give {0, 1, 2}.
std::vector<UCHAR> ConfigLayout::Interfaces() const {
    std::vector<UCHAR> numbers;
    numbers.reserve(alts.size());
    for (const AltSetting& a : alts) numbers.push_back(a.number);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Each interface descriptor starts a new AltSetting, and later endpoint and class-specific
// descriptors attach to the latest one.
ConfigLayout WalkConfiguration(const Bytes& b) {
    ConfigLayout layout;
    AltSetting* current = nullptr;
    Walk(b, [&](size_t at) {
        const uint8_t* d = b.data() + at;
        switch (d[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            // A short interface descriptor is skipped, so the descriptors after it attach to the
            // previous alt setting.
            if (d[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) break;
            layout.alts.push_back({});
            // push_back may reallocate alts, but current is taken again right after each
            // push_back, so it never points into freed storage.
            current = &layout.alts.back();
            current->number = d[2];
            current->alternate = d[3];
            current->cls = d[5];
            current->subclass = d[6];
            current->protocol = d[7];
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            // Endpoints before any interface are dropped. The 9-byte Audio 1.0 form has
            // bSynchAddress at d[8]; the 7-byte form stores 0 there, and csAttributes starts at 0.
            if (current == nullptr || d[0] < sizeof(USB_ENDPOINT_DESCRIPTOR)) break;
            current->endpoints.push_back(
                {d[2], d[3], (USHORT)Le16(d + 4), d[6], (UCHAR)(d[0] >= 9 ? d[8] : 0), 0});
            break;
        case USB_CS_ENDPOINT_DESCRIPTOR_TYPE:
            // A class-specific general endpoint descriptor adds its bmAttributes to the most
            // recent endpoint; HandleEndpoint reads bit 0 of it.
            if (current && !current->endpoints.empty() && d[0] >= 4 && d[2] == UAC_EP_GENERAL)
                current->endpoints.back().csAttributes = d[3];
            break;
        case USB_CS_INTERFACE_DESCRIPTOR_TYPE:
            // Only audio streaming interfaces have their class-specific descriptors parsed.
            if (current && d[0] >= 3 && current->cls == USB_DEVICE_CLASS_AUDIO &&
                current->subclass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
                ParseStreamingDescriptor(*current, d);
            break;
        }
        return true;
    });
    return layout;
}

// Every interface starts at alternate 0. The 0xFF test makes the first Audio Control interface in
// descriptor order win; later ones are ignored.
UacModel::UacModel(const Bytes& configuration) : layout_(WalkConfiguration(configuration)) {
    for (const AltSetting& a : layout_.alts) {
        currentAlt_[a.number] = 0;
        if (a.cls == USB_DEVICE_CLASS_AUDIO && a.subclass == USB_AUDIO_SUBCLASS_AUDIOCONTROL &&
            acInterface_ == 0xFF) {
            acInterface_ = a.number;
            version_ = a.protocol == USB_AUDIO_PROTOCOL_2_0 ? 2 : 1;
        }
    }
    // Entities are collected only when an Audio Control interface set the version.
    if (version_ != 0) WalkAudioControl(configuration);
}

void UacModel::WalkAudioControl(const Bytes& b) {
    // inside holds from the chosen interface's descriptor until the next interface descriptor.
    bool inside = false;
    Walk(b, [&](size_t at) {
        const uint8_t* d = b.data() + at;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (inside) return false;  // the Audio Control interface ended
            // Another interface descriptor seen before the chosen one only resets inside and lets
            // the walk go on.
            inside = d[0] >= 9 && d[2] == acInterface_ && d[5] == USB_DEVICE_CLASS_AUDIO &&
                     d[6] == USB_AUDIO_SUBCLASS_AUDIOCONTROL;
            return true;
        }
        // Four bytes are needed to read the entity id at d[3].
        if (!inside || d[1] != USB_CS_INTERFACE_DESCRIPTOR_TYPE || d[0] < 4) return true;
        const UCHAR id = d[3];
        // The header has no entity id at d[3], so it is skipped. A later descriptor that reuses an
        // id is ignored.
        if (d[2] == UAC_AC_HEADER || entities_.count(id)) return true;  // first id wins
        Entity e;
        e.subtype = d[2];
        switch (d[2]) {
        case UAC_INPUT_TERMINAL:
            // Minimum lengths are 17 bytes for a 2.0 input terminal and 12 for 1.0. A shorter
            // descriptor registers nothing, so requests to its id stall.
            if (d[0] < (version_ == 2 ? 17 : 12)) return true;
            e.terminalType = (USHORT)Le16(d + 4);
            // 2.0 puts bCSourceID at offset 7 and the channel count at 8; 1.0 has the channel
            // count at 7.
            e.clock = version_ == 2 ? d[7] : 0;
            e.channels = version_ == 2 ? d[8] : d[7];
            break;
        case UAC_OUTPUT_TERMINAL:
            if (d[0] < (version_ == 2 ? 12 : 9)) return true;
            e.terminalType = (USHORT)Le16(d + 4);
            e.clock = version_ == 2 ? d[8] : 0;
            break;
        case UAC_SELECTOR_UNIT:
            // d[4] is the number of input pins, which need 5 + d[4] bytes; a selector with zero
            // pins is ignored.
            if (d[0] < 5 + d[4] || d[4] == 0) return true;
            e.inputs = d[4];
            break;
        case UAC_FEATURE_UNIT:
            break;
        case UAC2_CLOCK_SOURCE:
            if (version_ != 2 || d[0] < 8) return true;
            // Clock sources start with the kUac2ClockRates table, all of it accepted, at 48000 Hz.
            e.rates.assign(std::begin(kUac2ClockRates), std::end(kUac2ClockRates));
            e.accepted = e.rates;
            e.rate = 48000;
            break;
        default:
            break;  // mixer, extension and others: present, without controls
        }
        // Starts as the descriptor's terminal type; non-terminals keep 0.
        e.currentType = e.terminalType;
        entities_[id] = e;
        if (d[2] == UAC_FEATURE_UNIT) AddFeatureUnit(d);
        if (d[2] == UAC_SELECTOR_UNIT) {
            // The selector is 0 in 1.0 and UAC2_SU_SELECTOR in 2.0, matching the wValue
            // HandleEntity accepts. operator[] creates the entry if AddControl did not, and the
            // values replace whatever it stored: current 1, range 1..pins, one unsigned writable
            // byte.
            const UCHAR cs = version_ == 2 ? UAC2_SU_SELECTOR : 0;
            AddControl(id, cs, 0, true);
            Control& c = controls_[Key(id, cs, 0)];
            c = {1, 1, e.inputs, 1, 1, false, true};
        }
        return true;
    });
}

// For 1.0, bControlSize is at offset 5 and the entries start at offset 6. The count subtracts 7
// fixed bytes: bLength 13 with size 2 gives 3 entries (master, left, right). Bit cs-1 of each
// entry adds selector cs as writable.
void UacModel::AddFeatureUnit(const uint8_t* d) {
    const UCHAR id = d[3];
    if (version_ == 1) {
        const ULONG size = d[0] >= 7 ? d[5] : 0;
        // Other control sizes add no controls, but the entity stays registered.
        if (size != 1 && size != 2) return;  // not a layout the model understands
        const ULONG entries = (d[0] - 7) / size;
        for (ULONG k = 0; k < entries; ++k) {
            const ULONG bits = d[6 + k * size] | (size == 2 ? d[7 + k * size] << 8 : 0);
            for (UCHAR cs = 1; cs <= 16; ++cs)
                if (bits & (1u << (cs - 1))) AddControl(id, cs, (UCHAR)k, true);
        }
    } else {
        // 2.0 entries are 4 bytes from offset 5, after 6 fixed bytes, so bLength 18 gives 3
        // entries. Each selector has a 2-bit pair: any nonzero value adds the control, and only 3
        // makes it writable.
        const ULONG entries = d[0] >= 6 ? (d[0] - 6) / 4 : 0;
        for (ULONG k = 0; k < entries; ++k) {
            const ULONG bits = Le32(d + 5 + 4 * k);
            for (UCHAR cs = 1; cs <= 16; ++cs) {
                const ULONG pair = (bits >> (2 * cs - 2)) & 3;
                if (pair) AddControl(id, cs, (UCHAR)k, pair == 3);
            }
        }
    }
}

// Default value, range and width are chosen by selector. Unlisted selectors below 0x80 are not
// added, so requests to them stall.
void UacModel::AddControl(UCHAR entity, UCHAR cs, UCHAR ch, bool writable) {
    Control c;
    c.writable = writable;
    switch (cs) {
    case UAC_FU_MUTE:
    case UAC_FU_AUTOMATIC_GAIN:
    case UAC_FU_BASS_BOOST:
    case UAC_FU_LOUDNESS:
        c = {0, 0, 1, 1, 1, false, writable};
        break;
    case UAC_FU_VOLUME:
    case UAC2_FU_INPUT_GAIN:
    case UAC2_FU_INPUT_GAIN_PAD:
    case 0x82:  // vendor software volume, 1/256 dB
        // Units are 1/256 dB: -0x0A00 is -10 dB, the range is -60..0 dB and 0x0100 is a 1 dB step,
        // in a signed 2-byte value.
        c = {-0x0A00, -0x3C00, 0x0000, 0x0100, 2, true, writable};  // -10 dB in -60..0 dB
        break;
    case UAC_FU_BASS:
    case UAC_FU_MID:
    case UAC_FU_TREBLE:
        c = {0, -48, 48, 4, 1, true, writable};  // 1/4 dB: -12..+12 dB in 1 dB steps
        break;
    default:
        if (cs < 0x80) return;  // equaliser, delay: not modelled, requests stall
        // Selectors 0x80 and above without their own case become a one-byte 0..1 switch.
        c = {0, 0, 1, 1, 1, false, writable};  // vendor switch, one byte
        break;
    }
    controls_[Key(entity, cs, ch)] = c;
}

// Vendor controls of a feature unit's memory block: 1.0 entries of control
// size 2 from offset 19, 2.0 entries of 4 bytes (control pairs) from 18.
void UacModel::AddVendorControls(UCHAR entity) {
    const Bytes& m = entities_[entity].memory;
    // The block's little-endian length at offset 16 is read, then capped at the real size. For
    // example, a 1.0 block of 21 bytes with 0x0003 at 19 adds vendor selectors 0x81 and 0x82 on
    // channel 0, and 0x82 gets the volume defaults.
    if (m.size() < 19) return;
    const ULONG total = std::min<ULONG>(Le16(m.data() + 16), (ULONG)m.size());
    if (version_ == 1) {
        // A 1.0 block needs a control size of 2 at offset 18.
        if (m[18] != 2 || total < 19) return;
        for (ULONG k = 0; k < (total - 19) / 2; ++k) {
            const ULONG bits = Le16(m.data() + 19 + 2 * k);
            for (UCHAR b = 0; b < 16; ++b)
                if (bits & (1u << b)) AddControl(entity, (UCHAR)(0x80 | (b + 1)), (UCHAR)k, true);
        }
    } else {
        // total >= 18 keeps the subtraction from wrapping when the declared length is small.
        for (ULONG k = 0; total >= 18 && k < (total - 18) / 4; ++k) {
            const ULONG bits = Le32(m.data() + 18 + 4 * k);
            for (UCHAR p = 0; p < 16; ++p) {
                const ULONG pair = (bits >> (2 * p)) & 3;
                if (pair) AddControl(entity, (UCHAR)(0x80 + p + 1), (UCHAR)k, pair == 3);
            }
        }
    }
}

// Returns false for requests the model does not own, such as standard requests or any request when
// no Audio Control interface was found, so the caller handles them. When it returns true, *a holds
// the answer.
bool UacModel::Handle(const SetupPacket& s, uint8_t* data, ULONG length, ControlAnswer* a) {
    const UCHAR type = RequestType(s);
    if (version_ == 0 || (type != BMREQUEST_CLASS && type != BMREQUEST_VENDOR)) return false;
    if (Recipient(s) == BMREQUEST_TO_ENDPOINT && type == BMREQUEST_CLASS)
        return HandleEndpoint(s, data, length, a);
    if (Recipient(s) != BMREQUEST_TO_INTERFACE) return false;
    // Entity requests name the Audio Control interface with a nonzero entity id in the high byte.
    // Id 0 falls through to the streaming handler, which declines a non-streaming interface.
    if ((s.wIndex & 0xFF) == acInterface_ && (s.wIndex >> 8) != 0)
        return HandleEntity(s, data, length, a);
    if (type == BMREQUEST_CLASS) return HandleStreamingInterface(s, data, length, a);
    return false;
}

bool UacModel::HandleEntity(const SetupPacket& s, uint8_t* data, ULONG length,
                            ControlAnswer* a) {
    *a = Stall();
    // Unknown entity ids are answered with a stall.
    auto it = entities_.find((UCHAR)(s.wIndex >> 8));
    if (it == entities_.end()) return true;
    Entity& e = it->second;
    const bool vendor = RequestType(s) == BMREQUEST_VENDOR;
    const UCHAR cs = s.wValue >> 8, ch = s.wValue & 0xFF;
    // For a memory read, wValue is the offset into the block, and the rest of the block is
    // returned, cut to the host's length. A 40-byte block with wValue 16 and length 4 returns
    // bytes 16..19; an offset at or past the end stalls.
    const bool mem = !vendor && IsIn(s) && s.bRequest == (version_ == 2 ? UAC2_MEM : UAC1_GET_MEM);
    if (mem) {
        if (s.wValue < e.memory.size()) {
            Answer b(data, length);
            b.Copy(e.memory.data() + s.wValue, e.memory.size() - s.wValue);
            *a = b.Done();
        }
        return true;
    }
    switch (e.subtype) {
    case UAC_FEATURE_UNIT:
        // 1.0 reaches vendor selectors (0x80 and above) by vendor requests,
        // the others by class requests; 2.0 uses class requests for all.
        if (version_ == 2 ? !vendor : vendor == (cs >= 0x80))
            return ControlRequest(it->first, cs, ch, s, data, length, a);
        return true;
    case UAC_SELECTOR_UNIT:
        // In 2.0, wValue 0x0100 is selector 1 on channel 0; in 1.0 it is 0x0000.
        if (!vendor && s.wValue == (version_ == 2 ? 0x0100 : 0x0000))
            return ControlRequest(it->first, version_ == 2 ? 1 : 0, 0, s, data, length, a);
        return true;
    case UAC_INPUT_TERMINAL:
    case UAC_OUTPUT_TERMINAL:
        // Terminal requests are vendor requests in 1.0 and class requests in 2.0.
        if (vendor == (version_ == 1)) return TerminalRequest(e, s, data, length, a);
        return true;
    case UAC2_CLOCK_SOURCE:
        if (!vendor) return ClockRequest(e, s, data, length, a);
        return true;
    default:
        return true;
    }
}

bool UacModel::ControlRequest(UCHAR entity, UCHAR cs, UCHAR ch, const SetupPacket& s,
                              uint8_t* data, ULONG length, ControlAnswer* a) {
    *a = Stall();
    auto it = controls_.find(Key(entity, cs, ch));
    if (it == controls_.end()) return true;
    Control& c = it->second;
    Answer b(data, length);
    // Writes the low c.width bytes of the value.
    auto encode = [&](LONG v) { b.Le((ULONG)v, c.width); };
    if (IsIn(s)) {
        // Each 1.0 GET request returns one value; other request codes stall.
        if (version_ == 1) {
            const LONG* v = s.bRequest == UAC1_GET_CUR ? &c.cur : s.bRequest == UAC1_GET_MIN ? &c.min
                          : s.bRequest == UAC1_GET_MAX ? &c.max : s.bRequest == UAC1_GET_RES ? &c.res
                          : nullptr;
            if (v == nullptr) return true;
            encode(*v);
        } else if (s.bRequest == UAC2_CUR) {
            encode(c.cur);
        } else if (s.bRequest == UAC2_RANGE && c.isSigned) {
            b.Le(1, 2);
            encode(c.min);
            encode(c.max);
            encode(c.res);
        } else {
            return true;
        }
        *a = b.Done();
        return true;
    }
    // 2.0 CUR uses the same request code as 1.0 SET_CUR. Read-only controls and data shorter than
    // the width stall.
    if (s.bRequest != UAC1_SET_CUR || !c.writable || length < c.width) return true;
    ULONG raw = 0;
    for (int i = 0; i < c.width; ++i) raw |= (ULONG)data[i] << (8 * i);
    LONG v = (LONG)raw;
    // Sign-extends narrow values: raw 0xF600 in 2 bytes shifts by 16 and back to -2560, which is
    // -10 dB.
    if (c.isSigned && c.width < 4) {
        const int shift = 32 - 8 * c.width;
        v = (LONG)(raw << shift) >> shift;
    }
    // Out-of-range values are clamped, yet the answer still reports c.width bytes taken.
    c.cur = std::clamp(v, c.min, c.max);
    *a = {USBD_STATUS_SUCCESS, c.width};
    return true;
}

bool UacModel::TerminalRequest(Entity& e, const SetupPacket& s, uint8_t* data, ULONG length,
                               ControlAnswer* a) {
    *a = Stall();
    const bool v2 = version_ == 2;
    const bool get = IsIn(s) && s.bRequest == (v2 ? UAC2_CUR : UAC1_GET_CUR);
    Answer b(data, length);
    // Selector 0x08 (terminal type) is served only after SetTerminalTypes gave a list.
    if (s.wValue == 0x0800 && !e.types.empty()) {
        if (get) {
            b.Le(e.currentType, 2);
        } else if (IsIn(s) && s.bRequest == (v2 ? UAC2_RANGE : 0x86)) {
            // Writes a count, then one triplet per type: the type, then the same type in 2.0 or 0
            // in 1.0, then 0.
            b.Le((ULONG)e.types.size(), 2);
            for (USHORT t : e.types) {
                b.Le(t, 2);
                b.Le(v2 ? t : 0, 2);
                b.Le(0, 2);
            }
        } else if (!IsIn(s) && s.bRequest == (v2 ? UAC2_CUR : UAC1_GET_CUR) && length >= 2) {
            const USHORT t = (USHORT)Le16(data);
            // A type outside the list stalls and keeps the current one.
            if (std::find(e.types.begin(), e.types.end(), t) == e.types.end()) return true;
            e.currentType = t;
            *a = {USBD_STATUS_SUCCESS, 2};
            return true;
        } else {
            return true;
        }
    } else if (s.wValue == 0x02FF && e.hasJacks && get) {
        const std::vector<Jack>& jacks = CurrentJacks(e);
        b.Byte((uint8_t)jacks.size());
        for (const Jack& j : jacks) {
            b.Le(j.channelMapping, 4);
            b.Le(j.config, 4);
        }
    } else if (s.wValue == 0x0200 && e.hasJacks && get) {
        ULONG all = 0;
        for (const Jack& j : CurrentJacks(e)) all |= j.channelMapping;
        // The descriptor's channel count is used; when it is 0, the count is the number of bits in
        // the union of jack mappings (0x3 and 0x4 give 3). The connected mask and a zero byte
        // follow, 6 bytes in all.
        b.Byte((uint8_t)(e.channels ? e.channels : __builtin_popcount(all)));
        b.Le(e.connected, 4);
        b.Byte(0);
    } else {
        return true;
    }
    *a = b.Done();
    return true;
}

bool UacModel::ClockRequest(Entity& e, const SetupPacket& s, uint8_t* data, ULONG length,
                            ControlAnswer* a) {
    *a = Stall();
    Answer b(data, length);
    // wValue 0x0100 is the sampling frequency and 0x0200 is clock validity.
    if (s.wValue == 0x0100 && IsIn(s) && s.bRequest == UAC2_CUR) {
        b.Le(e.rate, 4);
    } else if (s.wValue == 0x0100 && IsIn(s) && s.bRequest == UAC2_RANGE) {
        // Without subranges, each discrete rate is a range of its own.
        auto range = [&](ULONG minimum, ULONG maximum, ULONG resolution) {
            b.Le(minimum, 4);
            b.Le(maximum, 4);
            b.Le(resolution, 4);
        };
        // With the default table the answer is a count of 6 and six triplets of r, r, 0, which is
        // 74 bytes.
        if (e.subranges.empty()) {
            b.Le((ULONG)e.rates.size(), 2);
            for (ULONG r : e.rates) range(r, r, 0);
        } else {
            b.Le((ULONG)e.subranges.size(), 2);
            for (const ClockSubrange& r : e.subranges) range(r.minimum, r.maximum, r.resolution);
        }
    } else if (s.wValue == 0x0100 && !IsIn(s) && s.bRequest == UAC2_CUR && length >= 4) {
        const ULONG r = Le32(data);
        // A SET succeeds only for rates in accepted, which tests may make differ from the
        // advertised list.
        if (std::find(e.accepted.begin(), e.accepted.end(), r) == e.accepted.end()) return true;
        e.rate = r;
        *a = {USBD_STATUS_SUCCESS, 4};
        return true;
    } else if (s.wValue == 0x0200 && IsIn(s) && s.bRequest == UAC2_CUR) {
        b.Byte(e.clockValid ? 1 : 0);
    } else {
        return true;
    }
    *a = b.Done();
    return true;
}

bool UacModel::HandleStreamingInterface(const SetupPacket& s, uint8_t* data, ULONG length,
                                        ControlAnswer* a) {
    const UCHAR number = s.wIndex & 0xFF;
    const AltSetting* zero = layout_.Find(number, 0);
    // Alternate 0 decides whether the interface is audio streaming; other interfaces return false
    // and go back to the caller.
    if (zero == nullptr || zero->subclass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING) return false;
    *a = Stall();
    // Only 2.0 GET CUR with entity 0 is answered; everything else stalls.
    if (version_ != 2 || !IsIn(s) || s.bRequest != UAC2_CUR || (s.wIndex >> 8) != 0) return true;
    Answer b(data, length);
    if (s.wValue == 0x0100) {
        b.Byte(CurrentAlternate(number));
    } else if (s.wValue == 0x0200) {
        ULONG mask = 0;
        if (validAlts_.count(number)) {
            mask = validAlts_[number];
        } else {
            // With no override, the mask sets one bit per alternate below 32 that the layout
            // lists.
            for (const AltSetting& alt : layout_.alts)
                if (alt.number == number && alt.alternate < 32) mask |= 1u << alt.alternate;
        }
        // The byte count comes from the highest set bit: alternates 0..2 give mask 0x7 and the
        // answer 01 07. An empty mask still uses 1 byte.
        const int top = mask ? 31 - __builtin_clz(mask) : 0;
        const int size = top / 8 + 1;
        b.Byte((uint8_t)size);
        b.Le(mask, size);
    } else {
        return true;
    }
    *a = b.Done();
    return true;
}

bool UacModel::HandleEndpoint(const SetupPacket& s, uint8_t* data, ULONG length,
                              ControlAnswer* a) {
    *a = Stall();
    const UCHAR ep = s.wIndex & 0xFF;
    // Only the 1.0 sampling-frequency control (wValue 0x0100) is modelled.
    if (version_ != 1 || s.wValue != 0x0100) return true;
    bool control = false, supported = false;
    // The host sends the rate as 3 bytes. GET requests and short data leave it 0.
    const ULONG rate = !IsIn(s) && length >= 3 ? Le24(data) : 0;
    for (const AltSetting& alt : layout_.alts)
        for (const EndpointInfo& e : alt.endpoints)
            if (e.address == ep) {
                // Some alt setting must mark the endpoint with bit 0. A rate is supported when any
                // alt setting that carries the endpoint supports it.
                control |= (e.csAttributes & 0x01) != 0;
                supported |= RateSupported(alt, rate);
            }
    if (!control) return true;
    if (IsIn(s) && s.bRequest == UAC1_GET_CUR) {
        Answer b(data, length);
        // Answers with the rate set by SET_CUR, or else the default from StreamRate.
        b.Le(StreamRate(ep), 3);
        *a = b.Done();
    } else if (!IsIn(s) && s.bRequest == UAC1_SET_CUR && supported) {
        endpointRate_[ep] = rate;
        *a = {USBD_STATUS_SUCCESS, 3};
    }
    return true;
}

UCHAR UacModel::CurrentAlternate(UCHAR number) const {
    auto it = currentAlt_.find(number);
    // Interfaces the layout does not list report alternate 0.
    return it == currentAlt_.end() ? 0 : it->second;
}

void UacModel::SetCurrentAlternate(UCHAR number, UCHAR alternate) { currentAlt_[number] = alternate; }

void UacModel::ResetAlternates() {
    // Keeps every interface key and resets each one to alternate 0.
    for (auto& [number, alt] : currentAlt_) alt = 0;
}

// Finds the alt setting that carries the endpoint among the currently selected alternates.
const AltSetting* UacModel::ActiveAltFor(UCHAR endpoint) const {
    for (const AltSetting& a : layout_.alts) {
        if (a.alternate != CurrentAlternate(a.number)) continue;
        for (const EndpointInfo& e : a.endpoints)
            if (e.address == endpoint) return &a;
    }
    return nullptr;
}

ULONG UacModel::StreamRate(UCHAR endpoint) const {
    const AltSetting* a = ActiveAltFor(endpoint);
    // With no selected alternate, the first alt setting in descriptor order that has this endpoint
    // and a parsed format is used.
    for (size_t i = 0; a == nullptr && i < layout_.alts.size(); ++i)  // not selected: the first
        for (const EndpointInfo& e : layout_.alts[i].endpoints)
            if (e.address == endpoint && layout_.alts[i].hasFormat) a = &layout_.alts[i];
    if (version_ == 1) {
        // In 1.0, a rate stored by SET_CUR wins over the format's first discrete rate or lower
        // bound.
        auto it = endpointRate_.find(endpoint);
        if (it != endpointRate_.end()) return it->second;
        if (a == nullptr) return 0;
        return a->rates.empty() ? a->lowerRate : a->rates.front();
    }
    if (a == nullptr) return 0;
    // In 2.0, the rate follows the alt's terminal link to that terminal's clock, giving 0 when
    // either is missing.
    auto t = entities_.find(a->terminalLink);
    if (t == entities_.end()) return 0;
    return ClockRate(t->second.clock);
}

bool UacModel::HasControl(UCHAR entity, UCHAR cs, UCHAR ch) const {
    return controls_.count(Key(entity, cs, ch)) != 0;
}

bool UacModel::GetValue(UCHAR entity, UCHAR cs, UCHAR ch, LONG* value) const {
    auto it = controls_.find(Key(entity, cs, ch));
    if (it == controls_.end()) return false;
    *value = it->second.cur;
    return true;
}

// Stores the value as given: neither the range nor writability is checked, unlike a host SET.
bool UacModel::SetValue(UCHAR entity, UCHAR cs, UCHAR ch, LONG value) {
    auto it = controls_.find(Key(entity, cs, ch));
    if (it == controls_.end()) return false;
    it->second.cur = value;
    return true;
}

// Changes only the range; the current value is not clamped into it.
bool UacModel::SetRange(UCHAR entity, UCHAR cs, UCHAR ch, LONG minimum, LONG maximum,
                        LONG resolution) {
    auto it = controls_.find(Key(entity, cs, ch));
    if (it == controls_.end()) return false;
    it->second.min = minimum;
    it->second.max = maximum;
    it->second.res = resolution;
    return true;
}

// Feature units gain vendor controls from the block. A second call adds them again and resets
// their values to the defaults.
void UacModel::SetMemory(UCHAR entity, Bytes block) {
    auto it = entities_.find(entity);
    if (it == entities_.end()) return;
    it->second.memory = std::move(block);
    if (it->second.subtype == UAC_FEATURE_UNIT) AddVendorControls(entity);
}

void UacModel::SetJacks(UCHAR terminal, std::vector<Jack> jacks) {
    auto it = entities_.find(terminal);
    if (it == entities_.end()) return;
    it->second.jacks = std::move(jacks);
    it->second.hasJacks = true;
}

// Once any per-type list exists, CurrentJacks ignores the list given to SetJacks.
void UacModel::SetJacksForType(UCHAR terminal, USHORT type, std::vector<Jack> jacks) {
    auto it = entities_.find(terminal);
    if (it == entities_.end()) return;
    it->second.typeJacks[type] = std::move(jacks);
    it->second.hasJacks = true;
}

const std::vector<Jack>& UacModel::CurrentJacks(const Entity& e) {
    // A static empty list lets a current type without its own list return a reference that
    // outlives the call.
    static const std::vector<Jack> none;
    if (e.typeJacks.empty()) return e.jacks;
    auto it = e.typeJacks.find(e.currentType);
    return it == e.typeJacks.end() ? none : it->second;
}

void UacModel::SetConnectedMask(UCHAR terminal, ULONG mask) {
    auto it = entities_.find(terminal);
    if (it != entities_.end()) it->second.connected = mask;
}

void UacModel::SetTerminalTypes(UCHAR terminal, std::vector<USHORT> types) {
    auto it = entities_.find(terminal);
    // An empty list is ignored. A new list also resets the current type to its first entry.
    if (it == entities_.end() || types.empty()) return;
    it->second.types = std::move(types);
    it->second.currentType = it->second.types.front();
}

USHORT UacModel::CurrentTerminalType(UCHAR terminal) const {
    auto it = entities_.find(terminal);
    return it == entities_.end() ? 0 : it->second.currentType;
}

// Returns false for an unknown terminal or for a type outside its list, including when no list was
// set.
bool UacModel::SelectTerminalType(UCHAR terminal, USHORT type) {
    auto it = entities_.find(terminal);
    if (it == entities_.end()) return false;
    const std::vector<USHORT>& types = it->second.types;
    if (std::find(types.begin(), types.end(), type) == types.end()) return false;
    it->second.currentType = type;
    return true;
}

// Replaces both the advertised and the accepted rates and drops subranges, so RANGE lists discrete
// rates again. The current rate is left as it is.
void UacModel::SetClockRates(UCHAR clock, std::vector<ULONG> rates) {
    auto it = entities_.find(clock);
    if (it == entities_.end() || it->second.subtype != UAC2_CLOCK_SOURCE) return;
    it->second.rates = rates;
    it->second.accepted = std::move(rates);
    it->second.subranges.clear();
}

// Only the RANGE answer changes; the accepted rates stay as they were.
void UacModel::SetClockSubranges(UCHAR clock, std::vector<ClockSubrange> subranges) {
    auto it = entities_.find(clock);
    if (it == entities_.end() || it->second.subtype != UAC2_CLOCK_SOURCE) return;
    it->second.subranges = std::move(subranges);
}

// Affects only which rates a SET accepts, and does not check the entity's subtype.
void UacModel::SetClockAcceptedRates(UCHAR clock, std::vector<ULONG> rates) {
    auto it = entities_.find(clock);
    if (it != entities_.end()) it->second.accepted = std::move(rates);
}

void UacModel::SetClockValid(UCHAR clock, bool valid) {
    auto it = entities_.find(clock);
    if (it != entities_.end()) it->second.clockValid = valid;
}

ULONG UacModel::ClockRate(UCHAR clock) const {
    auto it = entities_.find(clock);
    return it == entities_.end() ? 0 : it->second.rate;
}

bool UacModel::IsClockSource(UCHAR id) const {
    auto it = entities_.find(id);
    return it != entities_.end() && it->second.subtype == UAC2_CLOCK_SOURCE;
}

bool UacModel::IsFeatureUnit(UCHAR id) const {
    auto it = entities_.find(id);
    return it != entities_.end() && it->second.subtype == UAC_FEATURE_UNIT;
}

// Overrides the bitmap HandleStreamingInterface would otherwise build from the layout.
void UacModel::SetValidAlternates(UCHAR number, ULONG mask) { validAlts_[number] = mask; }

}  // namespace simusb
