/*
 * Plays and describes host-camera exchanges for the protocol tests. With a recording device,
 * PlayCommand feeds every reply by hand and checks the host's report at each step, whereas a
 * SimCamera answers for itself once it is pumped. For the simulated camera both sides of a
 * comparison are turned into text by the same formatters: HostReports renders what arrived,
 * ExpectCommand and ExpectBlock what should have. Protocol state is shared by the whole process,
 * so a test has to run between SetUp and TearDown, and a camera has to arrive before an update is
 * started.
 */
#include "protocol_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "protocol.h"
#include "protocol_internal.h"
#include "protocol_testing.h"
#include "test_paths.h"

// Four general keys and five for each of six slots make 4 + 6 * 5 = 34. The order matters:
// ArriveWithEnv walks this list and expects the host's next request to be for the same key.
std::vector<std::string> EnvReadKeys() {
    std::vector<std::string> keys = {"header_ver", "vendor", "product", "model"};
    for (int slot = 0; slot < 6; ++slot) {
        for (const char* key : {"file_ver", "file_date", "file_size", "file_crc", "file_group"}) {
            keys.push_back(key + std::to_string(slot));
        }
    }
    return keys;
}

std::vector<std::string> PrintenvLines() {
    std::vector<std::string> lines;
    for (const std::string& key : EnvReadKeys()) {
        lines.push_back("printenv " + key);
    }
    return lines;
}

// A slot missing from versions gets no keys at all, so ArriveWithEnv answers its reads with the
// "not defined" error. One version gives 4 + 5 = 9 entries, and the other 25 reads fail that way.
Env CameraEnv(const std::map<int, std::string>& versions, int vendor, int product, int model) {
    Env env = {{"header_ver", "2"},
               {"vendor", std::to_string(vendor)},
               {"product", std::to_string(product)},
               {"model", std::to_string(model)}};
    for (const auto& [slot, version] : versions) {
        const std::string n = std::to_string(slot);
        env["file_ver" + n] = version;
        env["file_date" + n] = "0";
        env["file_size" + n] = "00000000";
        env["file_crc" + n] = "00000000";
        env["file_group" + n] = "00000000";
    }
    return env;
}

void ProtocolTest::SetUp() {
    ResetProtocolStateForTesting();
    SetFpgaQueryPauseForTesting(std::chrono::milliseconds(0));
    InitProtocol(&events);
    ASSERT_FALSE(WatchDataTaskEvents(loop));
    // Cleared last, so that a test's log holds nothing from the setup.
    events.Clear();
}

void ProtocolTest::TearDown() {
    // The task runs on a thread of its own and uses the protocol state, so it must end before the
    // camera is detached and the state reset.
    WaitForDataTask();
    DetachCamera();
    ResetProtocolStateForTesting();
}

NotRegularFiles::NotRegularFiles() {
    std::string pattern = TestScratchDir() + "/vtc-not-regular-XXXXXX";
    // mkdtemp writes the final name into pattern. On failure folder_ stays empty and ok_ false,
    // and the destructor then removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    folder_ = pattern;
    fifo_ = folder_ + "/fifo.bin";
    directory_ = folder_ + "/directory.bin";
    device_ = folder_ + "/device.bin";
    ok_ = mkfifo(fifo_.c_str(), 0600) == 0 && mkdir(directory_.c_str(), 0700) == 0 &&
          symlink("/dev/null", device_.c_str()) == 0;
}

