// The module data transfer task against the simulated camera: how a module is cut into
// reports, which bytes are sent, a package changed after its check, and replies that
// have no place during a transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "module_records.h"
#include "protocol.h"
#include "protocol_fixture.h"
#include "protocol_internal.h"
#include "protocol_testing.h"

namespace {

using ReplyKind = SimCameraCore::ReplyKind;

using DataTransferTest = ProtocolTest;

// What the window hears of a block that the task gave up.
const char* const kStopped =
    "DisplayFailStr(This file is broken.|Please reconnect R27 and try again.)";

// The lengths are those of the data reports alone, without the headers around them.
struct SplitCase {
    size_t size;
    std::vector<size_t> lengths;  // at S = 64
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << "size " << c.size;
}

class ModuleSplit : public DataTransferTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ModuleSplit, ReportsOfSMinusOneBytesThenTheClosingHeader) {
    const SplitCase& c = GetParam();
    const HeaderPlan plan = TestPackage({TestModule(2, 0x02000000, c.size)});
    ScratchFile file(BuildPackage(plan));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    EXPECT_EQ(DataReportLengths(camera), c.lengths);
    const std::vector<std::string> reports = HostReports(camera);
    std::vector<std::string> block;
    ExpectBlock(block, plan.modules[0].data, 64);
    // Searching for the block as one unbroken run also proves that no other report was sent
    // between its headers and its data.
    const auto at = std::search(reports.begin(), reports.end(), block.begin(), block.end());
    EXPECT_NE(at, reports.end());
    // After the closing header come the module's environment lines.
    ASSERT_NE(at + static_cast<std::ptrdiff_t>(block.size()), reports.end());
    // The next command starts right after the block with its request and confirm headers, so its
    // text is two further on. The module has no script, which makes file_ver2 its first line.
    EXPECT_EQ(at[static_cast<std::ptrdiff_t>(block.size()) + 2], "line setenv file_ver2 2.0.0.0");
    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    EXPECT_TRUE(camera.Core().DataBlocks()[0].closed);
    EXPECT_TRUE(camera.Core().LoaderExited());
}

// The sizes cover one full report, one byte over, an exact multiple without an empty report after
// it, and an empty module, whose block is still opened and closed with no data between.
INSTANTIATE_TEST_SUITE_P(Sizes, ModuleSplit,
                         ::testing::Values(SplitCase{63, {63}}, SplitCase{64, {63, 1}},
                                           SplitCase{126, {63, 63}}, SplitCase{0, {}}),
                         [](const auto& info) { return "Size" + std::to_string(info.param.size); });

TEST_F(DataTransferTest, OnlyTheTakenVariantsBytesAreSent) {
    HeaderPlan plan = TestPackage({TestModule(2, 0x02000000, 100)});
    // Both variants have the same id and version and differ in hardware group, size and data. The
    // camera's group is 1, so the second one must be taken although the first comes earlier in the
    // package.
    plan.variants.push_back(MakeVariant(2, TestModule(4, 0x03200300, 500)));
    plan.variants.push_back(MakeVariant(1, TestModule(4, 0x03200300, 300)));
    ScratchFile file(BuildPackage(plan));
    // Loader 1.0.3.2: the FPGA version is read ("3323", hardware group 1).
    SimCamera camera(SimConfig(64, TestCameraEnv("1.0.3.2")));
    ArriveCheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());

    const auto& blocks = camera.Core().DataBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].bytes, plan.modules[0].data);
    EXPECT_EQ(blocks[1].bytes, plan.variants[1].data);
    // The index counts the plain module as 0 and the variants as 1 and 2, so 2 is the variant for
    // group 1.
    EXPECT_EQ(blocks[1].packageModule, std::optional<size_t>(2));
    EXPECT_TRUE(camera.Core().LoaderExited());
}

// --- A package changed between its check and its data block ----------------------

// A module of a few thousand reports, so that a change can fall in its middle.
constexpr size_t kChangedModuleSize = 200000;

