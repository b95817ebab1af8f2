// The package container, the CRC pass over the module data and the walk to one
// module's data.
#include "package_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crc32.h"
#include "module_records.h"
#include "modules_fixture.h"
#include "package_builder.h"

namespace {

// The bytes as they stand in the file. There are seven of them, and with the four-byte header
// length they make up the 11 bytes before the wrapped header.
Bytes Magic() {
    return Bytes(std::begin(kPackageMagic), std::end(kPackageMagic));
}

// Each inner brace list becomes its own Bytes, so the cases below can be written field by field in
// file order.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// How far the container steps get on a file.
struct ContainerCase {
    const char* name;
    Bytes file;
    bool magic;
    // An empty value means that the length bytes are cut short. A length of 0 or -2 is still a
    // successful read, and it is left to ReadWrappedHeader to accept or refuse it.
    std::optional<int32_t> headerLength;  // set when it can be read
    bool wrappedHeader;
};

class ContainerTest : public ::testing::TestWithParam<ContainerCase> {};

// The three reads must run in this order, since each one goes on from where the last left the
// stream. The test ends at the first step that is expected to fail.
TEST_P(ContainerTest, ReadsAsFarAsTheFileAllows) {
    const ContainerCase& c = GetParam();
    ScratchFile file(c.file);
    ASSERT_TRUE(file.ok());
    PackageFile stream = OpenPackage(file.path().c_str());
    ASSERT_TRUE(stream);

    ASSERT_EQ(ReadPackageMagic(stream.get()), c.magic);
    if (!c.magic)
        return;
    // No case expects this value, so a read that reports success without storing a length is
    // caught, even when the expected length is 0.
    int32_t h = 0x5A5A5A5A;
    ASSERT_EQ(ReadHeaderLength(stream.get(), h), c.headerLength.has_value());
    if (!c.headerLength)
        return;
    EXPECT_EQ(h, *c.headerLength);
    // Converting a negative length to size_t would ask for an enormous buffer, so it is held at 0
    // here. ReadWrappedHeader still gets the real value, -2, and has to refuse it.
    Bytes buffer(static_cast<size_t>(std::max(h, 0)));
    EXPECT_EQ(ReadWrappedHeader(stream.get(), buffer.data(), h), c.wrappedHeader);
    if (c.wrappedHeader) {
        EXPECT_EQ(Bytes(c.file.begin() + 11, c.file.begin() + 11 + h), buffer);
        // For the three-byte header this is 11 + 3 = 14, the first byte of module data.
        EXPECT_EQ(ftello(stream.get()), kContainerPrefix + h);  // the data offset
    }
}

// TenBytesWithMagic has three of the four length bytes, so the length cannot be read. The bytes 02
// 01 00 00 give 0x102, or 258; read in the other byte order they would give 0x02010000.
// HeaderShorterThanItsLength promises four bytes and holds three, so the length is read but the
// header is not.
INSTANTIATE_TEST_SUITE_P(
    Package, ContainerTest,
    ::testing::Values(
        ContainerCase{"EmptyFile", {}, false, {}, false},
        ContainerCase{"ShortMagic", Bytes{'V', 'T', 'C', ' ', 'C', 'A'}, false, {}, false},
        ContainerCase{
            "OtherMagic", Bytes{'V', 'T', 'C', ' ', 'C', 'A', 'm', 0, 0, 0, 0}, false, {}, false},
        ContainerCase{"TenBytesWithMagic", Concat({Magic(), {3, 0, 0}}), true, {}, false},
        ContainerCase{"EmptyHeader", Concat({Magic(), {0, 0, 0, 0}}), true, 0, true},
        ContainerCase{"HeaderAndData", Concat({Magic(), {3, 0, 0, 0}, {7, 8, 9}, {1, 2}}), true, 3,
                      true},
        ContainerCase{"LengthIsLittleEndian",
                      Concat({Magic(), {0x02, 0x01, 0, 0}, PatternBytes(0x102, 1)}), true, 0x102,
                      true},
        ContainerCase{"HeaderShorterThanItsLength", Concat({Magic(), {4, 0, 0, 0}, {7, 8, 9}}),
                      true, 4, false},
        ContainerCase{"NegativeLength", Concat({Magic(), {0xFE, 0xFF, 0xFF, 0xFF}, {7, 8, 9}}),
                      true, -2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenPackage, MissingFileGivesNoStream) {
    EXPECT_FALSE(OpenPackage(UniqueScratchPath().c_str()));
}

// A package file with FileModules filled from its plan; the stream stands at the data
// offset, as the package check leaves it.
class PackageTest : public ModulesTest {
  protected:
    // Opens the package and reads its container.
    void Open(const Bytes& package) {
        // Kept in a member so that the scratch file object lasts for the whole test and not just
        // for this call.
        file_ = std::make_unique<ScratchFile>(package);
        ASSERT_TRUE(file_->ok());
        stream_ = OpenPackage(file_->path().c_str());
        ASSERT_TRUE(stream_);
        ASSERT_TRUE(ReadPackageMagic(stream_.get()));
        ASSERT_TRUE(ReadHeaderLength(stream_.get(), headerLength_));
        // The header bytes are thrown away. They are read to move the stream on to the module
        // data, and the record is filled separately from the plan.
        Bytes wrapped(static_cast<size_t>(headerLength_));
        ASSERT_TRUE(ReadWrappedHeader(stream_.get(), wrapped.data(), headerLength_));
    }
    // Correct only after Open, which sets headerLength_.
    int32_t DataOffset() const { return kContainerPrefix + headerLength_; }

    // Declared before stream_, so that the stream is destroyed first, while the file object it
    // reads from still exists.
    std::unique_ptr<ScratchFile> file_;
    PackageFile stream_;
    int32_t headerLength_ = 0;
};

// The modules sit at positions 0, 1 and 2 with ids 0, 3 and 5, so position and id must not be
// mixed up in the cases below. Their data starts 0, 1000 and 71000 bytes into the data area, which
// is 71003 bytes long.
HeaderPlan ThreeModules() {
    HeaderPlan plan;
    plan.modules = {{.id = 0, .data = PatternBytes(1000, 1)},
                    {.id = 3, .data = PatternBytes(70000, 2), .script = "x\n"},
                    {.id = 5, .data = PatternBytes(3, 3)}};
    return plan;
}

// What to do to a good package, and whether the CRC pass then finds it broken.
struct CrcCase {
    const char* name;
    // A change to the plan reaches both the file and FileModules, which are made from the same
    // plan. A change to the overrides reaches the file alone, so it makes the two disagree. A null
    // function changes nothing.
    std::function<void(HeaderPlan&, PackageOverrides&)> change;  // before the file is made
    std::function<void()> changeRecord;                          // after FileModules is filled
    bool broken;
};

class CrcPassTest : public PackageTest, public ::testing::WithParamInterface<CrcCase> {};

// The plan has to be final before the package is built and the record filled, and changeRecord has
// to come last or the fill would overwrite it.
TEST_P(CrcPassTest, FindsBrokenModules) {
    const CrcCase& c = GetParam();
    HeaderPlan plan = ThreeModules();
    PackageOverrides overrides;
    if (c.change)
        c.change(plan, overrides);
    Open(BuildPackage(plan, overrides));
    FillFileModulesDirect(plan);
    if (c.changeRecord)
        c.changeRecord();
    // True means broken here, the reverse of the read functions above, where true means success.
    EXPECT_EQ(CheckModuleCRC(stream_.get()), c.broken);
}

// Puts the extra bytes in front of the module at the given position, counted in the plan and not
// by id. A position past the last module adds nothing.
Bytes DataWithSkip(const HeaderPlan& plan, size_t position, const Bytes& skipped) {
    Bytes out;
    for (size_t i = 0; i < plan.modules.size(); ++i) {
        if (i == position)
            out.insert(out.end(), skipped.begin(), skipped.end());
        out.insert(out.end(), plan.modules[i].data.begin(), plan.modules[i].data.end());
    }
    return out;
}

// An empty module is still checked: the CRC of no bytes is 0, so 0 passes and 7 is broken. The two
// size cases use values that do not fit a signed 32-bit number. 0x80000000 is the first such value
// and 0xFFFFFFFF would turn into -1, so a signed size could slip past the check.
INSTANTIATE_TEST_SUITE_P(
    Package, CrcPassTest,
    ::testing::Values(
        CrcCase{"AllMatch", nullptr, nullptr, false},
        CrcCase{"WrongCrc", [](HeaderPlan& s, PackageOverrides&) { s.modules[1].crc = 1; }, nullptr,
                true},
        CrcCase{"FlippedDataByte",
                [](HeaderPlan& s, PackageOverrides& o) {
                    Bytes data = DefaultDataArea(s);
                    // The first module takes 1000 bytes, so this flips one bit in byte 500 of the
                    // module at position 1. The record keeps the CRC of the unchanged data.
                    data[1000 + 500] ^= 0x10;
                    o.dataArea = data;
                },
                nullptr, true},
        CrcCase{"EmptyModuleWithCrcZero",
                [](HeaderPlan& s, PackageOverrides&) { s.modules.push_back({.id = 2}); }, nullptr,
                false},
        CrcCase{"EmptyModuleWithOtherCrc",
                [](HeaderPlan& s, PackageOverrides&) { s.modules.push_back({.id = 2, .crc = 7}); },
                nullptr, true},
        CrcCase{"FileEndsInsideTheLastModule",
                [](HeaderPlan& s, PackageOverrides& o) {
                    Bytes data = DefaultDataArea(s);
                    // Leaves two of the last module's three bytes, so the read comes up short.
                    data.pop_back();
                    o.dataArea = data;
                },
                nullptr, true},
        CrcCase{"BytesAfterTheLastModuleAreNotRead",
                [](HeaderPlan& s, PackageOverrides& o) {
                    Bytes data = DefaultDataArea(s);
                    data.insert(data.end(), 100, 0xEE);
                    o.dataArea = data;
                },
                nullptr, false},
        // The skipped bytes belong to no module and are covered by no CRC.
        CrcCase{"SkippedBytesBeforeAModule",
                [](HeaderPlan& s, PackageOverrides& o) {
                    o.dataArea = DataWithSkip(s, 1, PatternBytes(333, 9));
                },
                [] { FileModules().entries[1].offset = 333; }, false},
        CrcCase{"SkipNotRecorded",
                [](HeaderPlan& s, PackageOverrides& o) {
                    // The same file as in the case before, but the record still has offset 0. The
                    // module at position 1 is then read 333 bytes too early, starting in the
                    // skipped bytes.
                    o.dataArea = DataWithSkip(s, 1, PatternBytes(333, 9));
                },
                nullptr, true},
        CrcCase{"EmptyEntryIsPassedOver", nullptr,
                [] {
                    // Moves module 5 to position 4 and leaves position 2 empty but for
                    // a size and CRC that match nothing.
                    ModuleRecord& r = FileModules();
                    r.entries[4].id = r.entries[2].id;
                    r.entries[4].size = r.entries[2].size;
                    r.entries[4].crc = r.entries[2].crc;
                    // A fresh entry has the empty id. If the pass went by size instead of id, it
                    // would try to read 50 bytes here, where just the three bytes of module 5 are
                    // left.
                    r.entries[2] = ModuleEntry{};
                    r.entries[2].size = 50;
                    r.entries[2].crc = 1;
                },
                false},
        CrcCase{"SizeOf2GiBIsBroken", nullptr, [] { FileModules().entries[2].size = 0x80000000u; },
                true},
        CrcCase{"SizeOf4GiBLessOneIsBroken", nullptr,
                [] { FileModules().entries[0].size = 0xFFFFFFFFu; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTest, CrcPassLeavesTheStreamAfterTheLastModule) {
    const HeaderPlan plan = ThreeModules();
    Open(BuildPackage(plan));
    FillFileModulesDirect(plan);
    ASSERT_FALSE(CheckModuleCRC(stream_.get()));
    // The full data area of 71003 bytes has been passed, with nothing read ahead.
    EXPECT_EQ(ftello(stream_.get()),
              DataOffset() + static_cast<off_t>(DefaultDataArea(plan).size()));
}

TEST_F(PackageTest, CrcPassStopsAtTheFirstBrokenModule) {
    HeaderPlan plan = ThreeModules();
    // An explicit 0 is taken as the CRC to match and is not replaced by the calculated one.
    plan.modules[0].crc = 0;
    Open(BuildPackage(plan));
    FillFileModulesDirect(plan);
    ASSERT_TRUE(CheckModuleCRC(stream_.get()));
    // The broken module's 1000 bytes have been read in full, and none of the next module's.
    EXPECT_EQ(ftello(stream_.get()), DataOffset() + 1000);
}

TEST_F(PackageTest, SeekToModuleDataLandsOnEveryModulesFirstByte) {
    HeaderPlan plan;
    plan.modules = {{.id = 2, .data = PatternBytes(10, 1)},
                    {.id = 0, .data = {}},
                    {.id = 4, .data = PatternBytes(4000, 2)},
                    {.id = 1, .data = PatternBytes(7, 3)}};
    // One skip for each position. With the sizes 10, 0, 4000 and 7, the modules start at 5, 15,
    // 315 and 4316 in the data area.
    const uint32_t skips[] = {5, 0, 300, 1};
    Bytes data;
    for (size_t i = 0; i < plan.modules.size(); ++i) {
        // The filler differs for each position, so a seek that lands in the wrong gap also shows
        // up in the bytes read.
        data.insert(data.end(), skips[i], static_cast<uint8_t>(0xE0 + i));
        data.insert(data.end(), plan.modules[i].data.begin(), plan.modules[i].data.end());
    }
    // Gives the last module a following byte as well, so that the read of size + 1 below can
    // succeed for it.
    data.push_back(0x77);  // after the last module
    Open(BuildPackage(plan, {.dataArea = data}));
    FillFileModulesDirect(plan);
    for (size_t i = 0; i < plan.modules.size(); ++i)
        FileModules().entries[i].offset = skips[i];
    ASSERT_FALSE(CheckModuleCRC(stream_.get()));

    size_t at = 0;
    for (size_t i = 0; i < plan.modules.size(); ++i) {
        at += skips[i];
        const ModulePlan& m = plan.modules[i];
        // The walk starts from the data offset passed in and not from the current position. That
        // is why it still works after the read of the previous round has moved the stream.
        ASSERT_TRUE(SeekToModuleData(stream_.get(), DataOffset(), m.id)) << int(m.id);
        EXPECT_EQ(ftello(stream_.get()), DataOffset() + static_cast<off_t>(at)) << int(m.id);
        // One byte more than the module, so that the empty module also has something to read. The
        // extra byte is cut off before the comparison.
        Bytes read(m.data.size() + 1);
        ASSERT_EQ(std::fread(read.data(), 1, read.size(), stream_.get()), read.size());
        EXPECT_EQ(Bytes(read.begin(), read.end() - 1), m.data) << int(m.id);
        at += m.data.size();
    }
}

TEST_F(PackageTest, SeekToModuleDataWithoutTheModule) {
    const HeaderPlan plan = ThreeModules();
    Open(BuildPackage(plan));
    FillFileModulesDirect(plan);
    EXPECT_FALSE(SeekToModuleData(stream_.get(), DataOffset(), 1));
    // The record has empty positions that carry this very id, so the search must refuse it.
    EXPECT_FALSE(SeekToModuleData(stream_.get(), DataOffset(), kNoModule));
    // Module 3 comes after 1000 bytes, so -20 would lead to position 980, which is a possible one.
    // The negative data offset has to be refused for itself, not for the sum.
    EXPECT_FALSE(SeekToModuleData(stream_.get(), -20, 3));
}

// Only the first entry with an id is reached.
TEST_F(PackageTest, SeekToModuleDataTakesTheFirstEntryWithTheId) {
    HeaderPlan plan;
    plan.modules = {{.id = 3, .data = PatternBytes(20, 1)}, {.id = 3, .data = PatternBytes(20, 2)}};
    Open(BuildPackage(plan));
    FillFileModulesDirect(plan);
    ASSERT_TRUE(SeekToModuleData(stream_.get(), DataOffset(), 3));
    // The second entry would have given 20 bytes further on.
    EXPECT_EQ(ftello(stream_.get()), DataOffset());
}

// The walk passes over each entry before the module by that entry's own skip offset and
// size, and over empty entries not at all, as the CRC pass does: it lands where that
// pass read the module, so the data streamed is the data that was checked.
TEST_F(PackageTest, SeekToModuleDataLandsWhereTheCrcPassReadTheModule) {
    HeaderPlan plan;
    plan.modules = {{.id = 3, .data = PatternBytes(20, 1)},
                    {.id = 3, .data = PatternBytes(30, 2)},
                    {.id = kNoModule, .data = PatternBytes(7, 3)},
                    {.id = 2, .data = PatternBytes(5, 4)}};
    // The empty entry stays in the record with size 7 but has no bytes in the file. Erasing it
    // from the copy leaves position 1 as it was, so the skip still goes before the second module.
    HeaderPlan withoutEmpty = plan;
    withoutEmpty.modules.erase(withoutEmpty.modules.begin() + 2);
    Open(BuildPackage(plan, {.dataArea = DataWithSkip(withoutEmpty, 1, PatternBytes(4, 9))}));
    FillFileModulesDirect(plan);
    FileModules().entries[1].offset = 4;
    ASSERT_FALSE(CheckModuleCRC(stream_.get()));

    ASSERT_TRUE(SeekToModuleData(stream_.get(), DataOffset(), 2));
    // This is 54 bytes into the data. Counting the empty entry's 7 bytes would give 61 and miss
    // the module.
    EXPECT_EQ(ftello(stream_.get()), DataOffset() + 20 + 4 + 30);
    Bytes read(5);
    ASSERT_EQ(std::fread(read.data(), 1, read.size(), stream_.get()), read.size());
    EXPECT_EQ(read, plan.modules[3].data);
}

// A skip offset is an unsigned count: 0xFFFFFFFF goes four gigabytes forward and never
// one byte back, in the CRC pass and in the walk alike.
TEST_F(PackageTest, SkipOffsetsCountForward) {
    HeaderPlan plan;
    plan.modules = {{.id = 2, .data = PatternBytes(10, 1)}, {.id = 3, .data = PatternBytes(10, 2)}};
    const Bytes data = DefaultDataArea(plan);
    Open(BuildPackage(plan));
    FillFileModulesDirect(plan);
    FileModules().entries[1].offset = 0xFFFFFFFFu;
    // The CRC that module 3 would match if the skip went one byte back.
    FileModules().entries[1].crc = CalcCRC32(data.data() + 9, 10);

    // The skip leads far past the end of a 20-byte data area, so nothing can be read for module 3.
    EXPECT_TRUE(CheckModuleCRC(stream_.get()));
    // The seek succeeds all the same, since a file position may lie past the end. True therefore
    // does not mean that the data is there.
    ASSERT_TRUE(SeekToModuleData(stream_.get(), DataOffset(), 3));
    // The sum is 4294967305, which does not fit in 32 bits, so both terms are made off_t before
    // they are added.
    EXPECT_EQ(ftello(stream_.get()), DataOffset() + off_t{10} + off_t{0xFFFFFFFF});
}

}  // namespace