NotRegularFiles::~NotRegularFiles() {
    if (!folder_.empty()) {
        std::error_code ignored;
        // The link to /dev/null is removed itself, not followed. The error code overload reports a
        // failed removal there instead of throwing out of the destructor.
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool ReplaceByFifo(const std::string& path) {
    // The file must go first, since mkfifo refuses an existing path. If mkfifo then fails, the
    // path is left with nothing at it.
    return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0600) == 0;
}

bool ReturnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        call();
        returned.store(true);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sampled before the first open for writing, so a call that is let go below cannot count as
    // having returned by itself.
    const bool byItself = returned.load();
    while (!returned.load()) {
        // A reader waiting in its open lets this open through, and then reads the end.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // With no reader at the FIFO, the non-blocking open fails at once instead of waiting, so
        // the loop tries again until the call has returned.
        if (fd >= 0) {
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.join();
    return byItself;
}

void ExpectProtocolReset() {
    const ProtocolStateData& s = ProtocolState();
    EXPECT_EQ(s.lastCode, 0);
    EXPECT_FALSE(s.awaiting);
    EXPECT_FALSE(s.readingEnv);
    EXPECT_EQ(s.dataOffset, 0);
    EXPECT_EQ(s.moduleIndex, 0);
    EXPECT_EQ(s.moduleCount, 0);
    EXPECT_EQ(s.commandIndex, 0);
    EXPECT_EQ(s.commandCount, 0);
    EXPECT_EQ(s.answerIndex, 0);
    EXPECT_EQ(s.answerCount, 0);
    EXPECT_EQ(s.totalTime, 0u);
    EXPECT_FALSE(IsUpdateFileReady());
}

void ExpectHeader(const ReportBytes& report, uint8_t kind, uint8_t code, uint32_t length,
                  int32_t size) {
    EXPECT_EQ(report, ControlHeader(kind, code, length, size));
}

// Each Feed moves the host one step on: ready brings the confirm header, go brings the line
// itself, and done lets the host send its next request, which the next PlayCommand checks first.
void ProtocolTest::PlayCommand(RecordingHidDevice& camera, const std::string& line,
                               const std::string& output) {
    const auto length = static_cast<uint32_t>(line.size());
    const int32_t size = camera.OutputReportSize();
    SCOPED_TRACE(line);
    ExpectHeader(camera.Last(), ReportRequest, CodeCommand, length, size);
    Feed(ReadyReply(CodeCommand, length));
    ExpectHeader(camera.Last(), ReportConfirm, CodeCommand, length, size);
    Feed(GoReply(CodeCommand));
    EXPECT_EQ(BytesText(camera.Last()), line);
    Feed(TextBytes(line + "\r\n"));  // the console's echo
    if (!output.empty()) {
        Feed(TextBytes(output));
    }
    Feed(DoneReply(CodeCommand));
}

void ProtocolTest::ArriveWithEnv(RecordingHidDevice& camera, const Env& env) {
    ASSERT_TRUE(camera.Attach());
    for (const std::string& key : EnvReadKeys()) {
        const auto it = env.find(key);
        const std::string output = it != env.end() ? key + "=" + it->second + "\r\n"
                                                   : "## Error: \"" + key + "\" not defined\r\n";
        PlayCommand(camera, "printenv " + key, output);
    }
}

void ProtocolTest::CheckAndStart(SimCamera& camera, const std::string& path) {
    CheckUpdateFile(path.c_str());
    // A fatal assertion leaves only this helper: the update is not started, but the calling test
    // runs on.
    ASSERT_TRUE(IsUpdateFileReady());
    ASSERT_TRUE(camera.WithCore([&](SimCameraCore& core) { return core.LoadPackage(path); }));
    // Drops what the check reported, so the log begins with the update's own events. StartUpdate
    // does not play the exchange; the caller pumps the camera for that.
    events.Clear();
    StartUpdate();
}

void ProtocolTest::Arrive(SimCamera& camera) {
    ASSERT_TRUE(camera.Attach());
    ASSERT_TRUE(camera.Pump());
}

void ProtocolTest::ArriveCheckAndStart(SimCamera& camera, const std::string& path) {
    Arrive(camera);
    CheckAndStart(camera, path);
}

namespace {

using Kind = SimCameraCore::ReportKind;

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the terminating null need three of these bytes.
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// A 64-byte confirm header for 200000 bytes of data reads "header 3EDA00030D40 +58z". A nonzero
// byte in the padding ends the count, and everything from it on follows after "then", so stray
// bytes show up in a comparison.
std::string HeaderText(const ReportBytes& bytes) {
    if (bytes.size() < 6) {
        return "short header " + Hex(bytes.data(), bytes.size());
    }
    size_t zeros = 0;
    for (size_t i = 6; i < bytes.size() && bytes[i] == 0; ++i) {
        ++zeros;
    }
    std::string text = "header " + Hex(bytes.data(), 6) + " +" + std::to_string(zeros) + "z";
    if (6 + zeros != bytes.size()) {
        text += " then " + Hex(bytes.data() + 6 + zeros, bytes.size() - 6 - zeros);
    }
    return text;
}

std::string Printable(const ReportBytes& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        text += b == '\r' ? std::string("\\r") : std::string(1, static_cast<char>(b));
    }
    return text;
}

}  // namespace

std::string DescribeHostReport(const SimCameraCore::Report& report) {
    switch (report.kind) {
        case Kind::Request:
        case Kind::Confirm:
            return HeaderText(report.bytes);
        case Kind::CommandLine:
            return "line " + Printable(report.bytes);
        case Kind::Answer:
            return "answer " + Printable(report.bytes);
        case Kind::Data:
            return "data " + Hex(report.bytes.data(), report.bytes.size());
        // Reports of other kinds are kept in the list, so an unexpected one breaks a comparison
        // instead of vanishing.
        default:
            return "ignored " + Hex(report.bytes.data(), report.bytes.size());
    }
}

std::vector<std::string> HostReports(const SimCamera& camera, size_t from) {
    std::vector<std::string> out;
    const std::vector<SimCameraCore::Report> reports = camera.Core().ReportsToCamera();
    // A from at or past the end of the record gives an empty list.
    for (size_t i = from; i < reports.size(); ++i) {
        out.push_back(DescribeHostReport(reports[i]));
    }
    return out;
}

void ExpectCommand(std::vector<std::string>& out, const std::string& line, uint32_t size) {
    const auto length = static_cast<uint32_t>(line.size());
    const auto s = static_cast<int32_t>(size);
    out.push_back(HeaderText(ControlHeader(ReportRequest, CodeCommand, length, s)));
    out.push_back(HeaderText(ControlHeader(ReportConfirm, CodeCommand, length, s)));
    out.push_back("line " + Printable(TextBytes(line)));
}

void ExpectBlock(std::vector<std::string>& out, const Bytes& data, uint32_t size) {
    const auto length = static_cast<uint32_t>(data.size());
    const auto s = static_cast<int32_t>(size);
    out.push_back(HeaderText(ControlHeader(ReportRequest, CodeData, length, s)));
    out.push_back(HeaderText(ControlHeader(ReportConfirm, CodeData, length, s)));
    // Each report carries size - 1 data bytes, so size must be at least 2 for the loop to advance.
    // At size 64, 126 bytes give 63 and 63, 64 bytes give 63 and 1, and an empty block gives no
    // data report.
    for (size_t at = 0; at < data.size(); at += size - 1) {
        const size_t n = std::min<size_t>(size - 1, data.size() - at);
        out.push_back("data " + Hex(data.data() + at, n));
    }
    // The closing header has the same bytes as the confirm header before the data; only its place
    // tells them apart.
    out.push_back(HeaderText(ControlHeader(ReportConfirm, CodeData, length, s)));
}

// The list is flat: nothing marks where one module's block ends and the next begins.
std::vector<size_t> DataReportLengths(const SimCamera& camera) {
    std::vector<size_t> lengths;
    for (const auto& report : camera.Core().DataReports()) {
        lengths.push_back(report.size());
    }
    return lengths;
}