// Each change is made after the package was accepted and the update started, but before Pump plays
// the exchanges that lead to the data block.
struct ChangeCase {
    const char* name;
    // Changes the checked package file; data is where the module's data begins in it.
    std::function<void(const std::string& path, const Bytes& package, size_t data)> change;
    bool streamedWhole;  // the change keeps the length: every byte is read and sent
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

// The size is that of the whole file, so callers add the offset of the module's data to the number
// of its bytes they want to keep.
void CutAt(const std::string& path, size_t size) {
    std::filesystem::resize_file(path, size);
}

class ChangedAfterItsCheck : public DataTransferTest,
                             public ::testing::WithParamInterface<ChangeCase> {};

// The block is never closed: no closing header, nothing queued, the module not passed,
// so the camera, waiting for the rest of its block, runs none of the module's lines.
TEST_P(ChangedAfterItsCheck, BlockIsLeftOpenWithOnlyBytesTheFileHeld) {
    const ChangeCase& c = GetParam();
    const HeaderPlan plan = TestPackage({TestModule(2, 0x02000000, kChangedModuleSize)});
    const Bytes package = BuildPackage(plan);
    const size_t data = package.size() - kChangedModuleSize;
    ScratchFile file(package);
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file.path());
    c.change(file.path(), package, data);
    std::ifstream in(file.path(), std::ios::binary);
    const Bytes now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(camera.Pump());

    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    const SimCameraCore::DataBlock& block = camera.Core().DataBlocks()[0];
    EXPECT_FALSE(block.closed);
    const size_t held = now.size() > data ? std::min(now.size() - data, kChangedModuleSize) : 0;
    ASSERT_LE(block.bytes.size(), held) << "bytes the file did not hold went out";
    EXPECT_TRUE(std::equal(block.bytes.begin(), block.bytes.end(), now.begin() + data));
    if (c.streamedWhole) {
        EXPECT_EQ(block.bytes.size(), kChangedModuleSize);
    } else {
        EXPECT_TRUE(
            std::equal(block.bytes.begin(), block.bytes.end(), plan.modules[0].data.begin()));
        EXPECT_LT(block.bytes.size(), kChangedModuleSize);
    }
    // Whole reports only, but for the module's own last one.
    std::vector<size_t> lengths = DataReportLengths(camera);
    if (block.bytes.size() == kChangedModuleSize) {
        ASSERT_FALSE(lengths.empty());
        EXPECT_EQ(lengths.back(), kChangedModuleSize % 63);
        lengths.pop_back();
    }
    EXPECT_TRUE(std::all_of(lengths.begin(), lengths.end(), [](size_t n) { return n == 63; }))
        << "a short report";

