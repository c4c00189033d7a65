/*
 * Tests the descriptor text format from both directions. Fixture files and inline texts are parsed
 * and compared with the sets built in code. The error cases check that a failed parse reports the
 * right line and a message fragment, and that it leaves its output set untouched. The text, memory
 * and clock cases pin down how lines become UTF-16 strings, unit memory blocks and ordered
 * subranges. The device test shows that a memory line changes how a plugged device answers control
 * requests. The round-trip test runs FormatDescriptorText output back through ParseDescriptorText
 * and asserts on the exact lines the formatter chooses.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/descriptor_file.h"
#include "platform/usb/usb_port.h"
#include "tests/support/kernel_test.h"

namespace {

using simusb::Bytes;
using simusb::DescriptorFileError;
using simusb::DescriptorSet;
using simusb::UsbSpeed;

// Joins the directory given by the USB_FIXTURE_DIR macro with the file name, so the fixtures are
// found wherever the tests run.
std::string Fixture(const char* name) { return std::string(USB_FIXTURE_DIR) + "/" + name; }

// One fixture file, the speed it is loaded at, and the function that builds the set the file must
// equal; name becomes the test's suffix.
struct FixtureCase {
    const char* name;
    const char* file;
    UsbSpeed speed;
    DescriptorSet (*build)();
};

class DescriptorFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// The parse error message is streamed only when loading fails; success alone is not enough, since
// the whole loaded set must compare equal to the built one.
TEST_P(DescriptorFixtureTest, LoadsTheBuiltSet) {
    const FixtureCase& c = GetParam();
    DescriptorSet loaded;
    DescriptorFileError error;
    ASSERT_TRUE(simusb::LoadDescriptorFile(Fixture(c.file), c.speed, &loaded, &error))
        << error.message;
    EXPECT_TRUE(loaded == c.build());
}

INSTANTIATE_TEST_SUITE_P(
    DescriptorFile, DescriptorFixtureTest,
    ::testing::Values(
        FixtureCase{"Uac1Headset", "uac1_headset.txt", UsbSpeed::Full, simusb::BuildUac1Headset},
        FixtureCase{"Uac2AsyncDevice", "uac2_async_device.txt", UsbSpeed::High,
                    simusb::BuildUac2AsyncDevice}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected set is the built headset with only string index 2 replaced, so any other difference
// the CRLF file causes fails the comparison, and the two trailing spaces of that string must
// survive the line endings.
TEST(DescriptorFile, CrlfReplayConcatenatesAndKeepsTrailingBlanks) {
    DescriptorSet loaded;
    DescriptorFileError error;
    ASSERT_TRUE(simusb::LoadDescriptorFile(Fixture("uac1_headset_replay_crlf.txt"),
                                           UsbSpeed::Full, &loaded, &error))
        << error.message;
    DescriptorSet expected = simusb::BuildUac1Headset();
    expected.strings[2] = simusb::BuildStringDescriptor(u"Replayed Headset  ");
    EXPECT_TRUE(loaded == expected);
}

// line is the 1-based line the parser must report in error.line; message is a fragment that must
// appear somewhere in error.message.
struct ErrorCase {
    const char* name;
    std::string text;
    int line;
    const char* message;
};

class DescriptorFileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DescriptorFileErrorTest, NamesTheLineAndLoadsNothing) {
    const ErrorCase& c = GetParam();
    DescriptorSet out;
    // Sentinel values: a parse that fails must not write into out, so device keeps its one byte
    // and configuration stays empty.
    out.device = {0xAA};
    DescriptorFileError error;
    EXPECT_FALSE(simusb::ParseDescriptorText(c.text, UsbSpeed::Full, &out, &error));
    EXPECT_EQ(error.line, c.line);
    // The message must also carry the line as a "line N: " prefix, not only the numeric field.
    EXPECT_NE(error.message.find("line " + std::to_string(c.line) + ": "), std::string::npos)
        << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    EXPECT_EQ(out.device, Bytes{0xAA});
    EXPECT_TRUE(out.configuration.empty());
}

const std::string kHead = "device: 12 01\nconfig: 09 02\n";

// Device and the class 2.0 configuration (clock source 10) on two lines.
std::string Uac2Head() {
    // Each configuration byte becomes two lowercase hex digits with no separators; the 4-byte
    // buffer holds the two digits and the terminator.
    std::string hex;
    for (uint8_t b : simusb::BuildUac2AsyncDevice().configuration) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%02x", b);
        hex += buf;
    }
    return "device: 12 01\nconfig: " + hex + "\n";
}
const std::string kUac2Head = Uac2Head();

INSTANTIATE_TEST_SUITE_P(
    DescriptorFile, DescriptorFileErrorTest,
    ::testing::Values(
        ErrorCase{"NoDevice", "# only a comment\nconfig: 09 02\n", 2, "no 'device:'"},
        ErrorCase{"NoConfig", "device: 12 01\n\n", 2, "no 'config:'"},
        ErrorCase{"SecondDevice", kHead + "device: 12\n", 3, "second 'device:'"},
        ErrorCase{"OddDigits", "device: 12 1\n", 1, "odd number"},
        ErrorCase{"NotHex", "\r\n  device: 12 0g\r\n", 2, "not hex"},
        ErrorCase{"EmptyConfig", kHead + "config:   \n", 3, "no bytes"},
        ErrorCase{"UnknownKeyword", kHead + "strings 1: x\n", 3, "unknown keyword"},
        ErrorCase{"NoColon", kHead + "device 12\n", 3, "expected"},
        ErrorCase{"DuplicateStringIndex", kHead + "string 1: a\nstring 0x01 hex: 02 03\n", 4,
                  "second string"},
        ErrorCase{"IndexAbove255", kHead + "string 256: a\n", 3, "bad string index"},
        ErrorCase{"IndexNotNumber", kHead + "string 1a: a\n", 3, "bad string index"},
        ErrorCase{"NoSpaceAfterColon", kHead + "string 1:a\n", 3, "one space"},
        ErrorCase{"InvalidUtf8", kHead + "string 1: \xff\n", 3, "UTF-8"},
        ErrorCase{"OverlongUtf8", kHead + "string 1: \xc0\xaf\n", 3, "UTF-8"},
        ErrorCase{"EncodedSurrogate", kHead + "string 1: \xed\xa0\x80\n", 3, "UTF-8"},
        ErrorCase{"TruncatedUtf8", kHead + "string 1: ab\xe2\x82", 3, "UTF-8"},
        ErrorCase{"TextAbove126Units", kHead + "string 1: " + std::string(127, 'a') + "\n", 3,
                  "126"},
        ErrorCase{"SurrogatePairsAbove126Units",
                  kHead + "string 1: " + [] {
                      // 64 copies of a 4-byte UTF-8 sequence that the SurrogatePair text case
                      // shows becoming one surrogate pair: 64 characters give 128 UTF-16 units,
                      // above the 126 limit even though 127 ASCII characters are needed to fail
                      // otherwise.
                      std::string s;
                      for (int i = 0; i < 64; ++i) s += "\xf0\x9f\x8e\xb5";
                      return s;
                  }() + "\n",
                  3, "126"},
        ErrorCase{"EmptyStringHex", kHead + "string 3 hex:\n", 3, "no bytes"},
        ErrorCase{"EmptyConfig2", kHead + "config2: \n", 3, "no bytes"},
        ErrorCase{"ClockWithoutClockSources", kHead + "clock 10: 48000\n# end\n", 3,
                  "names no clock source"},
        ErrorCase{"ClockIdNamesATerminal",
                  "device: 12 01\nclock 1: 48000\n" + kUac2Head.substr(14), 2,
                  "names no clock source"},
        ErrorCase{"ClockIdNotNumber", kUac2Head + "clock 0x0g: 48000\n", 3, "bad clock id"},
        ErrorCase{"ClockIdAbove255", kUac2Head + "clock 266: 48000\n", 3, "bad clock id"},
        ErrorCase{"SecondClock", kUac2Head + "clock 10: 48000\nclock 0x0a: 44100\n", 4,
                  "second clock"},
        ErrorCase{"EmptyClockList", kUac2Head + "clock 10: \t \n", 3, "no clock subranges"},
        ErrorCase{"RateNotDecimal", kUac2Head + "clock 10: 48000 0xbb80\n", 3, "'0xbb80'"},
        ErrorCase{"RateAbove32Bits", kUac2Head + "clock 10: 4294967296\n", 3, "bad clock"},
        ErrorCase{"NegativeRate", kUac2Head + "clock 10: -48000\n", 3, "bad clock"},
        ErrorCase{"RangeWithoutResolution", kUac2Head + "clock 10: 8000-96000\n", 3,
                  "MIN-MAX/RES"},
        ErrorCase{"ResolutionBeforeRange", kUac2Head + "clock 10: 8000/1-96000\n", 3,
                  "MIN-MAX/RES"},
        ErrorCase{"RangeMissingMax", kUac2Head + "clock 10: 8000-/1\n", 3, "MIN-MAX/RES"},
        ErrorCase{"MinAboveMax", kUac2Head + "clock 10: 96000-8000/1\n", 3, "MIN above MAX"},
        ErrorCase{"MemoryWithoutAudioControl", kHead + "memory 2: 00\n# end\n", 3,
                  "memory 2 names no feature unit"},
        ErrorCase{"MemoryOfATerminal", "device: 12 01\nmemory 1: 00\n" + kUac2Head.substr(14), 2,
                  "memory 1 names no feature unit"},
        ErrorCase{"MemoryOfAClockSource", kUac2Head + "memory 0x0a: 00\n", 3,
                  "memory 10 names no feature unit"},
        ErrorCase{"MemoryOfNoUnit", kUac2Head + "memory 9: 00\n", 3, "memory 9 names no feature unit"},
        ErrorCase{"MemoryIdNotNumber", kUac2Head + "memory two: 00\n", 3, "bad memory unit id"},
        ErrorCase{"MemoryIdAbove255", kUac2Head + "memory 0x102: 00\n", 3, "bad memory unit id"},
        ErrorCase{"SecondMemory", kUac2Head + "memory 2: 00\nmemory 0x02: 01\n", 4, "second memory"},
        ErrorCase{"EmptyMemory", kUac2Head + "memory 2:  \n", 3, "no bytes"},
        ErrorCase{"MemoryNotHex", kUac2Head + "memory 2: 00 0x15\n", 3, "not hex"},
        ErrorCase{"MemoryOddDigits", kUac2Head + "memory 2: 001\n", 3, "odd number"},
        ErrorCase{"MemoryAbove65535Bytes", kUac2Head + "memory 2: " + std::string(2 * 65536, 'a') + "\n", 3,
                  "memory above 65535 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// One string line and the UTF-16 text that string index 7 must hold after parsing.
struct TextCase {
    const char* name;
    std::string line;
    std::u16string text;
};

class DescriptorFileTextTest : public ::testing::TestWithParam<TextCase> {};

// The appended "\r\n" checks that only the line ending is dropped while other trailing blanks stay
// in the text; the speed argument must also end up in the set.
TEST_P(DescriptorFileTextTest, StoresTextVerbatimAsUtf16) {
    const TextCase& c = GetParam();
    DescriptorSet set;
    DescriptorFileError error;
    ASSERT_TRUE(simusb::ParseDescriptorText(kHead + c.line + "\r\n", UsbSpeed::High, &set, &error))
        << error.message;
    EXPECT_EQ(set.speed, UsbSpeed::High);
    ASSERT_EQ(set.strings.count(7), 1u);
    EXPECT_EQ(set.strings[7], simusb::BuildStringDescriptor(c.text));
}

// Exactly one space after the colon is the separator, so "string 7:" and "string 7: " both give
// empty text and "string 0x07:   x" keeps two leading spaces. A '#' after the separator is text,
// not a comment. 126 units is the largest length accepted.
INSTANTIATE_TEST_SUITE_P(
    DescriptorFile, DescriptorFileTextTest,
    ::testing::Values(TextCase{"Plain", "string 7: Headset", u"Headset"},
                      TextCase{"TrailingBlanks", "string 7: Head set \t ", u"Head set \t "},
                      TextCase{"LeadingBlanks", "string 0x07:   x", u"  x"},
                      TextCase{"Empty", "string 7:", u""},
                      TextCase{"OnlyTheSeparator", "string 7: ", u""},
                      TextCase{"HashInside", "string 7: # not a comment", u"# not a comment"},
                      TextCase{"NonAscii", "string 7: Kopfh\xc3\xb6rer \xe2\x82\xac",
                               u"Kopfh\u00f6rer \u20ac"},
                      TextCase{"SurrogatePair", "string 7: \xf0\x9f\x8e\xb5!", u"\U0001F3B5!"},
                      TextCase{"Exactly126Units", "string 7: " + std::string(126, 'z'),
                               std::u16string(126, u'z')}),
    [](const auto& info) { return std::string(info.param.name); });

// One memory line, the unit id it names and the bytes that unit's block must hold.
struct MemoryCase {
    const char* name;
    std::string line;
    uint8_t unit;
    Bytes bytes;
};

class DescriptorFileMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

// Parsed after kUac2Head, whose configuration holds the feature unit ids these lines need.
TEST_P(DescriptorFileMemoryTest, LoadsTheUnitsBytes) {
    const MemoryCase& c = GetParam();
    DescriptorSet set;
    DescriptorFileError error;
    ASSERT_TRUE(simusb::ParseDescriptorText(kUac2Head + c.line + "\n", UsbSpeed::High, &set, &error))
        << error.message;
    ASSERT_EQ(set.memories.size(), 1u);
    EXPECT_EQ(set.memories[c.unit], c.bytes);
}

// HexIdBlanksAndCr shows that leading blanks, a tab as separator, mixed-case digits, pairs written
// without spaces ("0a0B" gives 0x0A and 0x0B) and a trailing CR are all accepted.
// Exactly65535Bytes writes 131070 digits, the largest block allowed.
INSTANTIATE_TEST_SUITE_P(
    DescriptorFile, DescriptorFileMemoryTest,
    ::testing::Values(MemoryCase{"Decimal", "memory 2: 00 15 ff", 2, {0x00, 0x15, 0xFF}},
                      MemoryCase{"HexIdBlanksAndCr", "  memory 0x05:\t0a0B  0c\r", 5, {0x0A, 0x0B, 0x0C}},
                      MemoryCase{"Exactly65535Bytes", "memory 5: " + std::string(2 * 65535, '7'), 5,
                                 Bytes(65535, 0x77)}),
    [](const auto& info) { return std::string(info.param.name); });

// A feature unit's vendor control block (class 1.0): 16 bytes not
// interpreted, L = 21, control size 2, channel 0 with 0x8B and 0x8C.
constexpr char kVendorBlockHex[] = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 15 00 02 00 0c";

// Parses the formatted headset text, so a memory line can be added to a set that otherwise equals
// the built one; EXPECT_TRUE is used because gtest's ASSERT macros cannot be used in a function
// that returns a value.
class DescriptorFileDeviceTest : public sim::KernelTest {
protected:
    // The built-in headset (feature unit 2) as text, with the extra lines.
    std::unique_ptr<simusb::SimUsbPort> Plug(const std::string& extra) {
        DescriptorSet set;
        DescriptorFileError error;
        EXPECT_TRUE(simusb::ParseDescriptorText(simusb::FormatDescriptorText(simusb::BuildUac1Headset()) + extra,
                                                UsbSpeed::Full, &set, &error))
            << error.message;
        return std::make_unique<simusb::SimUsbPort>(set);
    }
    // The answer's bytes, or nothing for a stall.
    static std::optional<Bytes> Get(simusb::SimDevice& device, UCHAR type, UCHAR request, USHORT value, USHORT length) {
        // The buffer is as long as the request and is cut to the bytes the device reports; wIndex
        // 0x0200 addresses unit 2 on interface 0.
        Bytes buffer(length);
        const simusb::ControlResult r =
            device.HandleControlTransfer({type, request, value, 0x0200, length}, buffer.data(), length);
        if (r.status != USBD_STATUS_SUCCESS) return std::nullopt;
        buffer.resize(r.bytes);
        return buffer;
    }
};

// The memory line's block answers GET_MEM, and its vendor selectors answer
// and keep what is set; without the line both stall, as before.
TEST_F(DescriptorFileDeviceTest, MemoryLineMakesTheBlockAndItsVendorSelectorsAnswer) {
    // 0xA1, 0xC1 and 0x41 are the standard request types for a class IN, vendor IN and vendor OUT
    // request to an interface; 0x81 and 0x85 are GET_CUR and GET_MEM.
    constexpr UCHAR kClassIn = 0xA1, kVendorIn = 0xC1, kVendorOut = 0x41, kGetCur = 0x81, kGetMem = 0x85;
    auto plain = Plug("");
    EXPECT_FALSE(Get(plain->device(), kClassIn, kGetMem, 0, 21));
    EXPECT_FALSE(Get(plain->device(), kVendorIn, kGetCur, 0x8B00, 1));
    // Releases the plain port before the second one is created, so only one port exists at a time.
    plain.reset();

    auto port = Plug(std::string("memory 2: ") + kVendorBlockHex + "\n");
    simusb::SimDevice& device = port->device();
    // Asks for 64 bytes but must get exactly the 21-byte block, whose length field is 0x15.
    const auto block = Get(device, kClassIn, kGetMem, 0, 64);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 21u);
    // wValue 0x10 reads from offset 16: bytes 16 and 17 of the block are 15 00, the little-endian
    // length 21.
    EXPECT_EQ(Get(device, kClassIn, kGetMem, 0x10, 2), (Bytes{0x15, 0x00}));
    // The selector sits in the high byte of wValue. Each one starts at 0, and after a vendor OUT
    // request 0x01 carrying 1, a later read returns 1.
    for (USHORT selector : {0x8B00, 0x8C00}) {
        EXPECT_EQ(Get(device, kVendorIn, kGetCur, selector, 1), Bytes{0x00}) << std::hex << selector;
        uint8_t on = 1;
        EXPECT_EQ(device.HandleControlTransfer({kVendorOut, 0x01, selector, 0x0200, 1}, &on, 1).status,
                  USBD_STATUS_SUCCESS);
        EXPECT_EQ(Get(device, kVendorIn, kGetCur, selector, 1), Bytes{0x01}) << std::hex << selector;
    }
    EXPECT_FALSE(Get(device, kVendorIn, kGetCur, 0x8A00, 1)) << "a selector the block does not name";
}

// Adds data the formatter cannot write as plain text: stray configuration bytes, padded and empty
// strings, a control character, a lone surrogate, a length byte that disagrees with the data, a
// wrong descriptor type and an index above 127.
DescriptorSet AwkwardSet() {
    DescriptorSet s = simusb::BuildUac2AsyncDevice();
    s.configuration.push_back(0x00);  // bytes after the last well-formed descriptor
    s.configuration.push_back(0x07);
    s.strings[4] = simusb::BuildStringDescriptor(u"  padded  ");
    s.strings[5] = simusb::BuildStringDescriptor(u"");
    s.strings[6] = simusb::BuildStringDescriptor(u"tab\there");      // control character
    s.strings[7] = Bytes{0x06, 0x03, 0x00, 0xD8, 0x41, 0x00};       // lone surrogate
    s.strings[8] = Bytes{0x09, 0x03, 0x41, 0x00};                   // bLength lies
    s.strings[9] = Bytes{0x04, 0x04, 0x41, 0x00};                   // not a string descriptor
    s.strings[200] = simusb::BuildStringDescriptor(u"\U0001F3B5 note");
    return s;
}

// Two configurations, clock lines of each kind and two memory lines.
DescriptorSet TwoConfigurationSet() {
    DescriptorSet s = simusb::BuildUac2AsyncDevice();
    s.configuration2 = simusb::BuildUac1Headset().configuration;
    s.configuration2.push_back(0x01);  // a stray byte after the last descriptor
    // Subranges with MIN equal to MAX and resolution 0 are written as one rate, while
    // 4294967295-4294967295/7 keeps the range form because its resolution is not 0; the 32-bit
    // maximum rate must survive the trip.
    s.clocks[10] = {{44100, 44100, 0}, {8000, 192000, 1}, {48000, 48000, 0},
                    {4294967295u, 4294967295u, 7}};
    s.memories[2] = {0x00, 0x01, 0xFE};
    s.memories[5] = Bytes(300, 0x5A);
    return s;
}

// A bare rate N gives {N, N, 0}, so "44100-44100/0" and "0" give the same kind of subrange. The
// hex id 0x0A, the tab, the leading blanks and the CR are all accepted. Order is kept, and no
// second configuration appears.
TEST(DescriptorFile, ClockLinesKeepTheirSubrangesInOrder) {
    DescriptorSet loaded;
    DescriptorFileError error;
    ASSERT_TRUE(simusb::ParseDescriptorText(
        kUac2Head + "  clock 0x0A:\t96000  8000-96000/0 44100-44100/0 0\r\n", UsbSpeed::High,
        &loaded, &error))
        << error.message;
    const std::vector<simusb::ClockSubrange> expected = {
        {96000, 96000, 0}, {8000, 96000, 0}, {44100, 44100, 0}, {0, 0, 0}};
    EXPECT_EQ(loaded.clocks.at(10), expected);
    EXPECT_EQ(loaded.clocks.size(), 1u);
    EXPECT_TRUE(loaded.configuration2.empty());
}

// On failure the formatted text is printed, so the line the parser rejected can be seen.
TEST(DescriptorFile, RoundTripGivesTheSameSet) {
    for (const DescriptorSet& original : {simusb::BuildUac1Headset(),
                                          simusb::BuildUac2AsyncDevice(), AwkwardSet(),
                                          TwoConfigurationSet()}) {
        const std::string text = simusb::FormatDescriptorText(original);
        DescriptorSet back;
        DescriptorFileError error;
        ASSERT_TRUE(simusb::ParseDescriptorText(text, original.speed, &back, &error))
            << error.message << "\n" << text;
        EXPECT_TRUE(back == original) << text;
    }
    // The two stray bytes come out on a config line of their own, yet the round trip gives back
    // one configuration, so repeated config lines are joined. Strings that text cannot carry
    // exactly are written as hex. An empty string has no separator space.
    const std::string awkward = simusb::FormatDescriptorText(AwkwardSet());
    EXPECT_NE(awkward.find("string 4:   padded  \n"), std::string::npos);
    EXPECT_NE(awkward.find("string 5:\n"), std::string::npos);
    EXPECT_NE(awkward.find("string 6 hex: "), std::string::npos);
    EXPECT_NE(awkward.find("string 7 hex: "), std::string::npos);
    EXPECT_NE(awkward.find("config: 00 07\n"), std::string::npos);
    const std::string two = simusb::FormatDescriptorText(TwoConfigurationSet());
    EXPECT_NE(two.find("\nconfig2: 09 02 "), std::string::npos);
    EXPECT_NE(two.find("\nconfig2: 01\n"), std::string::npos);
    EXPECT_NE(two.find("\nclock 10: 44100 8000-192000/1 48000 4294967295-4294967295/7\n"),
              std::string::npos);
    EXPECT_NE(two.find("\nmemory 2: 00 01 fe\n"), std::string::npos);
}

}  // namespace
