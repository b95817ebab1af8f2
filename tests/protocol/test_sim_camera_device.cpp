// The simulated camera as the protocol's HID device: replies delivered on the test's
// thread, data sent from the transfer task's worker, the restart after "reset", and
// the transport's refusal of sends.
#include "sim_camera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "module_records.h"
#include "package_builder.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "standard_package.h"

namespace {

using namespace std::chrono_literals;

class Events : public WindowEvents {
  public:
    void UpdateConnection(bool) override {}
    void ReadyDownload(bool ready) override { readyDownload = ready; }
    void DisplayFileParseResult(const char*, const char*, const char*) override {}
    void InitProgress(double) override {}
    void UpdateRemainTime(uint32_t) override {}
    void DisplayFinishStr() override { ++finished; }
    void DisplayFailStr(const char*, const char*) override {}
    bool readyDownload = false;
    int finished = 0;
};

SimCameraConfig Camera(const std::string& loaderVersion, const std::string& packagePath = {}) {
    SimCameraConfig config = SimConfig(64, TestCameraEnv(loaderVersion));
    config.packagePath = packagePath;
    return config;
}

HeaderPlan Package() {
    return TestPackage({TestModule(2, 0x01000200, 5000, "echo\r")});
}

class SimCameraDevice : public ::testing::Test {
  protected:
    // The protocol gets a pointer to the fixture's events, which outlive a camera declared in a
    // test body because the body's locals are destroyed first. Each test has its own fixture, so
    // its counters start at zero.
    void SetUp() override {
        SetFpgaQueryPauseForTesting(0ms);
        InitProtocol(&events);
    }
    // The camera's reads, the check of the package and its update, played to the end.
    void RunUpdate(SimCamera& camera, const std::string& path) {
        // A failed ASSERT in this helper leaves only the helper, not the test that called it, so
        // the caller still runs its own checks afterwards.
        ASSERT_TRUE(camera.Attach());
        // The first pump plays the environment reads that Attach starts; the package is checked
        // only after them. The second pump then plays the update itself.
        ASSERT_TRUE(camera.Pump());
        CheckUpdateFile(path.c_str());
        ASSERT_TRUE(events.readyDownload);
        StartUpdate();
        ASSERT_TRUE(camera.Pump());
    }
    Events events;
};

TEST_F(SimCameraDevice, ReadsTheEnvironmentThroughTheProtocol) {
    SimCamera camera(Camera("1.0.3.1"));
    ASSERT_TRUE(camera.Attach());
    EXPECT_TRUE(camera.Pump());
    const auto lines = camera.Core().CommandLines();
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines.front(), "printenv header_ver");
    EXPECT_EQ(lines.back(), "printenv file_group5");
    EXPECT_TRUE(camera.Core().Violations().empty());
    EXPECT_EQ(camera.QueuedReports(), 0u);
    EXPECT_EQ(DeviceModules().entries[1].version, 0x01000301u);
}

TEST_F(SimCameraDevice, NewerLoaderAlsoGetsTheFpgaQuery) {
    SimCamera camera(Camera("1.0.3.2"));
    ASSERT_TRUE(camera.Attach());
    EXPECT_TRUE(camera.Pump());
    const auto lines = camera.Core().CommandLines();
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines.back(), "fpgaupgrade Version");
    // The digits 3, 32 and 3 land in the three upper bytes as 03, 32 and 03, and the lowest byte
    // stays 0.
    EXPECT_EQ(DeviceModules().entries[4].version, 0x03320300u);  // the default "3323"
}