    // The block's confirm header went out, its closing header never.
    const std::vector<std::string> reports = HostReports(camera);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "header 3EDA00030D40 +58z"), 1);
    EXPECT_EQ(camera.Core().CommandLines().back(), "mw.b 0x81000000 0xFF 0x00300000");
    const ProtocolStateData& s = ProtocolState();
    EXPECT_EQ(s.moduleIndex, 0);
    EXPECT_EQ(s.commandIndex, 1);
    EXPECT_EQ(s.commandCount, 1);
    ASSERT_EQ(TheCommandList().count, 1);
    EXPECT_STREQ(GetCommand(0), "mw.b 0x81000000 0xFF 0x00300000");
    EXPECT_FALSE(IsDataTaskRunning());
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"InitProgress(5175)", "UpdateRemainTime(5175)"}));
    // The window hears of it from the main loop, and nothing more goes to the camera.
    const size_t reportCount = reports.size();
    EXPECT_EQ(RunMainLoop(), 1);
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"InitProgress(5175)", "UpdateRemainTime(5175)", kStopped}));
    ASSERT_TRUE(camera.Pump());
    EXPECT_EQ(HostReports(camera).size(), reportCount);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterItsCheck,
    ::testing::Values(ChangeCase{"CutInsideAReport",
                                 [](const std::string& path, const Bytes&, size_t data) {
                                     // Leaves a part of a report at the end of the file, 24 bytes
                                     // after the last full 63.
                                     CutAt(path, data + 100000 + 5);
                                 },
                                 false},
                      ChangeCase{"CutOnAReportBoundary",
                                 [](const std::string& path, const Bytes&, size_t data) {
                                     // Here the last report the file can fill is whole, so the
                                     // missing data shows only when the next one is read.
                                     CutAt(path, data + 63 * 1700);
                                 },
                                 false},
                      ChangeCase{"CutBeforeTheModulesData",
                                 [](const std::string& path, const Bytes&, size_t data) {
                                     CutAt(path, data);
                                 },
                                 false},
                      ChangeCase{"OneByteChanged",
                                 [](const std::string& path, const Bytes& package, size_t data) {
                                     Bytes changed = package;
                                     // Flips one bit well inside the data and leaves the length
                                     // alone, so no read comes up short.
                                     changed[data + 150000] ^= 0x01;
                                     ASSERT_TRUE(WriteFile(path, changed));
                                 },
                                 true},
                      ChangeCase{"AnotherPackageOfTheSameLength",
                                 [](const std::string& path, const Bytes& package, size_t) {
                                     const Bytes other = BuildPackage(TestPackage(
                                         {TestModule(3, 0x02000000, kChangedModuleSize)}));
                                     // The case relies on equal lengths: with a shorter file it
                                     // would test a cut instead, and the whole block could not be
                                     // sent.
                                     ASSERT_EQ(other.size(), package.size());
                                     ASSERT_TRUE(WriteFile(path, other));
                                 },
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole update, seen from the camera: the file cut inside module 2's data after the
// check leaves the camera's saved environment as it was and runs nothing of the module.
TEST_F(DataTransferTest, PackageCutAfterItsCheckLeavesTheCameraAsItWas) {
    // Module 2 has 3000 bytes and module 5, whose data comes last in the file, has 10.
    const HeaderPlan plan = TwoModulePackage(3000, 10);
    const Bytes package = BuildPackage(plan);
    ScratchFile file(package);
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    // Taken between the arrival and the start, which is why this test calls Arrive and
    // CheckAndStart separately. The line count likewise leaves out the printenv lines of the
    // arrival.
    const Env saved = camera.Core().SavedEnv();
    const size_t linesBefore = camera.Core().CommandLines().size();
    CheckAndStart(camera, file.path());
    // Removes module 5's 10 bytes and the last 1000 of module 2, so 2000 of its 3000 bytes remain.
    CutAt(file.path(), package.size() - 10 - 1000);
    ASSERT_TRUE(camera.Pump());

    const SimCameraCore& core = camera.Core();
    EXPECT_EQ(core.SavedEnv(), saved);
    // The live environment is checked too, as a setenv that ran without a saveenv would change it
    // and leave the saved one alone.
    EXPECT_EQ(core.LiveEnv(), saved);
    const std::vector<std::string> lines = core.CommandLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                       lines.end()),
              std::vector<std::string>{"mw.b 0x81000000 0xFF 0x00300000"});
    EXPECT_FALSE(core.LoaderStarted());
    EXPECT_FALSE(core.LoaderExited());
    EXPECT_FALSE(IsUpdateFinished());
    EXPECT_EQ(events.OfKind(RecordingWindowEvents::Kind::DisplayFinishStr).size(), 0u);
    EXPECT_TRUE(core.Violations().empty());
}

TEST_F(DataTransferTest, PackageDeletedAfterItsCheckSendsNothingForTheBlock) {
    const HeaderPlan plan = TwoModulePackage(300, 10);
    auto file = std::make_unique<ScratchFile>(BuildPackage(plan));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file->path());
    file.reset();
    ASSERT_TRUE(camera.Pump());

    EXPECT_FALSE(IsDataTaskRunning());
    EXPECT_TRUE(camera.Core().DataReports().empty());
    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    EXPECT_FALSE(camera.Core().DataBlocks()[0].closed);
    const std::vector<std::string> reports = HostReports(camera);
    // Request and confirm of the block, then nothing: no closing header, no lines.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2], "header 1EDA0000012C +58z");
    EXPECT_EQ(reports.back(), "header 3EDA0000012C +58z");
    EXPECT_EQ(camera.Core().CommandLines().back(), "mw.b 0x81000000 0xFF 0x00300000");
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"InitProgress(22006)", "UpdateRemainTime(22006)"}));
    EXPECT_EQ(RunMainLoop(), 1);
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"InitProgress(22006)",
                                                      "UpdateRemainTime(22006)", kStopped}));
    EXPECT_EQ(HostReports(camera).size(), reports.size());
}

