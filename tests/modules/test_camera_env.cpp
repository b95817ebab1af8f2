/*
 * Feeds text in the form of a camera's console output to the parsers and checks what lands in the
 * module record. A test stores text through SaveEnvText or SaveVersionText, runs ParseDeviceEnv or
 * ParseFpgaVersion, and compares fields of DeviceModules. The console buffer and the record are
 * shared by the whole program, so the fixture resets them around each test that uses them.
 * Parameter tables cover the key and reply forms, and the last tests call GetFpgaGroup with plain
 * numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "camera_env.h"
#include "module_records.h"
#include "modules_fixture.h"

namespace {

using namespace std::string_literals;

void Collect(const std::string& text) {
    // The length is passed explicitly, so the string's terminating zero is not stored.
    SaveEnvText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

class CameraEnvTest : public ModulesTest {};

enum class Field { HeaderVersion, Vendor, Product, Model, Id, Version, Date, Size, Crc, Group };

// Widens fields of different sizes to one type, so that a single table can check them all. The
// field's own width still shows: a header version of -1 reads 0xFF, not 64 one bits. The entry is
// looked up for header fields as well, so slot must be a valid index even there.
uint64_t ReadField(Field field, int slot) {
    const ModuleRecord& camera = DeviceModules();
    const ModuleEntry& entry = camera.entries[slot];
    switch (field) {
        case Field::HeaderVersion:
            return camera.headerVersion;
        case Field::Vendor:
            return camera.vendor;
        case Field::Product:
            return camera.product;
        case Field::Model:
            return camera.model;
        case Field::Id:
            return entry.id;
        case Field::Version:
            return entry.version;
        case Field::Date:
            return entry.date;
        case Field::Size:
            return entry.size;
        case Field::Crc:
            return entry.crc;
        case Field::Group:
            return entry.group;
    }
    return 0;
}

struct EnvCase {
    const char* name;
    std::string text;
    Field field;
    int slot;  // entry for the per-slot fields
    uint64_t expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row runs as a test of its own on reset records, so a row whose line must be ignored expects
// the initial value, such as 0xFF for an id or 0xFFFF for the vendor.
class EnvParseTest : public CameraEnvTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvParseTest, StoresTheValue) {
    const EnvCase& c = GetParam();
    Collect(c.text);
    ParseDeviceEnv();
    EXPECT_EQ(ReadField(c.field, c.slot), c.expected) << c.text;
}

// A line of exactly n bytes with its line feed: "vendor=", blanks, "12".
std::string VendorLineOfLength(size_t n) {
    // The key with its equals sign takes 7 bytes and the ending 3, so n = 127 gives 117 blanks. n
    // must be at least 10, as the subtraction would wrap below that.
    return "vendor=" + std::string(n - 10, ' ') + "12\n";
}

// Header values are decimal and keep the low bits that fit the field: 65537 is 0x10001, so the
// 16-bit vendor reads 1. A value without digits is 0, not the initial value. A last line with no
// line feed is ignored, and so is a line of 128 bytes or more, counted with its line feed. The
// lambda makes test names of the case names, so they must be unique within the table and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    HeaderKeys, EnvParseTest,
    ::testing::Values(
        EnvCase{"CommandEchoSkipped", "printenv header_ver\nheader_ver=2\n", Field::HeaderVersion,
                0, 2},
        EnvCase{"BlanksAroundEquals", "header_ver = 2\n", Field::HeaderVersion, 0, 2},
        EnvCase{"KeyCaseMatters", "Header_ver=2\n", Field::HeaderVersion, 0, 0xFF},
        EnvCase{"LeadingBlankIsNoKey", " vendor=5\n", Field::Vendor, 0, 0xFFFF},
        EnvCase{"VendorLow16Bits", "vendor=65537\n", Field::Vendor, 0, 1},
        EnvCase{"MinusOneIsAllOnes", "header_ver=-1\n", Field::HeaderVersion, 0, 0xFF},
        EnvCase{"MinusTwo", "header_ver=-2\n", Field::HeaderVersion, 0, 0xFE},
        EnvCase{"PlusSign", "product=+16\n", Field::Product, 0, 16},
        EnvCase{"EmptyValue", "model=\n", Field::Model, 0, 0},
        EnvCase{"NoDigits", "model=abc\n", Field::Model, 0, 0},
        EnvCase{"DigitsUpToOtherCharacter", "product=16x7\n", Field::Product, 0, 16},
        EnvCase{"FirstEqualsSign", "vendor=12=3\n", Field::Vendor, 0, 12},
        EnvCase{"LongerKeyCounts", "modelname=7\n", Field::Model, 0, 7},
        // Past 64 bits the low bits are still those of the written number.
        EnvCase{"HugeNumberKeepsLowBits", "vendor=12345678901234567890123\n", Field::Vendor, 0,
                0x44CB},
        EnvCase{"HugeNumberLow8Bits", "header_ver=12345678901234567890123\n", Field::HeaderVersion,
                0, 203},
        EnvCase{"LaterLineWins", "vendor=1\nvendor=2\n", Field::Vendor, 0, 2},
        EnvCase{"FinalLineWithoutLineFeed", "vendor=1\nvendor=2", Field::Vendor, 0, 1},
        EnvCase{"CarriageReturnsEndLines", "vendor=3\r\nmodel=4\r\n", Field::Vendor, 0, 3},
        EnvCase{"LineOf127Bytes", VendorLineOfLength(127), Field::Vendor, 0, 12},
        EnvCase{"LineOf128BytesIgnored", VendorLineOfLength(128), Field::Vendor, 0, 0xFFFF},
        EnvCase{"LongLineIgnoredWhole", VendorLineOfLength(500) + "vendor=9\n", Field::Vendor, 0,
                9}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SlotKeys, EnvParseTest,
    ::testing::Values(
        EnvCase{"Version", "file_ver2=1.0.3.1\n", Field::Version, 2, 0x01000301},
        EnvCase{"VersionSetsId", "file_ver2=1.0.3.1\n", Field::Id, 2, 2},
        EnvCase{"VersionPartsModulo256", "file_ver1=256.1.2.3\n", Field::Version, 1, 0x00010203},
        EnvCase{"NegativePart", "file_ver1=1.-1.3.4\n", Field::Version, 1, 0x01FF0304},
        EnvCase{"FifthPartIgnored", "file_ver1=1.2.3.4.5\n", Field::Version, 1, 0x01020304},
        EnvCase{"NoSlotIsSlot0", "file_ver=1.2.3.4\n", Field::Version, 0, 0x01020304},
        EnvCase{"NoSlotSetsId0", "file_ver=1.2.3.4\n", Field::Id, 0, 0},
        EnvCase{"SlotAboveFiveIsFive", "file_ver9=1.2.3.4\n", Field::Version, 5, 0x01020304},
        EnvCase{"SlotAboveFiveSetsId5", "file_ver9=1.2.3.4\n", Field::Id, 5, 5},
        EnvCase{"HugeSlotIsFive", "file_crc12345678901234567890123=7\n", Field::Crc, 5, 7},
        EnvCase{"SlotAfterBlank", "file_ver 2=1.0.0.0\n", Field::Version, 2, 0x01000000},
        EnvCase{"SlotWithPlus", "file_size+3=10\n", Field::Size, 3, 0x10},
        EnvCase{"LongerKeyIsFileVer", "file_version=1.2.3.4\n", Field::Version, 0, 0x01020304},
        EnvCase{"LongerKeyCrc32", "file_crc32=ABC\n", Field::Crc, 5, 0xABC},
        EnvCase{"SizeHex", "file_size1=3FF\n", Field::Size, 1, 1023},
        EnvCase{"SizeLow32Bits", "file_size2=123456789\n", Field::Size, 2, 0x23456789},
        EnvCase{"SizeMinusOne", "file_size0=-1\n", Field::Size, 0, 0xFFFFFFFF},
        EnvCase{"CrcWithPrefix", "file_crc0=0x1A\n", Field::Crc, 0, 0x1A},
        EnvCase{"CrcUpperPrefix", "file_crc0=0XaB\n", Field::Crc, 0, 0xAB},
        EnvCase{"CrcPrefixWithoutDigits", "file_crc0=0xg\n", Field::Crc, 0, 0},
        EnvCase{"GroupHex", "file_group4=1A\n", Field::Group, 4, 26},
        EnvCase{"GroupLow8Bits", "file_group4=1FE\n", Field::Group, 4, 0xFE},
        EnvCase{"GroupSetsId", "file_group4=1A\n", Field::Id, 4, 4},
        EnvCase{"DateHex", "file_date3=FF\n", Field::Date, 3, 255},
        EnvCase{"DatePaddedAsWritten", "file_date3=            1F\n", Field::Date, 3, 0x1F},
        EnvCase{"DateFull64Bits", "file_date3=FEDCBA9876543210\n", Field::Date, 3,
                0xFEDCBA9876543210},
        EnvCase{"DatePast64Bits", "file_date3=1FEDCBA9876543210\n", Field::Date, 3,
                0xFEDCBA9876543210},
        EnvCase{"NoEqualsSignIgnored", "file_ver1 1.2.3.4\n", Field::Id, 1, 0xFF},
        // Fewer than four parts: the parts that are there, the rest 0.
        EnvCase{"TwoParts", "file_ver3=1.2\n", Field::Version, 3, 0x01020000},
        EnvCase{"OnePart", "file_ver3=7\n", Field::Version, 3, 0x07000000},
        EnvCase{"NoParts", "file_ver3=\n", Field::Version, 3, 0},
        EnvCase{"NoPartsSetsId", "file_ver3=\n", Field::Id, 3, 3},
        EnvCase{"ShortVersionReplacesOld", "file_ver3=1.2.3.4\nfile_ver3=5.6\n", Field::Version, 3,
                0x05060000},
        EnvCase{"EmptyPart", "file_ver3=1..3.4\n", Field::Version, 3, 0x01000304},
        // A negative slot names no entry.
        EnvCase{"NegativeSlotIgnored", "file_ver-1=1.2.3.4\n", Field::Id, 1, 0xFF},
        EnvCase{"NegativeSlotNotSlot0", "file_ver-1=1.2.3.4\n", Field::Id, 0, 0xFF},
        EnvCase{"MinusZeroSlotIgnored", "file_crc-0=5\n", Field::Crc, 0, 0},
        EnvCase{"MinusAfterBlankIgnored", "file_size -2=5\n", Field::Id, 0, 0xFF}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

// The echoed commands and the error line have no equals sign, so they set nothing. The vendor is
// decimal (4660 is 0x1234), while the digits of the padded date are taken as hex, which turns
// 20240101 into 0x20240101.
TEST_F(CameraEnvTest, ParsesAFullEnvironmentReply) {
    Collect(
        "printenv header_ver\r\nheader_ver=1\r\nprintenv vendor\r\nvendor=4660\r\n"
        "printenv product\r\nproduct=16\r\nprintenv model\r\nmodel=3\r\n"
        "printenv file_ver1\r\nfile_ver1=1.0.3.1\r\n"
        "printenv file_date1\r\nfile_date1=        20240101\r\n"
        "printenv file_size1\r\nfile_size1=00060000\r\n"
        "printenv file_crc1\r\nfile_crc1=0BADF00D\r\n"
        "printenv file_group1\r\nfile_group1=00000002\r\n"
        "printenv file_ver2\r\n## Error: \"file_ver2\" not defined\r\n");
    ParseDeviceEnv();

    const ModuleRecord& camera = DeviceModules();
    EXPECT_EQ(camera.headerVersion, 1);
    EXPECT_EQ(camera.vendor, 4660);
    EXPECT_EQ(camera.product, 16);
    EXPECT_EQ(camera.model, 3);
    const ModuleEntry& loader = camera.entries[1];
    EXPECT_EQ(loader.id, 1);
    EXPECT_EQ(loader.version, 0x01000301u);
    EXPECT_EQ(loader.date, 0x20240101u);
    EXPECT_EQ(loader.size, 0x60000u);
    EXPECT_EQ(loader.crc, 0x0BADF00Du);
    EXPECT_EQ(loader.group, 2);
    // Slot 2 was asked for but answered with an error, so it must look just like the slots that
    // the text never mentions.
    for (int slot : {0, 2, 3, 4, 5}) {
        EXPECT_EQ(camera.entries[slot].id, 0xFF) << slot;
        EXPECT_EQ(camera.entries[slot].group, 0xFF) << slot;
        EXPECT_EQ(camera.entries[slot].version, 0u) << slot;
    }
}

// All entries are checked, so a line that landed in slot 0, or in slot 5 by way of -5, would show.
// The key file_group- has a minus sign without digits and is ignored as well.
TEST_F(CameraEnvTest, NegativeSlotWritesNoEntry) {
    Collect("file_ver-1=1.2.3.4\nfile_date-5=FF\nfile_group-=1\n");
    ParseDeviceEnv();
    for (const ModuleEntry& entry : DeviceModules().entries) {
        EXPECT_EQ(entry.id, 0xFF);
        EXPECT_EQ(entry.version, 0u);
        EXPECT_EQ(entry.date, 0u);
        EXPECT_EQ(entry.group, 0xFF);
    }
}

TEST_F(CameraEnvTest, ZeroByteEndsTheParse) {
    // The appenders never store a zero byte inside the text; the parse stops at
    // one all the same.
    Collect("vendor=1\nmodel=2\n");
    ConsoleBuffer& buffer = const_cast<ConsoleBuffer&>(TheConsoleBuffer());
    // The first line takes indexes 0 to 8, so index 9 is the m of model. With a zero there the
    // second line is not reached and model keeps its initial value.
    buffer.text[9] = 0;
    ParseDeviceEnv();
    EXPECT_EQ(DeviceModules().vendor, 1);
    EXPECT_EQ(DeviceModules().model, 0xFFFF);
}

TEST_F(CameraEnvTest, EmptyBufferChangesNothing) {
    // 7 differs from the initial 0xFFFF, so a parse that resets fields it finds no line for fails
    // as well.
    DeviceModules().vendor = 7;
    ParseDeviceEnv();
    EXPECT_EQ(DeviceModules().vendor, 7);
}

TEST_F(CameraEnvTest, FullBufferIsParsedToItsLastLineFeed) {
    // A long line (ignored), a line that ends in the buffer, one cut by its end.
    const std::string vendorLine = "vendor=2\n";
    std::string text(kConsoleBufferSize - vendorLine.size() - 4 - 1, 'x');
    text += "\n" + vendorLine + "model=5\n";
    Collect(text);
    // Asserted, because the checks below prove nothing about the buffer's end unless it is exactly
    // full.
    ASSERT_EQ(TheConsoleBuffer().length, kConsoleBufferSize);
    ParseDeviceEnv();
    EXPECT_EQ(DeviceModules().vendor, 2);
    EXPECT_EQ(DeviceModules().model, 0xFFFF);
}

TEST_F(CameraEnvTest, ParseLeavesTheBufferAlone) {
    const std::string text = "vendor=1\nmodel=2\n";
    Collect(text);
    // Both parsers run on the same text, so a change made by either one, such as a zero written
    // over a line end, shows in the comparison.
    ParseDeviceEnv();
    ParseFpgaVersion();
    EXPECT_EQ(TheConsoleBuffer().length, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(TheConsoleBuffer().text), text.size()),
              text);
}

struct FpgaCase {
    std::string reply;
    uint32_t version;
    uint8_t group;
};

// The rows have no names, so the quoted reply is what tells them apart in the test output.
void PrintTo(const FpgaCase& c, std::ostream* os) {
    *os << '"' << c.reply << '"';
}

class FpgaReplyTest : public CameraEnvTest, public ::testing::WithParamInterface<FpgaCase> {};

TEST_P(FpgaReplyTest, GivesVersionAndGroup) {
    const FpgaCase& c = GetParam();
    const std::string text = "fpgaupgrade Version\r\n" + c.reply + "\r\n";
    SaveVersionText(reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()));
    ParseFpgaVersion();
    const ModuleEntry& fpga = DeviceModules().entries[4];
    EXPECT_EQ(fpga.version, c.version) << c.reply;
    EXPECT_EQ(fpga.group, c.group) << c.reply;
    // The reply fills version and group only; the id of entry 4 keeps its initial value.
    EXPECT_EQ(fpga.id, 0xFF);
}

// The reply is read as hex digits. When the first is not 0, three digits go to the upper half and
// the fourth to bits 8 to 11: 3308 gives 0x03300800. With a leading 0 all four go to the upper
// half: 0330 gives 0x03300000. A reply with no hex digit gives version 0, which belongs to group
// 1.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, FpgaReplyTest,
    ::testing::Values(FpgaCase{"3323", 0x03320300, 1}, FpgaCase{"3325", 0x03320500, 2},
                      FpgaCase{"3308", 0x03300800, 3}, FpgaCase{"3310", 0x03310000, 3},
                      FpgaCase{"0330", 0x03300000, 4}, FpgaCase{"329A", 0x03290A00, 5},
                      FpgaCase{"3291", 0x03290100, 6}, FpgaCase{"0328", 0x03280000, 7},
                      FpgaCase{"0332", 0x03320000, 1}, FpgaCase{"3331", 0x03330100, 1},
                      FpgaCase{"3341", 0x03340100, 1}, FpgaCase{"3352", 0x03350200, 18},
                      FpgaCase{"0335", 0x03350000, 16}, FpgaCase{"0334", 0x03340000, 0},
                      // Only four bytes are read.
                      FpgaCase{"33231", 0x03320300, 1}, FpgaCase{"329a", 0x03290A00, 5},
                      FpgaCase{"zzzz", 0, 1}));

// The whole text is three bytes long here. Both fields start with values other than their initial
// ones, so a parse that wrote defaults would fail too.
TEST_F(CameraEnvTest, FpgaReplyShorterThanFourBytesChangesNothing) {
    DeviceModules().entries[4].version = 0x12345678;
    DeviceModules().entries[4].group = 9;
    SaveVersionText(reinterpret_cast<const uint8_t*>("abc"), 3);
    ParseFpgaVersion();
    EXPECT_EQ(DeviceModules().entries[4].version, 0x12345678u);
    EXPECT_EQ(DeviceModules().entries[4].group, 9);
}

// Here the text is long enough, but its end cuts the reply short. The digits that are there count
// as a smaller number, so 33 gives 0x0033 in the upper half. With no digits the version is 0, as
// after a reset, and only group 1 in place of 0xFF shows that the parse ran.
TEST_F(CameraEnvTest, FpgaReplyEndsWithTheCollectedText) {
    const struct {
        std::string text;
        uint32_t version;
    } cases[] = {{"fpgaupgrade Version\n33", 0x00330000},  // 22 bytes
                 {"fpgaupgrade Version\n3", 0x00030000},
                 {"fpgaupgrade Version\n", 0}};
    for (const auto& c : cases) {
        // The cases share one test, so the fixture does not reset between them.
        ResetModules();
        Collect(c.text);
        ParseFpgaVersion();
        EXPECT_EQ(DeviceModules().entries[4].version, c.version) << c.text;
        EXPECT_EQ(DeviceModules().entries[4].group, 1) << c.text;
    }
}

TEST_F(CameraEnvTest, FpgaVersionKeepsTheSlotFromTheEnvironment) {
    Collect("file_ver4=3.50.2.0\nfile_size4=10\n");
    ParseDeviceEnv();
    // Removes the environment lines, so that the reply text starts the buffer.
    ClearConsoleBuffer();
    Collect("fpgaupgrade Version\n3323\n");
    ParseFpgaVersion();
    EXPECT_EQ(DeviceModules().entries[4].id, 4);
    EXPECT_EQ(DeviceModules().entries[4].size, 0x10u);
    EXPECT_EQ(DeviceModules().entries[4].version, 0x03320300u);
}

// Both bounds belong to their row, so a comparison that is off by one at either end fails here. No
// fixture is needed, as the version is passed as an argument.
TEST(FpgaGroupTest, EveryRowAnswersAtItsBounds) {
    const struct {
        uint8_t group;
        uint32_t lowest, highest;
    } rows[] = {
        {1, 0x03320300, 0x03320400},  {2, 0x03320500, 0x03320600},  {3, 0x03300800, 0x03310000},
        {4, 0x03300000, 0x03300400},  {5, 0x03290A00, 0x03290A00},  {6, 0x03290100, 0x03290100},
        {7, 0x03280000, 0x03280000},  {8, 0x03270000, 0x03270000},  {9, 0x03250000, 0x03260000},
        {10, 0x03240000, 0x03240000}, {11, 0x03230000, 0x03230000}, {12, 0x03220000, 0x03220000},
        {13, 0x03190000, 0x03210000}, {14, 0x03180000, 0x03180000}, {15, 0x03170000, 0x03170000},
        {16, 0x03140000, 0x03160000}, {17, 0x03100000, 0x03130000}};
    for (const auto& row : rows) {
        EXPECT_EQ(GetFpgaGroup(row.lowest), row.group) << std::hex << row.lowest;
        EXPECT_EQ(GetFpgaGroup(row.highest), row.group) << std::hex << row.highest;
    }
    // Between the bounds of a row, and in the gaps between rows.
    EXPECT_EQ(GetFpgaGroup(0x03200000), 13);
    EXPECT_EQ(GetFpgaGroup(0x03150000), 16);
    // 0x03290000 lies just below the row of group 6, and 0x03290200 between the rows of groups 6
    // and 5, so both get the fallback 1.
    EXPECT_EQ(GetFpgaGroup(0x03290000), 1);
    EXPECT_EQ(GetFpgaGroup(0x03290200), 1);
}

// Below 0x03340000 a version that matches no row gives 1. From there up the expected values equal
// bits 8 to 15, plus 16 when bit 16 is set, kept to 8 bits: 0x03350200 gives 2 + 16 = 18,
// 0x033EFF00 gives 255, and 0x033FFF00 goes from 271 to 15.
TEST(FpgaGroupTest, VersionsOutsideTheRows) {
    const struct {
        uint32_t version;
        uint8_t group;
    } cases[] = {
        {0, 1},           {0x030FFFFF, 1},  {0x03300401, 1},
        {0x03320401, 1},  {0x0333FFFF, 1},  {0x03340000, 0},
        {0x03340100, 1},  {0x03350200, 18}, {0x033EFF00, 255},
        {0x033FFF00, 15},  // 255 + 16 kept to 8 bits
        {0xFFFFFFFF, 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFpgaGroup(c.version), c.group) << std::hex << c.version;
    }
}

}  // namespace
