// The update time estimate: reports per module at the link's report size, plus the
// fixed extra time of the module's id.
#include "time_estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "module_records.h"
#include "modules_fixture.h"
#include "report_link.h"

namespace {

class NullDevice : public HidDevice {
  public:
    bool SetReport(const uint8_t*, uint32_t) override { return true; }
};

struct PackageModule {
    uint8_t id;
    uint32_t size;
};

class TimeEstimateTest : public ModulesTest {
  protected:
    // The link was opened on device_, so it is closed here, before the fixture's members are
    // destroyed.
    void TearDown() override {
        ModulesTest::TearDown();
        CloseCamera();
    }

    // R = 0 means no camera open.
    void SetReportSize(int32_t reportSize) {
        // Closing first drops the previous case's link, so a reportSize of 0 needs nothing more
        // and the check below then expects 0.
        CloseCamera();
        if (reportSize != 0) {
            ASSERT_TRUE(LinkOpen(device_, reportSize));
        }
        ASSERT_EQ(GetMaxOutputReportSize(), reportSize);
    }
    static void CloseCamera() {
        LinkDisconnect();
        LinkRelease();
    }
    // Writes entries from index 0 and leaves later ones as they were, so a test that sets several
    // packages calls ResetModules before each.
    static void SetPackage(const std::vector<PackageModule>& modules) {
        for (size_t p = 0; p < modules.size(); ++p) {
            FileEntry(static_cast<int>(p), modules[p].id).size = modules[p].size;
        }
    }
    static void SetUpdateList(const std::vector<uint8_t>& ids) {
        UpdateList& list = TheUpdateList();
        list.count = static_cast<int32_t>(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            list.ids[i] = ids[i];
        }
    }

  private:
    NullDevice device_;
};

struct ModuleCase {
    const char* name;
    int32_t reportSize;
    uint8_t id;
    uint32_t size;
    uint32_t expected;
};

// The expected value is the size divided by the bytes a report carries, rounded up, plus the id's
// extra time. 1000000 / 63 rounds up to 15874, and 22000 for id 3 makes 37874. A report carries
// its size less one, except that size 1 still counts one byte, which keeps the divisor from being
// zero.
const ModuleCase kModuleCases[] = {
    {"firmware of a million bytes, 63 a report", 64, 3, 1000000, 37874},
    {"FPGA image without a camera, 1023 a report", 0, 4, 2000000, 296956},
    {"exact multiple needs no further report", 64, 0, 126, 2},
    {"one byte more needs one more report", 64, 0, 127, 3},
    {"empty module costs its extra time only", 64, 2, 0, 2000},
    {"exact multiple of 1023 without a camera", 0, 0, 2046, 2},
    {"one byte past a multiple of 1023", 0, 0, 2047, 3},
    {"1024-byte reports carry 1023 bytes", 1024, 5, 1023, 20001},
    {"report size 1 counts one byte a report", 1, 2, 10, 2010},
    {"report size 2 carries one byte a report", 2, 0, 10, 10},
    {"loader has no extra time", 64, 1, 63, 1},
    {"id above 5 adds no extra time", 64, 9, 126, 2},
};

TEST_F(TimeEstimateTest, ModuleUnitsAreReportsPlusExtraTime) {
    for (const ModuleCase& c : kModuleCases) {
        SCOPED_TRACE(c.name);
        SetReportSize(c.reportSize);
        ResetModules();
        SetPackage({{c.id, c.size}});
        EXPECT_EQ(GetModuleTimeUnits(c.id), c.expected);
    }
}

TEST_F(TimeEstimateTest, ModuleNotCarriedCostsNothing) {
    SetReportSize(64);
    SetPackage({{3, 1000000}, {5, 500}});
    // Ids 0, 2 and 4 are in range but absent; 4 would otherwise cost at least its 295000 extra.
    // The values -1 and 256 lie outside what a uint8_t id can hold.
    for (int32_t id : {0, 2, 4, -1, 6, 255, 256}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(GetModuleTimeUnits(id), 0u);
    }
}

TEST_F(TimeEstimateTest, FirstEntryWithTheIdCounts) {
    SetReportSize(64);
    // The first entry gives 126 / 63 = 2 reports plus 2000. Using the second would give 17874, and
    // adding both 19876.
    SetPackage({{2, 126}, {2, 1000000}});
    EXPECT_EQ(GetModuleTimeUnits(2), 2002u);
}

struct TotalCase {
    const char* name;
    std::vector<uint8_t> updateList;
    uint32_t expected;
};

// Module 3 costs 37874 and module 2 costs 2 + 2000, so together they make 39876. Id 4 adds nothing
// here, not even its extra time.
TEST_F(TimeEstimateTest, TotalSumsTheUpdateList) {
    const TotalCase cases[] = {
        {"empty update list", {}, 0},
        {"firmware then module 2", {3, 2}, 39876},
        {"module listed twice counts twice", {3, 3}, 2 * 37874},
        {"id the package does not carry adds nothing", {2, 4}, 2002},
    };
    SetReportSize(64);
    SetPackage({{3, 1000000}, {2, 126}});
    for (const TotalCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpdateList(c.updateList);
        EXPECT_EQ(GetTotalTimeUnits(), c.expected);
    }
}

}  // namespace