// A removal that comes before the main loop's turn speaks for the stopped block: the
// window hears of the lost link alone.
TEST_F(DataTransferTest, RemovalBeforeTheMainLoopsTurnTakesThePlaceOfTheStop) {
    auto file = std::make_unique<ScratchFile>(BuildPackage(TwoModulePackage(300, 10)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(camera, file->path());
    file.reset();
    ASSERT_TRUE(camera.Pump());
    events.Clear();
    camera.Detach();
    EXPECT_EQ(RunMainLoop(), 1);  // the stop's wake-up, with nothing left to show
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"UpdateConnection(false)", "ReadyDownload(false)"}));
}

// As for a deleted package, and the task does not wait for a writer, so neither does
// the removal that ends it.
TEST_F(DataTransferTest, PackageReplacedByAFifoAfterItsCheckSendsNothingAndNeverBlocks) {
    const HeaderPlan plan = TwoModulePackage(300, 10);
    ScratchFile file(BuildPackage(plan));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    Arrive(camera);
    CheckUpdateFile(file.path().c_str());
    ASSERT_TRUE(IsUpdateFileReady());
    ASSERT_TRUE(ReplaceByFifo(file.path()));
    StartUpdate();
    EXPECT_TRUE(ReturnsWithoutAWriter(file.path(), [&] { camera.Pump(); }));

    EXPECT_FALSE(IsDataTaskRunning());
    EXPECT_TRUE(camera.Core().DataReports().empty());
    ASSERT_EQ(camera.Core().DataBlocks().size(), 1u);
    EXPECT_FALSE(camera.Core().DataBlocks()[0].closed);
    EXPECT_EQ(HostReports(camera).back(), "header 3EDA0000012C +58z");
    EXPECT_EQ(camera.Core().CommandLines().back(), "mw.b 0x81000000 0xFF 0x00300000");
    EXPECT_EQ(RunMainLoop(), 1);
    EXPECT_EQ(events.Log().back(), kStopped);
    EXPECT_TRUE(ReturnsWithoutAWriter(file.path(), [&] { camera.Detach(); }));
    EXPECT_FALSE(IsUSBConnected());
}

// Passes reports on to the simulated camera. At each block's closing header, which the
// task sends while it holds the protocol's lock, notes the command list and the module
// position that the task has left for the sequencer.
class ClosingHeaderWitness : public HidDevice {
  public:
    struct Seen {
        std::vector<std::string> lines;
        // Starts at -1, which no expected value equals, so a position that was never noted cannot
        // pass for index 0.
        int32_t commandIndex = -1;
        int32_t moduleIndex = -1;
    };

    explicit ClosingHeaderWitness(SimCamera& camera) : camera_(camera) {}

    bool SetReport(const uint8_t* data, uint32_t length) override {
        // The confirm header that opens a block has the same bytes as the closing one, so only the
        // thread tells them apart: the first is sent while a reply is handled on the test's
        // thread, the second by the data task. The length is tested before the two bytes are read.
        if (std::this_thread::get_id() != main_ && length >= 2 && data[0] == ReportConfirm &&
            data[1] == CodeData) {
            Seen now;
            for (int32_t i = 0; i < TheCommandList().count; ++i) {
                now.lines.emplace_back(GetCommand(i));
            }
            now.commandIndex = ProtocolState().commandIndex;
            now.moduleIndex = ProtocolState().moduleIndex;
            // This mutex guards the notes alone, which the task's thread writes and the test's
            // thread reads.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(std::move(now));
        }
        // Passed on only after the note is taken, so the camera cannot answer the closing header
        // before the state has been recorded.
        return camera_.SetReport(data, length);
    }
    std::vector<Seen> SeenAtClosing() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    SimCamera& camera_;
    // Set when the witness is built, so it must be built on the thread that attaches the camera
    // and pumps it.
    const std::thread::id main_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The done reply can follow as soon as the closing header is out, and its handler goes on from the
// command list and the module position. Both must therefore be in place before that header is
// sent.
TEST_F(DataTransferTest, CommandsAreQueuedAndTheModuleAdvancedBeforeTheClosingHeader) {
    ScratchFile file(BuildPackage(TwoModulePackage(100, 10)));
    SimCamera camera(SimConfig(64, TestCameraEnv()));
    ClosingHeaderWitness witness(camera);
    // The witness is attached in the camera's place, with the report size the camera is configured
    // for. Reports then pass through the witness, while Pump still plays the camera's replies.
    ASSERT_TRUE(AttachCamera(witness, 64));
    ASSERT_TRUE(camera.Pump());
    CheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());
    ASSERT_TRUE(camera.Core().LoaderExited());

