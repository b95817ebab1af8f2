// The package header parse: layout and bounds, the camera match, module and variant
// descriptors, the FPGA version conversion and the rules of the update list.
#include "header_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "camera_env.h"
#include "module_records.h"
#include "modules_fixture.h"
#include "package_builder.h"

namespace {

constexpr uint32_t kLoader1031 = 0x01000301;
constexpr uint32_t kLoader1032 = 0x01000302;
constexpr uint32_t kNewLoader = 0x01000400;
// The FPGA word as a version-2 package stores it, and as the camera reports it.
constexpr uint32_t kStoredFpga = 0x03200300;
// Only byte 2 differs from the stored word: 0x20 is 32, and the camera form writes those two
// decimal digits as 0x32.
constexpr uint32_t kCameraFpga = 0x03320300;

ModulePlan Module(uint8_t id, uint32_t version, uint32_t size, uint32_t crc,
                  std::string script = {}) {
    ModulePlan m;
    m.id = id;
    m.version = version;
    m.size = size;
    m.crc = crc;
    m.script = std::move(script);
    return m;
}

// The values of the camera's installed module id (the loader's version is chosen
// per test); a package module built from them is up to date.
uint32_t InstalledVersion(uint8_t id) {
    // Values built from the id keep the slots apart, so a comparison with the wrong slot cannot
    // pass unnoticed. Id 2, for example, has version 0x01000002, size 1002 and crc 0xC0C00002.
    return 0x01000000u + id;
}
uint32_t InstalledSize(uint8_t id) {
    return 1000u + id;
}
uint32_t InstalledCrc(uint8_t id) {
    return 0xC0C00000u + id;
}

// Gives a package module that compares equal to the camera's after the parse. For the loader this
// holds only if cameraLoader is the version handed to SetCamera, so a test with kLoader1031 has to
// pass it here as well.
ModulePlan Same(uint8_t id, uint32_t cameraLoader = kLoader1032) {
    uint32_t version = InstalledVersion(id);
    if (id == kLoaderId) {
        version = cameraLoader;
    } else if (id == kFpgaId) {
        // The parse turns this word into kCameraFpga for a version-2 header. In a version-1 header
        // the extra first step would make it 0x03030000, and the module would no longer count as
        // equal.
        version = kStoredFpga;
    }
    return Module(id, version, InstalledSize(id), InstalledCrc(id));
}

ModulePlan Differ(uint8_t id, uint32_t cameraLoader = kLoader1032) {
    ModulePlan m = Same(id, cameraLoader);
    // Flipping one bit of the crc leaves version and size equal, so a module from here is listed
    // on account of its crc alone. The crc can be dereferenced because Module() always sets it.
    m.crc = *m.crc ^ 1u;
    return m;
}

// Size and crc are the installed ones, which leaves the version as the only possible difference
// from the camera's loader.
ModulePlan Loader(uint32_t version) {
    return Module(kLoaderId, version, InstalledSize(kLoaderId), InstalledCrc(kLoaderId));
}

// Every slot of the camera holds a module; the FPGA image in the camera's form.
void SetCamera(uint32_t loaderVersion, uint8_t group = 1) {
    // The slot index and the module id are the same on the camera side, unlike in a package, where
    // a module's position is its place in the header. The vendor, product and model numbers are
    // not touched here.
    for (uint8_t id = 0; id < kModuleCount; ++id) {
        ModuleEntry& e = DeviceModules().entries[id];
        e.id = id;
        e.group = group;
        e.version = InstalledVersion(id);
        e.size = InstalledSize(id);
        e.crc = InstalledCrc(id);
    }
    // These two lines must come after the loop, which writes the plain id-based version into every
    // slot.
    DeviceModules().entries[kLoaderId].version = loaderVersion;
    DeviceModules().entries[kFpgaId].version = kCameraFpga;
}

// Passing kNoNumber for one of the three leaves that number out of the camera match.
void SetCameraNumbers(uint16_t vendor, uint16_t product, uint16_t model) {
    DeviceModules().vendor = vendor;
    DeviceModules().product = product;
    DeviceModules().model = model;
}

// The check flag is passed as the opposite of force. AppVersionAndCheckFlagChangeNothing varies it
// on its own and expects the same update list either way.
int32_t Parse(const Bytes& header, bool force = false) {
    return ParseFileHeader(header.data(), static_cast<int32_t>(header.size()), force, !force);
}

// Parses a heap copy of exactly the first n bytes, so that a read past them is
// caught by AddressSanitizer.
int32_t ParsePrefix(const Bytes& header, size_t n, bool force = false) {
    // With n = 0 this still yields a non-null pointer, so the empty prefix tests the length check
    // and not the null check.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    std::memcpy(copy.get(), header.data(), n);
    return ParseFileHeader(copy.get(), static_cast<int32_t>(n), force, !force);
}

// Copies only the first count ids, in list order. Comparing the result with a vector therefore
// checks the order of the updates as well as their choice.
std::vector<uint8_t> Listed() {
    const UpdateList& list = TheUpdateList();
    return std::vector<uint8_t>(list.ids, list.ids + list.count);
}

std::string ScriptOf(const ModuleEntry& e) {
    // An entry without a script has a null pointer, which must not reach the string constructor
    // below.
    if (e.scriptLength == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(e.script.get()), e.scriptLength);
}

::testing::AssertionResult PackageRecordIsCleared() {
    // Used after a rejected parse to show that no part of the package survives. It stops at the
    // first leftover it meets and names it in the failure text.
    const ModuleRecord& file = FileModules();
    if (file.headerVersion != kNoHeaderVersion || file.vendor != kNoNumber ||
        file.product != kNoNumber || file.model != kNoNumber) {
        return ::testing::AssertionFailure() << "header numbers still set";
    }
    for (int p = 0; p < kModuleCount; ++p) {
        const ModuleEntry& e = file.entries[p];
        if (e.id != kNoModule || e.group != kNoGroup || e.version != 0 || e.size != 0 ||
            e.scriptLength != 0 || e.script || e.crc != 0 || e.offset != 0) {
            return ::testing::AssertionFailure() << "entry " << p << " still set";
        }
    }
    const UpdateList& list = TheUpdateList();
    if (list.count != 0) {
        return ::testing::AssertionFailure() << "update list holds " << list.count;
    }
    // Walks the whole array and not just the first count ids, so an id left behind beyond the end
    // of the list is found too.
    for (uint8_t id : list.ids) {
        if (id != kNoModule) {
            return ::testing::AssertionFailure() << "update list id " << int(id);
        }
    }
    return ::testing::AssertionSuccess();
}

class HeaderParseTest : public ModulesTest {};

// --- layout and bounds --------------------------------------------------------

struct MinimalCase {
    uint8_t headerVersion;
    size_t length;
};

TEST_F(HeaderParseTest, ShortestHeaderIsAcceptedAndOneByteLessRejected) {
    // Versions 0 and 1 need 20 bytes, while 2, 3 and 255 need 25. An unknown higher version is
    // thus laid out like version 2, and 0 is as short as version 1.
    const MinimalCase cases[] = {{1, 20}, {0, 20}, {2, 25}, {3, 25}, {255, 25}};
    for (const MinimalCase& c : cases) {
        SCOPED_TRACE(int(c.headerVersion));
        HeaderPlan plan;
        plan.headerVersion = c.headerVersion;
        // Three different values show a swapped field or byte, and 0xBEEF has its top bit set,
        // which shows a number widened with its sign.
        plan.vendor = 0x1234;
        plan.product = 0x0010;
        plan.model = 0xBEEF;
        const Bytes header = BuildHeaderBytes(plan);
        ASSERT_EQ(header.size(), c.length);

        EXPECT_EQ(ParsePrefix(header, c.length), 0);
        EXPECT_EQ(FileModules().headerVersion, c.headerVersion);
        EXPECT_EQ(FileModules().vendor, 0x1234);
        EXPECT_EQ(FileModules().product, 0x0010);
        EXPECT_EQ(FileModules().model, 0xBEEF);
        EXPECT_EQ(GetFileModuleCount(), 0);
        EXPECT_EQ(GetUpdateCount(), 0);

        // This runs straight after an accepted parse, so the record holds real numbers that the
        // rejection has to clear.
        EXPECT_EQ(ParsePrefix(header, c.length - 1), -1);
        EXPECT_TRUE(PackageRecordIsCleared());
    }
}

TEST_F(HeaderParseTest, NegativeZeroAndMissingLengthsAreRejected) {
    HeaderPlan plan;
    const Bytes header = BuildHeaderBytes(plan);
    // The accepted parse fills the record first. Otherwise the cleared checks in the loop would
    // pass even if a rejected length left the record alone.
    ASSERT_EQ(Parse(header), 0);
    // The lowest int32_t is included because it has no positive counterpart and turns into a huge
    // number when converted to an unsigned size.
    for (int32_t length : {-1, 0, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(ParseFileHeader(header.data(), length, false, true), -1);
        EXPECT_TRUE(PackageRecordIsCleared());
    }
    // A length of 25 is enough for the shortest header of every version tested above, which leaves
    // the null pointer as the reason for the rejection.
    EXPECT_EQ(ParseFileHeader(nullptr, 25, false, true), -1);
}

TEST_F(HeaderParseTest, AtMostSixModuleDescriptors) {
    struct Case {
        size_t modules;
        std::optional<uint8_t> declared;
        int32_t result;
    };
    // Six descriptors fill the record and a seventh has no position. The third case has bytes for
    // six but declares seven, and the last declares 255, which would be -1 and pass an upper bound
    // if the count were read as a signed byte.
    const Case cases[] = {{6, {}, 0}, {7, {}, -1}, {6, 7, -1}, {0, 255, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        HeaderPlan plan;
        for (size_t i = 0; i < c.modules; ++i) {
            // The remainder keeps ids within the camera's range: the seventh module gets id 0
            // again, so the case turns on the number of modules and not on an unusual id.
            plan.modules.push_back(Differ(static_cast<uint8_t>(i % kModuleCount)));
        }
        plan.descriptorCount = c.declared;
        EXPECT_EQ(Parse(BuildHeaderBytes(plan)), c.result);
        EXPECT_EQ(GetFileModuleCount(), c.result == 0 ? 6 : 0);
    }
}

// Every prefix of a header that ends with the last field the parse reads is
// rejected and leaves nothing behind; the whole header is accepted.
TEST_F(HeaderParseTest, EveryTruncationIsRejected) {
    HeaderPlan v1;
    v1.headerVersion = 1;
    // The FPGA word is one that version 1 converts in both steps and finds a group for, and the
    // scripts and the note add fields of variable length that a prefix can cut through.
    v1.modules = {Module(4, 0x03030203, 4096, 0x11, "fpgaupgrade go\n"), Differ(3)};
    v1.note = Bytes(9, 'n');

    HeaderPlan v2;
    v2.modules = {Module(3, 0x01020300, 500, 0x22, "run a\nrun b\n"), Differ(2)};
    v2.note = Bytes(3, 'x');
    // The camera's group is 1, so the first variant is passed over and the second is taken. Both
    // end in a script, which puts the last byte of the header inside a field the parse needs.
    v2.variants = {MakeVariant(2, Module(4, 0x03200301, 100, 0x33, "v2\n")),
                   MakeVariant(1, Module(4, 0x03200302, 200, 0x44, "v1\n"))};

    HeaderPlan passedOver = v2;
    // With group 9 the second variant matches no camera group either. Its bytes must still all be
    // present, although nothing is copied from them.
    passedOver.variants[1].group = 9;

    const HeaderPlan* plans[] = {&v1, &v2, &passedOver};
    SetCamera(kLoader1032);
    for (const HeaderPlan* plan : plans) {
        const Bytes header = BuildHeaderBytes(*plan);
        SCOPED_TRACE(header.size());
        for (bool force : {false, true}) {
            ASSERT_EQ(ParsePrefix(header, header.size(), force), 0);
            for (size_t n = 0; n < header.size(); ++n) {
                // ASSERT stops at the first bad prefix, because one missing bounds check would
                // otherwise report a failure for a whole run of lengths.
                ASSERT_EQ(ParsePrefix(header, n, force), -1) << "prefix " << n;
                ASSERT_TRUE(PackageRecordIsCleared()) << "prefix " << n;
            }
        }
    }
}

TEST_F(HeaderParseTest, BytesAfterTheLastFieldReadAreIgnored) {
    HeaderPlan plan;
    plan.headerVersion = 1;
    plan.modules = {Differ(3)};
    Bytes header = BuildHeaderBytes(plan);
    // A version-1 header has no variants. Six bytes are far short of the 26 that a variant without
    // a script takes, so a parse that went on to look for one here would run out of bytes and
    // reject the header.
    const Bytes variantLike = {4, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    header.insert(header.end(), variantLike.begin(), variantLike.end());
    EXPECT_EQ(Parse(header), 0);
    EXPECT_EQ(GetFileModuleCount(), 1);
}

// --- camera match -------------------------------------------------------------

TEST_F(HeaderParseTest, CameraNumbersMatchOrAreNotSet) {
    struct Case {
        const char* name;
        uint16_t vendor, product, model;
        int32_t result;
    };
    // Each number is matched on its own: one that is not set on the camera is ignored, yet a known
    // one that differs still rejects the package. The vendor 0x0000 in the last case is a real
    // number and does not mean "not set".
    const Case cases[] = {
        {"camera numbers not set", kNoNumber, kNoNumber, kNoNumber, 0},
        {"all three match", 0x0101, 0x0010, 0x0027, 0},
        {"vendor differs", 0x0102, 0x0010, 0x0027, -1},
        {"product differs", 0x0101, 0x0011, 0x0027, -1},
        {"model differs", 0x0101, 0x0010, 0x0028, -1},
        {"vendor not set, model differs", kNoNumber, 0x0010, 0x0028, -1},
        {"only model known and matching", kNoNumber, kNoNumber, 0x0027, 0},
        {"only vendor known and differing", 0x0000, kNoNumber, kNoNumber, -1},
    };
    HeaderPlan plan;
    plan.vendor = 0x0101;
    plan.product = 0x0010;
    plan.model = 0x0027;
    plan.modules = {Differ(3)};
    const Bytes header = BuildHeaderBytes(plan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCameraNumbers(c.vendor, c.product, c.model);
        EXPECT_EQ(Parse(header), c.result);
        if (c.result == 0) {
            EXPECT_EQ(GetFileModuleCount(), 1);
        } else {
            // Every rejected case but the last follows an accepted or rejected one on the same
            // record, so modules kept from an earlier round would be seen here.
            EXPECT_TRUE(PackageRecordIsCleared());
        }
    }
}

// --- module descriptors -------------------------------------------------------

TEST_F(HeaderParseTest, ModuleDescriptorFillsItsPosition) {
    HeaderPlan plan;
    ModulePlan firmware = Module(3, 0x01020304, 123456, 0xDEADBEEF, "nand write 3\nboot\n");
    firmware.date = 0x1122334455667788ull;
    // Ids 7, 3 and 0 stand at positions 0, 1 and 2, which shows that a module is stored by its
    // order in the header and not by its id.
    plan.modules = {Module(7, 1, 2, 3), firmware, Module(0, 9, 0, 0)};
    auto header = std::make_unique<Bytes>(BuildHeaderBytes(plan));
    ASSERT_EQ(Parse(*header), 0);
    header.reset();  // the record holds its own copy of every script

    const ModuleEntry& e = FileModules().entries[1];
    EXPECT_EQ(e.id, 3);
    EXPECT_EQ(e.group, 0);
    EXPECT_EQ(e.version, 0x01020304u);
    EXPECT_EQ(e.date, 0x1122334455667788ull);
    EXPECT_EQ(e.size, 123456u);
    EXPECT_EQ(e.crc, 0xDEADBEEFu);
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(ScriptOf(e), "nand write 3\nboot\n");

    // Id 0 with an empty script is a real module, not an empty position. Emptiness is told by
    // kNoModule, as position 3 shows.
    const ModuleEntry& empty = FileModules().entries[2];
    EXPECT_EQ(empty.id, 0);
    EXPECT_EQ(empty.scriptLength, 0u);
    EXPECT_FALSE(empty.script);
    EXPECT_EQ(FileModules().entries[3].id, kNoModule);
}

TEST_F(HeaderParseTest, EveryParseStartsFromAClearedRecord) {
    HeaderPlan big;
    // Three modules with scripts leave ids, pointers and list entries in positions 1 and 2 that
    // the shorter package does not overwrite.
    big.modules = {Module(2, 1, 1, 1, "a\n"), Module(3, 1, 1, 1, "b\n"), Module(5, 1, 1, 1, "c\n")};
    HeaderPlan small;
    small.modules = {Module(0, 2, 2, 2)};
    ASSERT_EQ(Parse(BuildHeaderBytes(big)), 0);
    ASSERT_EQ(GetUpdateCount(), 3);

    // Text in the console buffer is part of what a parse clears, hence the length of 0 expected
    // after the next one.
    SaveEnvText(reinterpret_cast<const uint8_t*>("collected"), 9);
    ASSERT_EQ(Parse(BuildHeaderBytes(small)), 0);
    EXPECT_EQ(TheConsoleBuffer().length, 0u);
    EXPECT_EQ(GetFileModuleCount(), 1);
    EXPECT_EQ(Listed(), std::vector<uint8_t>{0});
    // Starts at 1 because position 0 now belongs to the small package.
    for (int p = 1; p < kModuleCount; ++p) {
        EXPECT_EQ(FileModules().entries[p].id, kNoModule);
        EXPECT_FALSE(FileModules().entries[p].script);
    }
}

TEST_F(HeaderParseTest, ModuleIdsSixAndAboveAreKeptButNeverListed) {
    HeaderPlan plan;
    // The camera has no slot for ids 6 and 254, so they can be counted and looked up by size but
    // have nothing to be compared with. Placing Differ(2) between them shows that they do not stop
    // the listing of a valid module.
    plan.modules = {Module(6, 1, 10, 1), Differ(2), Module(254, 2, 20, 2)};
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        ASSERT_EQ(Parse(BuildHeaderBytes(plan), force), 0);
        EXPECT_EQ(GetFileModuleCount(), 3);
        EXPECT_EQ(GetFileModuleSize(6), 10u);
        EXPECT_EQ(GetFileModuleSize(254), 20u);
        EXPECT_EQ(Listed(), std::vector<uint8_t>{2});
    }
}

// --- FPGA version -------------------------------------------------------------

TEST(FpgaVersionConversion, WordsToTheCameraForm) {
    struct Case {
        uint32_t stored, v1, common;
    };
    // The version-1 step builds byte 2 from the low digits of bytes 2 and 1 and moves byte 0 to
    // byte 1: 0x03030203 gives 3 * 10 + 2 = 32 = 0x20, then 0x03, so 0x03200300. The common step
    // writes byte 2 as two decimal digits and clears byte 0. For x = 243 the upper digit is 24, so
    // 0x183 is combined by OR with byte 3, and 0x03 stays 0x03.
    const Case cases[] = {
        {0x03030203, 0x03200300, 0x03030200},
        {0x03200300, 0x03030000, 0x03320300},
        {0x03200301, 0x03030100, 0x03320300},
        {0x03F3F2AB, 0x0320AB00, 0x0383F200},  // low digits only; x = 243 reaches byte 3
        {0x03640000, 0x03280000, 0x03A00000},  // x = 100: upper digit above 9
        {0x02A00000, 0x02000000, 0x03000000},  // x = 160: reaches into byte 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.stored);
        EXPECT_EQ(ConvertFpgaVersionV1(c.stored), c.v1);
        EXPECT_EQ(ConvertFpgaVersionCommon(c.stored), c.common);
    }
    // Chains the steps in the order used for a version-1 header: 0x03030203 becomes 0x03200300 and
    // then 0x03320300.
    EXPECT_EQ(ConvertFpgaVersionCommon(ConvertFpgaVersionV1(0x03030203)), 0x03320300u);
}

TEST_F(HeaderParseTest, FpgaDescriptorByHeaderVersion) {
    struct Case {
        const char* name;
        uint8_t headerVersion;
        uint8_t id;
        uint32_t stored;
        uint32_t version;
        uint8_t group;
    };
    // Only version 1 takes a group from the table, where the words ending in 03 and 05 give groups
    // 1 and 2. Elsewhere the group stays 0, which stands for any group. Version 0 skips the first
    // step, so 0x03030203 merely loses its low byte.
    const Case cases[] = {
        {"version 1: both steps, group by table", 1, 4, 0x03030203, 0x03320300, 1},
        {"version 1: second table row", 1, 4, 0x03030205, 0x03320500, 2},
        {"version 2: common step, any group", 2, 4, 0x03200300, 0x03320300, 0},
        {"version 0: common step only", 0, 4, 0x03030203, 0x03030200, 0},
        {"version 0: like version 2", 0, 4, 0x03200300, 0x03320300, 0},
        {"other ids keep their word", 1, 3, 0x03030203, 0x03030203, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPlan plan;
        plan.headerVersion = c.headerVersion;
        plan.modules = {Module(c.id, c.stored, 10, 1)};
        ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
        EXPECT_EQ(FileModules().entries[0].version, c.version);
        EXPECT_EQ(FileModules().entries[0].group, c.group);
    }
}

// --- note and application version -----------------------------------------------

TEST_F(HeaderParseTest, NoteIsPassedOver) {
    struct Case {
        const char* name;
        int32_t noteLength;
        size_t noteBytes;
        int32_t result;
    };
    // The declared length and the real bytes are set apart. A negative length must not move the
    // read position backwards, and the highest one would overflow a 32-bit sum of position and
    // length, so it has to be rejected without wrapping round.
    const Case cases[] = {
        {"no note", 0, 0, 0},
        {"note of ten bytes", 10, 10, 0},
        {"negative length means no note", -5, 0, 0},
        {"lowest length means no note", std::numeric_limits<int32_t>::min(), 0, 0},
        {"note past the end", 1000, 10, -1},
        {"highest length", std::numeric_limits<int32_t>::max(), 10, -1},
    };
    // Group 2 makes the variant below match. Its version 0x05060708 then replaces that of
    // Differ(3), which is the sign looked for at the end.
    SetCamera(kLoader1032, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPlan plan;
        plan.modules = {Differ(3)};
        plan.noteLength = c.noteLength;
        plan.note = Bytes(c.noteBytes, 0xA5);
        // A variant after the note is found only when the note was passed over right.
        plan.variants = {MakeVariant(2, Module(3, 0x05060708, 77, 0x99))};
        EXPECT_EQ(Parse(BuildHeaderBytes(plan)), c.result);
        if (c.result == 0) {
            EXPECT_EQ(FileModules().entries[0].version, 0x05060708u);
        }
    }
}

TEST_F(HeaderParseTest, AppVersionAndCheckFlagChangeNothing) {
    SetCamera(kLoader1032);
    HeaderPlan plan;
    plan.modules = {Differ(3), Same(2)};
    plan.note = Bytes(4, 'v');
    // The list stays at module 3 for an application version of zero, an ordinary one and the
    // highest, with the check flag on and off. Neither value may decide what is updated.
    for (uint32_t appVersion : {0u, 0x01000000u, 0xFFFFFFFFu}) {
        plan.appVersion = appVersion;
        const Bytes header = BuildHeaderBytes(plan);
        for (bool check : {false, true}) {
            SCOPED_TRACE(testing::Message() << appVersion << " " << check);
            ASSERT_EQ(ParseFileHeader(header.data(), int32_t(header.size()), false, check), 0);
            EXPECT_EQ(Listed(), std::vector<uint8_t>{3});
        }
    }
}

// --- variant descriptors ------------------------------------------------------

TEST_F(HeaderParseTest, VariantsForAnUnknownGroupAreAllPassedOver) {
    // A camera group that is not set matches no variant, just as an unfamiliar group 9 does not.
    for (uint8_t cameraGroup : {kNoGroup, uint8_t{9}}) {
        SCOPED_TRACE(int(cameraGroup));
        SetCamera(kLoader1032, cameraGroup);
        HeaderPlan plan;
        plan.modules = {Differ(3)};
        plan.variants = {MakeVariant(1, Module(4, kStoredFpga, 100, 1)),
                         MakeVariant(2, Module(4, kStoredFpga, 200, 2)),
                         MakeVariant(3, Module(4, kStoredFpga, 300, 3))};
        ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
        const ModuleEntry& target = FileModules().entries[1];
        EXPECT_EQ(target.id, kNoModule);
        // Each variant passed over adds its size to the target's offset, 100 + 200 + 300 = 600.
        // The target is the first empty position and its id stays unset, so the offset is there
        // although the module is neither found nor counted.
        EXPECT_EQ(target.offset, 600u);
        EXPECT_EQ(FindFileModule(4), nullptr);
        EXPECT_EQ(GetFileModuleCount(), 1);
        EXPECT_EQ(Listed(), std::vector<uint8_t>{3});
    }
}

TEST_F(HeaderParseTest, SecondVariantIsTakenWithTheFirstOnesOffset) {
    SetCamera(kLoader1032);
    // Only the FPGA slot gets group 5, since a variant is matched against the group of the camera
    // slot with its own id.
    DeviceModules().entries[kFpgaId].group = 5;
    HeaderPlan plan;
    plan.modules = {Differ(3)};
    ModulePlan taken = Module(4, 0x03200301, 200, 0xCAFE, "fpgaupgrade\n");
    taken.date = 77;
    plan.variants = {MakeVariant(2, Module(4, kStoredFpga, 100, 1, "other\n")),
                     MakeVariant(5, taken)};
    plan.variantCount = 3;  // a third one is declared but lies past the end
    // Acceptance shows that the parse stops at the variant it takes. Going on to the declared
    // third one would run past the end of the header.
    ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);

    const ModuleEntry& e = FileModules().entries[1];
    EXPECT_EQ(e.id, 4);
    EXPECT_EQ(e.group, 5);
    // The stored 0x03200301 loses its low byte in the conversion and so equals the camera's
    // version. The module is listed below because its size and crc differ.
    EXPECT_EQ(e.version, 0x03320300u);
    EXPECT_EQ(e.date, 77u);
    EXPECT_EQ(e.size, 200u);
    EXPECT_EQ(e.crc, 0xCAFEu);
    EXPECT_EQ(e.offset, 100u);
    EXPECT_EQ(ScriptOf(e), "fpgaupgrade\n");
    EXPECT_EQ(Listed(), (std::vector<uint8_t>{3, 4}));
}

TEST_F(HeaderParseTest, VariantReplacesOrSkipsAnExistingEntry) {
    struct Case {
        const char* name;
        uint8_t cameraGroup;
        uint32_t version;
        uint32_t offset;
        std::string script;
    };
    // When taken, 0x03250309 becomes 0x03370300, since 0x25 is 37, and the old script is dropped
    // because the variant has none. When passed over, the entry keeps its converted version and
    // script, and only its offset grows by the variant's size of 300.
    const Case cases[] = {
        {"taken: fields and script replaced", 5, 0x03370300, 0, ""},
        {"passed over: entry kept, offset grows", 6, kCameraFpga, 300, "old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCamera(kLoader1032);
        DeviceModules().entries[kFpgaId].group = c.cameraGroup;
        HeaderPlan plan;
        for (uint8_t id = 0; id < kModuleCount; ++id) {
            plan.modules.push_back(Differ(id));
        }
        plan.modules[4].script = "old\n";
        plan.variants = {MakeVariant(5, Module(4, 0x03250309, 300, 7))};
        ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
        const ModuleEntry& e = FileModules().entries[4];
        EXPECT_EQ(e.id, 4);
        EXPECT_EQ(e.version, c.version);
        EXPECT_EQ(e.offset, c.offset);
        EXPECT_EQ(ScriptOf(e), c.script);
        // An empty script must also mean a null pointer, so a replaced script leaves no old buffer
        // behind.
        EXPECT_EQ(e.script != nullptr, !c.script.empty());
        EXPECT_EQ(FileModules().entries[3].version, InstalledVersion(3));
    }
}

TEST_F(HeaderParseTest, VariantWithoutAFreeEntryEndsTheParseAccepted) {
    SetCamera(kLoader1032);
    HeaderPlan plan;
    // All six positions are taken, 5 stands twice and 4 is absent. A variant for id 4 therefore
    // finds neither an entry of its own nor an empty one.
    for (uint8_t id : {0, 1, 2, 3, 5, 5}) {
        plan.modules.push_back(Differ(id));
    }
    plan.variants = {MakeVariant(9, Module(3, 1, 40, 1)),  // passed over: offset of id 3
                     MakeVariant(1, Module(4, kStoredFpga, 50, 2))};
    const Bytes header = BuildHeaderBytes(plan);
    // The variant without a target is read no further than its id.
    const size_t lastVariantBytes = 26;  // it carries no script
    // The shorter length keeps just the first byte of the last variant, its id. That is enough to
    // see that no target exists, so the missing 25 bytes do not matter.
    for (size_t length : {header.size(), header.size() - lastVariantBytes + 1}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(ParsePrefix(header, length), 0);
        // The list stays empty although every module differs from the camera's, because a parse
        // that ends on this variant lists nothing.
        EXPECT_EQ(GetUpdateCount(), 0);
        EXPECT_EQ(GetFileModuleCount(), 6);
        EXPECT_EQ(FileModules().entries[3].offset, 40u);
    }
}

// --- update list --------------------------------------------------------------

struct ListCase {
    const char* name;
    uint32_t cameraLoader;
    std::vector<ModulePlan> modules;
    std::vector<uint8_t> listed;        // force off
    // Force adds modules that are equal to the camera's, except ids 0 and 1, which still have to
    // differ. It does not lift the limits set by the FPGA group, the loader version or a needed
    // reset.
    std::vector<uint8_t> listedForced;  // force on
    uint8_t headerVersion = 2;
    uint8_t cameraFpgaGroup = 1;
};

std::vector<ListCase> ListCases() {
    ModulePlan versionOnly = Same(2);
    // Each of these differs in a single field: the version goes from 0x01000002 to 0x01000102, and
    // the size below from 1003 to 1004.
    versionOnly.version ^= 0x100;
    ModulePlan sizeOnly = Same(3);
    sizeOnly.size = *sizeOnly.size + 1;
    // Its crc differs from the installed one, so the module is due for an update and only the
    // camera's group decides whether it is listed.
    const ModulePlan v1Fpga = Module(4, 0x03030203, InstalledSize(4), 1);  // group 1
    return {
        {"all up to date",
         kLoader1032,
         {Same(0), Same(1), Same(2), Same(3), Same(4), Same(5)},
         {},
         {2, 3, 4, 5}},
        {"all differ",
         kLoader1032,
         {Differ(5), Differ(4), Differ(3), Differ(2), Differ(1), Differ(0)},
         {5, 4, 3, 2, 1, 0},
         {5, 4, 3, 2, 1, 0}},
        {"crc, version or size alone",
         kLoader1032,
         {Differ(0), versionOnly, sizeOnly, Same(5)},
         {0, 2, 3},
         {0, 2, 3, 5}},
        {"force never lists equal modules 0 and 1",
         kLoader1032,
         {Same(0), Same(1), Same(3)},
         {},
         {3}},
        {"reset needed: positions 0 and 1 only",
         kLoader1031,
         {Loader(kNewLoader), Differ(3), Differ(2), Differ(5)},
         {1, 3},
         {1, 3}},
        {"reset needed: loader at position 2 listed too",
         kLoader1031,
         {Differ(3), Same(2), Loader(kNewLoader), Differ(5)},
         {3, 1},
         {3, 2, 1}},
        {"camera loader 1.0.3.1 keeps the FPGA image out",
         kLoader1031,
         {Differ(4), Differ(3)},
         {3},
         {3}},
        {"camera loader not set keeps the FPGA image out", 0, {Differ(4), Differ(3)}, {3}, {3}},
        {"camera loader 1.0.3.2 lets the FPGA image in",
         kLoader1032,
         {Differ(4), Differ(3)},
         {4, 3},
         {4, 3}},
        {"same id twice is listed twice", kLoader1032, {Differ(2), Differ(2)}, {2, 2}, {2, 2}},
        {"FPGA group matches the camera's", kLoader1032, {v1Fpga}, {4}, {4}, 1, 1},
        {"FPGA group differs from the camera's", kLoader1032, {v1Fpga}, {}, {}, 1, 2},
        {"camera FPGA group not set", kLoader1032, {v1Fpga}, {}, {}, 1, kNoGroup},
    };
}

TEST_F(HeaderParseTest, UpdateListRules) {
    for (const ListCase& c : ListCases()) {
        SCOPED_TRACE(c.name);
        ResetModules();
        SetCamera(c.cameraLoader);
        // Must follow SetCamera, which writes its own group into every slot, the FPGA's included.
        DeviceModules().entries[kFpgaId].group = c.cameraFpgaGroup;
        HeaderPlan plan;
        plan.headerVersion = c.headerVersion;
        plan.modules = c.modules;
        const Bytes header = BuildHeaderBytes(plan);
        // The same bytes are parsed twice without a reset in between, so the forced list must not
        // contain ids carried over from the first.
        ASSERT_EQ(Parse(header, false), 0);
        EXPECT_EQ(Listed(), c.listed);
        ASSERT_EQ(Parse(header, true), 0);
        EXPECT_EQ(Listed(), c.listedForced);
    }
}

TEST_F(HeaderParseTest, TakenVariantGroupDecidesTheListing) {
    SetCamera(kLoader1032, 3);
    HeaderPlan plan;
    plan.modules = {Same(2)};
    // Differ(5) goes to position 1, the first empty one, and takes over the variant's group 3.
    // That equals the group of camera slot 5, so the module may be listed, while the up-to-date
    // module 2 is not.
    plan.variants = {MakeVariant(3, Differ(5))};
    ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
    EXPECT_EQ(FileModules().entries[1].group, 3);
    EXPECT_EQ(Listed(), std::vector<uint8_t>{5});
}

// The target is the first position whose id is the variant's or that is empty, so an
// empty position ahead of the id's own entry takes the variant.
TEST_F(HeaderParseTest, VariantTargetIsTheFirstPositionWithTheIdOrEmpty) {
    // A descriptor with this id uses up a position, but the search for a variant's target treats
    // that position as empty.
    const ModulePlan emptyId = Module(kNoModule, 1, 10, 1);
    struct Case {
        const char* name;
        std::vector<ModulePlan> modules;
        int target;
    };
    const Case cases[] = {
        {"own entry", {Differ(2), Differ(5), Differ(0)}, 1},
        {"own entry at position 0", {Differ(5), Differ(2)}, 0},
        {"first free position", {Differ(2), Differ(0)}, 2},
        {"empty position before the own entry", {Differ(2), emptyId, Differ(5)}, 1},
    };
    // No other module here has this size, so it marks the entry that the variant was written to.
    constexpr uint32_t kVariantSize = 777;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCamera(kLoader1032, 3);
        HeaderPlan plan;
        plan.modules = c.modules;
        plan.variants = {MakeVariant(3, Module(5, 0x07000000, kVariantSize, 0x55))};
        ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
        for (int p = 0; p < kModuleCount; ++p) {
            const ModuleEntry& e = FileModules().entries[p];
            // Tests both directions: the target holds the variant and no other position does. In
            // the last case this shows that the module's own entry at position 2 is left as it
            // was.
            EXPECT_EQ(e.size == kVariantSize, p == c.target) << "position " << p;
        }
        EXPECT_EQ(FileModules().entries[c.target].id, 5);
        EXPECT_EQ(FileModules().entries[c.target].group, 3);
    }
}

// The loader rule of the update list looks at the package record as the variants
// have left it: a loader that only a variant brings counts when that variant is taken.
TEST_F(HeaderParseTest, LoaderFromATakenVariantIsListedWithTheFirstTwoPositions) {
    struct Case {
        const char* name;
        uint8_t variantGroup;
        bool resetNeeded;
        std::vector<uint8_t> listed;
    };
    // When taken, the loader lands at position 3 and makes a reset necessary: the list is cut to
    // positions 0 and 1 plus the loader, and module 5 is left out. When passed over, no loader is
    // in the record and all three modules are listed.
    const Case cases[] = {
        {"variant taken", 3, true, {3, 2, 1}},
        {"variant passed over", 4, false, {3, 2, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetModules();
        SetCamera(kLoader1031, 3);
        HeaderPlan plan;
        plan.modules = {Differ(3), Differ(2), Differ(5)};
        plan.variants = {MakeVariant(c.variantGroup, Loader(kNewLoader))};
        ASSERT_EQ(Parse(BuildHeaderBytes(plan)), 0);
        EXPECT_EQ(IsLoaderResetNeeded(), c.resetNeeded);
        EXPECT_EQ(Listed(), c.listed);
    }
}

// While the loader must be reset, the first loader entry is listed wherever it stands
// (else the camera would come back with its old loader and be reset again, for ever);
// without the reset the list is the usual one.
TEST_F(HeaderParseTest, LoaderThatNeedsAResetIsListedWhereverItStands) {
    constexpr uint32_t kNewerLoader = 0x01000500;
    struct Case {
        const char* name;
        std::vector<ModulePlan> modules;
        std::vector<VariantPlan> variants;
        std::vector<uint8_t> withReset;     // camera loader 1.0.3.1
        std::vector<uint8_t> withoutReset;  // camera loader 1.0.3.2
    };
    // With a reset, a loader within the first two places adds nothing, and one further back is
    // appended once, so place 5 gives {0, 2, 1}. Without it, the list follows the positions and
    // even names both loaders. The variant's loader ends up at position 3, behind the three
    // modules.
    const Case cases[] = {
        {"place 0",
         {Loader(kNewLoader), Differ(0), Differ(2), Differ(3)},
         {},
         {1, 0},
         {1, 0, 2, 3}},
        {"place 1",
         {Differ(0), Loader(kNewLoader), Differ(2), Differ(3)},
         {},
         {0, 1},
         {0, 1, 2, 3}},
        {"place 2",
         {Differ(0), Differ(2), Loader(kNewLoader), Differ(3), Differ(5)},
         {},
         {0, 2, 1},
         {0, 2, 1, 3, 5}},
        {"place 5",
         {Differ(0), Differ(2), Differ(3), Differ(4), Differ(5), Loader(kNewLoader)},
         {},
         {0, 2, 1},
         {0, 2, 3, 4, 5, 1}},
        {"only the first of two loaders",
         {Differ(0), Differ(2), Loader(kNewLoader), Differ(3), Loader(kNewerLoader)},
         {},
         {0, 2, 1},
         {0, 2, 1, 3, 1}},
        {"brought by a variant",
         {Differ(0), Differ(2), Differ(3)},
         {MakeVariant(1, Loader(kNewLoader))},
         {0, 2, 1},
         {0, 2, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPlan plan;
        plan.modules = c.modules;
        plan.variants = c.variants;
        const Bytes header = BuildHeaderBytes(plan);
        for (const bool reset : {true, false}) {
            SCOPED_TRACE(reset ? "reset needed" : "no reset");
            ResetModules();
            // Only the camera's loader version changes between the two runs. The package bytes are
            // the same, so the difference between the lists comes from the reset rule alone.
            SetCamera(reset ? kLoader1031 : kLoader1032);
            ASSERT_EQ(Parse(header), 0);
            EXPECT_EQ(IsLoaderResetNeeded(), reset);
            EXPECT_EQ(Listed(), reset ? c.withReset : c.withoutReset);
        }
    }
}

}  // namespace