TEST_F(SimCameraDevice, WritesAModuleFromTheWorkerThread) {
    const HeaderPlan plan = Package();
    ScratchFile file(BuildPackage(plan));
    ASSERT_TRUE(file.ok());
    SimCamera camera(Camera("1.0.3.1", file.path()));
    RunUpdate(camera, file.path());

    EXPECT_EQ(events.finished, 1);
    const SimCameraCore& core = camera.Core();
    EXPECT_TRUE(core.LoaderExited());
    ASSERT_EQ(core.DataBlocks().size(), 1u);
    EXPECT_TRUE(core.DataBlocks()[0].closed);
    // This is the module's index in the package, not its id, which is 2.
    EXPECT_EQ(core.DataBlocks()[0].packageModule, std::optional<size_t>(0));
    // Rounds up at 63 data bytes a report: 79 full reports carry 4977 bytes and an 80th carries
    // the last 23.
    EXPECT_EQ(core.DataReports().size(), (5000u + 62) / 63);
    EXPECT_EQ(core.SavedEnv().at("file_ver2"), "1.0.2.0");
    // The size is saved as eight hex digits: 5000 is 0x1388.
    EXPECT_EQ(core.SavedEnv().at("file_size2"), "00001388");
    EXPECT_TRUE(core.Violations().empty());
    camera.Detach();
}

TEST_F(SimCameraDevice, PumpReturnsWhenTheCameraRestarts) {
    // Module 1 goes in front of module 2, so the restart comes while module 2 is still to be
    // written. That is why no finish is counted before the second attach.
    HeaderPlan plan = Package();
    plan.modules.insert(plan.modules.begin(),
                        {.id = 1, .version = 0x01000400, .data = PatternBytes(300, 5)});
    ScratchFile file(BuildPackage(plan));
    ASSERT_TRUE(file.ok());
    SimCamera camera(Camera("1.0.3.1", file.path()));
    RunUpdate(camera, file.path());
    ASSERT_TRUE(camera.Core().Restarted());
    EXPECT_EQ(camera.Core().CommandLines().back(), "reset");
    EXPECT_EQ(events.finished, 0);

    // The camera comes back with its saved environment; the second pass runs.
    camera.Detach();
    // Neither CheckUpdateFile nor StartUpdate is called again: attaching and pumping alone must
    // carry the update to its finish.
    ASSERT_TRUE(camera.Attach());
    ASSERT_TRUE(camera.Pump());
    EXPECT_EQ(events.finished, 1);
    EXPECT_TRUE(camera.Core().LoaderExited());
    EXPECT_EQ(camera.Core().SavedEnv().at("file_ver1"), "1.0.4.0");
    EXPECT_TRUE(camera.Core().Violations().empty());
    camera.Detach();
}

TEST_F(SimCameraDevice, RefusedSendsNeverReachTheCamera) {
    SimCamera camera(Camera("1.0.3.1"));
    camera.FailSends(1);
    ASSERT_TRUE(camera.Attach());  // the first request header is refused
    EXPECT_TRUE(camera.Pump());
    EXPECT_EQ(camera.RefusedSends(), 1);
    // The list stays empty although only one send was set to fail, so the refused header is not
    // sent again and nothing follows it.
    EXPECT_TRUE(camera.Core().Reports().empty());
}

TEST_F(SimCameraDevice, PumpUntilStopsWhenThePredicateHolds) {
    SimCamera camera(Camera("1.0.3.1"));
    ASSERT_TRUE(camera.Attach());
    const auto fiveLines = [&camera] {
        return camera.WithCore([](SimCameraCore& c) { return c.CommandLines().size() >= 5; });
    };
    EXPECT_TRUE(camera.PumpUntil(fiveLines, 5s));
    // The predicate accepts five or more, so exactly five shows that it is tested often enough for
    // no further command to slip in.
    EXPECT_EQ(camera.Core().CommandLines().size(), 5u);
    EXPECT_GT(camera.QueuedReports(), 0u);  // the rest waits for the next delivery
}

TEST_F(SimCameraDevice, PumpUntilGivesUpOnAVanishedCamera) {
    SimCamera camera(Camera("1.0.3.1"));
    camera.Core().VanishAfter(3);  // request, confirm, first line
    ASSERT_TRUE(camera.Attach());
    const auto start = std::chrono::steady_clock::now();
    // The predicate never holds, so only the camera's silence or the 10 s timeout can end the
    // call; the 5 s bound below tells the two apart.
    EXPECT_FALSE(camera.PumpUntil([] { return false; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // did not wait for the timeout
    EXPECT_EQ(camera.Core().CommandLines().size(), 1u);
}

}  // namespace