    const std::vector<ClosingHeaderWitness::Seen> seen = witness.SeenAtClosing();
    ASSERT_EQ(seen.size(), 2u);
    // Module 2: its script line, its five setenv lines and "saveenv", module 5's fill.
    ASSERT_EQ(seen[0].lines.size(), 8u);
    EXPECT_EQ(seen[0].lines[0], "echo two");
    EXPECT_EQ(seen[0].lines[1], "setenv file_ver2 2.0.0.0");
    EXPECT_EQ(seen[0].lines[6], "saveenv");
    EXPECT_EQ(seen[0].lines[7], "mw.b 0x81000000 0xFF 0x00010000");
    // The list was filled anew, so it is run from its start, and the position already points at
    // module 5.
    EXPECT_EQ(seen[0].commandIndex, 0);
    EXPECT_EQ(seen[0].moduleIndex, 1);
    // Module 5, the last: no script, no fill command.
    ASSERT_EQ(seen[1].lines.size(), 6u);
    EXPECT_EQ(seen[1].lines[0], "setenv file_ver5 5.0.0.0");
    EXPECT_EQ(seen[1].lines[5], "saveenv");
    EXPECT_EQ(seen[1].commandIndex, 0);
    // One past the last of the two modules, so none is left to send.
    EXPECT_EQ(seen[1].moduleIndex, 2);
}

struct MischiefCase {
    const char* name;
    std::function<void(SimCameraCore&)> arm;
};

void PrintTo(const MischiefCase& c, std::ostream* os) {
    *os << c.name;
}

class RepliesDuringATransfer : public DataTransferTest,
                               public ::testing::WithParamInterface<MischiefCase> {};

// A large module keeps the task streaming while the stray reply is handled.
TEST_P(RepliesDuringATransfer, AreDroppedAndTheUpdateRunsAsUsual) {
    const HeaderPlan plan = TwoModulePackage(200000, 1000);
    ScratchFile file(BuildPackage(plan));

    SimCamera reference(SimConfig(64, TestCameraEnv()));
    ArriveCheckAndStart(reference, file.path());
    ASSERT_TRUE(reference.Pump());
    const std::vector<std::string> expected = HostReports(reference);
    // The protocol serves one camera at a time, so the first is detached before the second
    // arrives.
    reference.Detach();

    SimCamera camera(SimConfig(64, TestCameraEnv()));
    // Armed before the arrival, but tied to the data block's replies, so the environment reads run
    // undisturbed.
    camera.WithCore([&](SimCameraCore& core) {
        GetParam().arm(core);
        return 0;
    });
    ArriveCheckAndStart(camera, file.path());
    ASSERT_TRUE(camera.Pump());
    EXPECT_EQ(HostReports(camera), expected);
    EXPECT_TRUE(camera.Core().Violations().empty());
    EXPECT_TRUE(camera.Core().LoaderExited());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RepliesDuringATransfer,
    ::testing::Values(
        MischiefCase{"RepeatedGo",
                     [](SimCameraCore& c) { c.RepeatNextReply(ReplyKind::Go, 0xDA); }},
        MischiefCase{"EarlyDone", [](SimCameraCore& c) { c.AnswerNextDataEarly(); }},
        MischiefCase{"NoiseBeforeDone",
                     [](SimCameraCore& c) { c.NoiseBeforeNextReply(ReplyKind::Done, 0xDA, 5); }},
        MischiefCase{"RandomReportsBeforeDone",
                     [](SimCameraCore& c) { c.RandomBeforeNextReply(ReplyKind::Done, 0xDA, 5); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
