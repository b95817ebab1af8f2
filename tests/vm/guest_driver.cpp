// The guest's headless driver: the utility's protocol and its Linux discovery (libudev
// and hidraw) on a real kernel, against virtual cameras on /dev/uhid that it starts
// and stops itself. One scenario a run; any failed check makes the exit code 1.
//
//   guest_driver --scenario NAME --camera FILE --packages DIR
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "camera_discovery.h"
#include "camera_record.h"
#include "fd_watch.h"
#include "module_records.h"
#include "poll_fd_watch.h"
#include "protocol.h"
#include "protocol_testing.h"
#include "recording_window_events.h"
#include "report_link.h"
#include "vm_packages.h"

// Each scenario starts Camera child processes, lets the utility's protocol find them through the
// kernel, and compares three views of the exchange: the window events, the utility's record of the
// device and the CameraRecord each camera leaves on exit. Protocol, window recorder and poll watch
// are shared by the whole process, so nothing moves unless RunUntil or RunFor turns the loop. The
// usual order is StartDiscovery, a Camera, WaitForEnvironmentRead, perhaps an update, then Stop
// and the checks on the record. Check counts a failure and goes on, while Require throws Abort,
// which main catches before it cleans up and derives the exit code.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Env = std::map<std::string, std::string>;
using Kind = RecordingWindowEvents::Kind;

const Clock::time_point kStart = Clock::now();
const char* sayName = "vm-driver";  // a second copy of the driver says "vm-peer"

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    double t = std::chrono::duration<double>(Clock::now() - kStart).count();
    std::printf("%s %7.3f: ", sayName, t);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

// --- Checks ---------------------------------------------------------------------------

int failures = 0;

// Failures add up in the global counter that main turns into the exit code. The result is handed
// back so that a caller can skip steps that depend on it, as CheckMemory does.
bool Check(bool ok, const std::string& what) {
    if (ok) {
        Say("ok   %s", what.c_str());
    } else {
        ++failures;
        Say("FAIL %s", what.c_str());
    }
    return ok;
}

std::string ToText(const std::string& s) {
    return "\"" + s + "\"";
}
// Widening to unsigned long long lets one format serve every integer width. A report size of 64
// prints as "64 (0x40)", which helps with versions and CRCs.
template <class T>
std::string ToText(const T& n) requires std::is_arithmetic_v<T> {
    char text[32];
    std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(n));
    return text;
}
// A size above 1 means that something follows the opening bracket, so the first item gets no comma
// before it. The overloads for numbers below use the same test.
std::string ToText(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (const std::string& line : lines)
        out += (out.size() > 1 ? ", " : "") + ToText(line);
    return out + "]";
}
std::string ToText(const std::vector<int>& numbers) {
    std::string out = "[";
    for (int n : numbers)
        out += (out.size() > 1 ? ", " : "") + std::to_string(n);
    return out + "]";
}
std::string ToText(const std::set<uint32_t>& numbers) {
    std::string out = "{";
    for (uint32_t n : numbers)
        out += (out.size() > 1 ? ", " : "") + std::to_string(n);
    return out + "}";
}

// Both arguments must have one type, so callers write CheckEq<uint32_t> or the like where theirs
// differ. A ToText overload for a standard library type has to stand above this template: lookup
// by argument would search namespace std, not this one. The texts of the values are built only on
// a mismatch.
template <class T>
bool CheckEq(const T& actual, const T& expected, const std::string& what) {
    if (actual == expected)
        return Check(true, what);
    return Check(false, what + " (got " + ToText(actual) + ", expected " + ToText(expected) + ")");
}

// A check that the scenario cannot go on without.
struct Abort {};
// The throw unwinds the scenario, so the destructors of its cameras still run and end their
// processes. The failure has already been counted by Check when Abort leaves.
void Require(bool ok, const std::string& what) {
    if (!Check(ok, what))
        throw Abort{};
}

// --- Main loop --------------------------------------------------------------------------

// The driver's main thread runs the watch: the protocol's camera events and input
// reports come on it, one at a time.
PollFdWatch watch;
// Receives what the protocol tells its window, once main has passed it to InitProtocol. It
// collects over the whole run unless a scenario clears it, so counts taken from it cover
// everything since the start or the last Clear.
RecordingWindowEvents events;

// Runs the main loop until done() holds; false (and a failed check) after timeout.
bool RunUntil(const std::function<bool()>& done, milliseconds timeout, const std::string& what) {
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn of the loop. A timeout is counted as a failure but does not throw; a caller that cannot
    // go on passes the result to Require.
    Clock::time_point end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end) {
            Check(false, "in time: " + what);
            return false;
        }
        watch.RunOnce(milliseconds(10));
    }
    return true;
}

// Gives late events time to arrive. Scenarios use it before they check that nothing more has
// happened.
void RunFor(milliseconds time) {
    Clock::time_point end = Clock::now() + time;
    while (Clock::now() < end)
        watch.RunOnce(milliseconds(10));
}

size_t CountOf(Kind kind) {
    return events.OfKind(kind).size();
}

// Meant for kinds whose flag carries the news: UpdateConnection with false is a removal, with true
// an arrival. It looks at all recorded events, not just the newest.
bool HasEvent(Kind kind, bool flag) {
    for (const auto& e : events.OfKind(kind)) {
        if (e.flag == flag)
            return true;
    }
    return false;
}

// --- Virtual cameras ------------------------------------------------------------------

std::string cameraProgram;
std::string packageDir;
// Incremented before use, so the first camera is number 1 and its files are /tmp/camera-1.env and
// /tmp/camera-1.record. A fresh number per camera keeps a second one in the same run from
// overwriting the first one's record.
int cameraCount = 0;

// The defaults describe an ordinary camera: new loader, old FPGA version, 64-byte reports and the
// product number the utility looks for. A scenario changes just what it is about.
struct CameraOptions {
    Env env = vm::CameraEnvironment(vm::kNewLoader);
    std::string fpga = vm::kOldFpgaReply;
    std::string package;  // file name under packageDir; empty: none
    uint32_t reportSize = 64;
    uint32_t product = VTC_PRODUCT_ID;
    // Counted in data reports, not bytes; ScenarioUnplug works the number out with ReportsFor.
    uint32_t destroyAfterData = 0;  // 0: never
};

// One virtual camera process. It creates its uhid device at once and reports ready
// when the kernel has bound a driver to it.
class Camera {
  public:
    // Returns as soon as the process is started, before the kernel has bound the device. Follow it
    // with WaitReady, or with WaitForEnvironmentRead once discovery runs.
    explicit Camera(const CameraOptions& options) : number_(++cameraCount) {
        std::string base = "/tmp/camera-" + std::to_string(number_);
        envPath_ = base + ".env";
        recordPath_ = base + ".record";
        Require(WriteEnvFile(envPath_, options.env), "camera environment written");
        // Close-on-exec keeps both original ends out of this and later child processes. The camera
        // gets the write end through the duplicate on descriptor 3, which does not carry the flag.
        int ends[2];
        Require(pipe2(ends, O_CLOEXEC) == 0, "ready pipe made");
        ready_ = ends[0];
        std::vector<std::string> args = {cameraProgram,
                                         "--env",
                                         envPath_,
                                         "--fpga",
                                         options.fpga,
                                         "--report-size",
                                         std::to_string(options.reportSize),
                                         "--product",
                                         std::to_string(options.product),
                                         "--record",
                                         recordPath_,
                                         "--ready-fd",
                                         "3"};
        if (!options.package.empty()) {
            args.insert(args.end(), {"--package", packageDir + "/" + options.package});
        }
        if (options.destroyAfterData != 0) {
            args.insert(args.end(),
                        {"--destroy-after-data", std::to_string(options.destroyAfterData)});
        }
        // The pointers lead into the strings of args, so they are gathered only after the last
        // insert: a reallocation would leave them dangling. args must also outlive the spawn call.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // The argument array must end in a null pointer, as for exec.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        // environ is the driver's own process environment, passed on unchanged; the simulated
        // camera environment travels in the file behind --env. posix_spawn returns the error
        // number itself instead of setting errno, hence the test for rc == 0.
        int rc = posix_spawn(&pid_, cameraProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The driver has no use for the write end. With its copy closed, the pipe's write side
        // lives only in the camera process.
        close(ends[1]);
        Require(rc == 0, "camera " + std::to_string(number_) + " started");
        Say("camera %d: pid %d, product %04X, %u-byte reports", number_, static_cast<int>(pid_),
            options.product, options.reportSize);
    }

    // Ends a camera that was never stopped, for instance after an Abort. Once Running has
    // collected the process, pid_ is 0 and nothing is signalled, so a process number that was used
    // again is not hit. The waitpid keeps a killed camera from staying behind as a zombie.
    ~Camera() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0)
            close(ready_);
    }
    // A copy would own the same process and descriptor, and both destructors would kill and close
    // them.
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Waits, running the main loop, until the kernel has started the device.
    void WaitReady() {
        // The poll has a timeout of zero, because a blocking wait would stop the main loop that
        // this condition runs in. With nothing to read, the condition also ends the wait if the
        // process has exited.
        bool ok = RunUntil(
            [this] {
                pollfd p{ready_, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0)
                    return !Running();
                char byte;
                return read(ready_, &byte, 1) == 1;
            },
            milliseconds(10000), "camera " + std::to_string(number_) + " ready");
        // A true result may also mean that the camera exited early, so Running is asked again
        // before the camera counts as ready.
        Require(ok && Running(), "camera " + std::to_string(number_) + " ready");
    }

    // Ends the camera (its device goes) and reads its record.
    CameraRecord Stop() {
        // SIGTERM asks the camera to finish in order and write its record. One that simply died of
        // the signal would give status 128 + 15 = 143 and fail the exit check in WaitExit.
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        return WaitExit();
    }

    // Waits, running the main loop, for the camera to end by itself; reads its record.
    CameraRecord WaitExit() {
        // The loop keeps turning meanwhile, so the protocol can go on serving the camera and may
        // see it vanish before the process is gone.
        RunUntil([this] { return !Running(); }, milliseconds(60000),
                 "camera " + std::to_string(number_) + " ended");
        // pid_ becomes 0 only when Running has collected the process, so this fails after a
        // timeout as well as after a bad exit status. The record is read after that point, when
        // the camera can no longer be writing it.
        Require(pid_ == 0 && exitStatus_ == 0, "camera " + std::to_string(number_) +
                                                   " exited cleanly (status " +
                                                   std::to_string(exitStatus_) + ")");
        std::optional<CameraRecord> record = ReadCameraRecord(recordPath_);
        Require(record.has_value(), "camera " + std::to_string(number_) + " record read");
        // The texts are printed here because CheckNoViolations compares only their number.
        for (const std::string& v : record->violations)
            Say("camera %d violation: %s", number_, v.c_str());
        return *record;
    }

    int Number() const { return number_; }

  private:
    // Asks without blocking, and collects the process the first time it is found to have ended.
    // From then on pid_ is 0 and the answer is false without another waitpid, while exitStatus_
    // keeps the result.
    bool Running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        // A normal exit keeps its code; death by a signal becomes 128 plus its number, as in a
        // shell. SIGKILL, number 9, gives 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return false;
    }

    int number_;
    // Above 0 while there is a process to signal or collect; 0 before the start and after the end.
    pid_t pid_ = 0;
    int exitStatus_ = -1;
    int ready_ = -1;
    std::string envPath_;
    std::string recordPath_;
};

// The camera hid devices in sysfs: device name (0003:VVVV:PPPP.NNNN) -> hidraw node.
std::map<std::string, std::string> CameraHidDevices(uint32_t product = VTC_PRODUCT_ID) {
    // 0003 is the kernel's bus number for USB. The name's last part, after the dot, is an instance
    // number and is left out, so every device with this vendor and product matches.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", static_cast<unsigned>(VTC_VENDOR_ID),
                  product);
    std::map<std::string, std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/sys/bus/hid/devices"), closedir);
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        // Stays empty when the device has no hidraw directory yet. The device is still listed, so
        // callers can tell a missing node from a missing device.
        std::string node;
        std::unique_ptr<DIR, int (*)(DIR*)> raw(
            opendir(("/sys/bus/hid/devices/" + name + "/hidraw").c_str()), closedir);
        // entry can be used again here because name already holds a copy of the outer one. The
        // outer loop assigns it anew before its next test.
        while (raw && (entry = readdir(raw.get()))) {
            if (std::strncmp(entry->d_name, "hidraw", 6) == 0)
                node = entry->d_name;
        }
        found[name] = node;
    }
    return found;
}

// The hidraw nodes this process holds open.
int OpenHidrawFds() {
    int count = 0;
    // Listing the directory opens a descriptor of its own, which appears in the list too. Its link
    // does not lead to /dev/hidraw, so it is not counted.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    while (dir) {
        dirent* entry = readdir(dir.get());
        if (entry == nullptr)
            break;
        // readlink writes no terminating zero. The zeroed buffer and the length one short of its
        // size provide it.
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "/dev/hidraw", 11) == 0) {
            ++count;
        }
    }
    return count;
}

void CheckHidrawFds(int expected, const std::string& when) {
    CheckEq(OpenHidrawFds(), expected, "hidraw nodes held open " + when);
}

// Udev handles device events after the kernel has made the device, so the node and its permissions
// may lag behind. Settling first makes ScenarioStartup test a camera that is fully present.
void WaitForUdev() {
    Check(std::system("udevadm settle --timeout=20") == 0, "udev queue settled");
}

// The node of the one camera device, e.g. /dev/hidraw0.
std::string CameraNode() {
    std::map<std::string, std::string> nodes = CameraHidDevices();
    Require(nodes.size() == 1 && !nodes.begin()->second.empty(), "the camera has a hidraw node");
    return "/dev/" + nodes.begin()->second;
}

// An "add" uevent for the node, as udev sends it again on a trigger; udev has sent it
// to every monitor when this returns.
void TriggerAdd(const std::string& node) {
    const std::string command = "udevadm trigger --action=add --settle /sys/class/hidraw/" +
                                node.substr(std::strlen("/dev/"));
    Check(std::system(command.c_str()) == 0, "add uevent for " + node);
}

// 0 when a new open of the node can take the utility's lock (let go again at once),
// else the errno of the refusal. Only system calls, so a forked child may use it.
int LockNode(const char* node, int* heldFd = nullptr) {
    const int fd = open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return err;
    }
    if (heldFd != nullptr)
        *heldFd = fd;
    else
        close(fd);
    return 0;
}

// Another process that holds the node locked, as another copy of the utility would,
// until it is destroyed.
class NodeHolder {
  public:
    explicit NodeHolder(const std::string& node) {
        int told[2];
        int release[2];
        Require(pipe2(told, O_CLOEXEC) == 0 && pipe2(release, O_CLOEXEC) == 0, "holder pipes made");
        pid_ = fork();
        if (pid_ == 0) {
            close(told[0]);
            close(release[1]);
            int fd = -1;
            const int err = LockNode(node.c_str(), &fd);
            if (write(told[1], &err, sizeof err) != static_cast<ssize_t>(sizeof err))
                _exit(1);
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);  // the lock goes with the descriptor
        }
        close(told[1]);
        close(release[0]);
        release_ = release[1];
        int err = -1;
        const bool heard = pid_ > 0 && read(told[0], &err, sizeof err) == sizeof err;
        close(told[0]);
        Require(heard && err == 0, "another process holds " + node + " locked");
    }
    ~NodeHolder() {
        close(release_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    NodeHolder(const NodeHolder&) = delete;
    NodeHolder& operator=(const NodeHolder&) = delete;

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// --- Expectations -----------------------------------------------------------------------

std::string PackagePath(const vm::Package& package) {
    return packageDir + "/" + package.file;
}

// The FPGA module's version as the utility converts the stored form (header version 2).
uint32_t ConvertedFpga(uint32_t v) {
    // Rewrites the second-highest byte so that its hex digits read as its decimal value, and
    // clears the lowest byte. For 0x03320512, x is 0x32 = 50, giving 5 and 0, so the result is
    // 0x03500500. The tens fit their four bits for x up to 99.
    uint32_t x = (v >> 16) & 0xFF;
    return (v & 0xFF00FF00) | ((x / 10) << 20) | ((x % 10) << 16);
}

uint32_t EnvVersion(const Env& env, int slot) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(env.at("file_ver" + std::to_string(slot)).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF);
}
// Reads hex without needing a 0x prefix: "0000001A" gives 26. The result has 64 bits for the sake
// of the dates; callers narrow it for sizes, CRCs and groups. The key must exist here too.
uint64_t EnvHex(const Env& env, const std::string& key) {
    return std::strtoull(env.at(key).c_str(), nullptr, 16);
}

// Rounds size / (reportSize - 1) up, since one byte of each report is not data. With 64-byte
// reports, 126 bytes give (126 + 62) / 63 = 2 reports and 127 bytes give 3; size 0 gives none.
// reportSize must be at least 2.
uint32_t ReportsFor(uint32_t size, uint32_t reportSize) {
    return (size + reportSize - 2) / (reportSize - 1);
}

// The control headers and data reports of a whole update with reports of reportSize
// bytes: whole-size headers, data reports one byte shorter, as many as the package needs.
void CheckReportSizes(const CameraRecord& r, const vm::Package& package, uint32_t reportSize) {
    // The maximum can reach reportSize - 1 only if some module fills a whole data report, so the
    // package needs one at least that long.
    const std::string size = std::to_string(reportSize);
    CheckEq(r.headerSizes, std::set<uint32_t>{reportSize}, "control headers of " + size + " bytes");
    CheckEq<uint32_t>(r.maxDataReport, reportSize - 1,
                      "data reports of at most " + std::to_string(reportSize - 1) + " bytes");
    // Rounded up module by module, because each block ends in its own, possibly short, report. Two
    // modules of 64 bytes take 2 + 2 = 4 reports of 64, whereas 128 bytes in one piece would take
    // 3.
    uint32_t reports = 0;
    for (const vm::Module& m : package.modules)
        reports += ReportsFor(m.size, reportSize);
    CheckEq(r.dataReports, reports, "data reports");
}

void CheckNoViolations(const CameraRecord& r, const std::string& who) {
    CheckEq<size_t>(r.violations.size(), 0, who + ": the host kept to the protocol");
}

// The 34 lines of the environment read.
std::vector<std::string> EnvReadLines() {
    // Four general keys, then five for each of six slots: 4 + 6 * 5 = 34. The order counts,
    // because the scenarios compare the whole list with the commands the camera received.
    std::vector<std::string> lines = {"printenv header_ver", "printenv vendor", "printenv product",
                                      "printenv model"};
    for (int slot = 0; slot < 6; ++slot) {
        for (const char* key : {"file_ver", "file_date", "file_size", "file_crc", "file_group"}) {
            lines.push_back(std::string("printenv ") + key + std::to_string(slot));
        }
    }
    return lines;
}

// The environment read, then the FPGA-version query behind a new loader.
std::vector<std::string> EnvAndFpgaLines() {
    std::vector<std::string> lines = EnvReadLines();
    lines.push_back("fpgaupgrade Version");
    return lines;
}

// The camera record holds what the environment said.
void CheckDeviceRecord(const Env& env, bool fpgaRead, uint32_t fpgaVersion, uint8_t fpgaGroup) {
    // The utility's own record is what gets checked here, not the camera's. Vendor, product and
    // model are compared with the package constants, the rest with env.
    const ModuleRecord& d = DeviceModules();
    CheckEq<int>(d.headerVersion, std::stoi(env.at("header_ver")), "camera record: header version");
    CheckEq<int>(d.vendor, vm::kVendor, "camera record: vendor");
    CheckEq<int>(d.product, vm::kProduct, "camera record: product");
    CheckEq<int>(d.model, vm::kModel, "camera record: model");
    for (int slot = 0; slot < kModuleCount; ++slot) {
        const ModuleEntry& e = d.entries[slot];
        std::string n = std::to_string(slot);
        CheckEq<int>(e.id, slot, "camera record: entry " + n + " id");
        uint32_t version = EnvVersion(env, slot);
        uint8_t group = static_cast<uint8_t>(EnvHex(env, "file_group" + n));
        // The reply to the FPGA query replaces version and group alone; date, size and CRC of that
        // entry still come from the environment. With fpgaRead false, the last two arguments have
        // no effect.
        if (slot == kFpgaId && fpgaRead) {
            version = fpgaVersion;
            group = fpgaGroup;
        }
        CheckEq<uint32_t>(e.version, version, "camera record: entry " + n + " version");
        CheckEq<uint64_t>(e.date, EnvHex(env, "file_date" + n),
                          "camera record: entry " + n + " date");
        CheckEq<uint32_t>(e.size, static_cast<uint32_t>(EnvHex(env, "file_size" + n)),
                          "camera record: entry " + n + " size");
        CheckEq<uint32_t>(e.crc, static_cast<uint32_t>(EnvHex(env, "file_crc" + n)),
                          "camera record: entry " + n + " CRC");
        CheckEq<int>(e.group, group, "camera record: entry " + n + " group");
    }
}

// Arrival of a camera: connected, its environment (and FPGA version) read. The FPGA
// read is seen to end when entry 4's version leaves the environment's value, so a
// camera's environment must give module 4 another version than its FPGA reply.
void WaitForEnvironmentRead(const Env& env, bool fpgaRead) {
    // The header version shows that a camera has been read, since the record goes back to
    // kNoHeaderVersion on removal, as ScenarioEnvFpga checks. Env must therefore hold a header_ver
    // other than that value.
    uint8_t headerVersion = static_cast<uint8_t>(std::stoi(env.at("header_ver")));
    bool ok = RunUntil(
        [&] {
            if (!IsUSBConnected() || DeviceModules().headerVersion != headerVersion)
                return false;
            // The FPGA read ends in entry 4's version; it starts only after the environment.
            return !fpgaRead ||
                   DeviceModules().entries[kFpgaId].version != EnvVersion(env, kFpgaId);
        },
        milliseconds(30000), fpgaRead ? "environment and FPGA version read" : "environment read");
    Require(ok, "camera connected and read");
    // Nothing more is sent once the reads are done.
    RunFor(milliseconds(100));
}

// Looks at the newest parse result only, so it belongs right after the CheckUpdateFile it is
// about. An empty string expects an empty line.
void CheckCheckResult(const std::string& l1, const std::string& l2, const std::string& l3) {
    std::optional<RecordingWindowEvents::Event> e = events.Last(Kind::DisplayFileParseResult);
    Require(e.has_value(), "package check reported");
    CheckEq(e->str1, l1, "check result line 1");
    CheckEq(e->str2, l2, "check result line 2");
    CheckEq(e->str3, l3, "check result line 3");
}

// The last check accepted the scenarios' packages, which bring firmware 2.1.0.
void CheckAccepted() {
    CheckCheckResult("Version 2.1.0 detected.", "Please press \"Next\" to proceed with FW update.",
                     "");
}

// The blocks that a camera took: each module of ids, closed, whole and matched.
void CheckBlocks(const CameraRecord& r, const vm::Package& package, const std::vector<int>& ids) {
    // Data that equals no module carries the id -1, so corrupted or foreign blocks show in this
    // list as well as missing, repeated or reordered ones.
    std::vector<int> got;
    for (const auto& b : r.blocks)
        got.push_back(b.moduleId);
    CheckEq(got, ids, "data blocks matched package modules, in order");
    // A mismatch above does not stop the scenario, so the loop is bounded by both lists.
    for (size_t i = 0; i < r.blocks.size() && i < ids.size(); ++i) {
        const auto& b = r.blocks[i];
        // Each of ids must name a module of the package, because the result is used without a test
        // for end().
        auto m = std::find_if(package.modules.begin(), package.modules.end(),
                              [&](const vm::Module& x) { return x.id == ids[i]; });
        std::string what = "block of module " + std::to_string(ids[i]);
        CheckEq<uint32_t>(b.announced, m->size, what + ": announced size");
        CheckEq<uint32_t>(b.received, m->size, what + ": bytes received");
        Check(b.closed, what + ": closed by its confirm header");
    }
}

// The environment that setenv and saveenv left for each module written.
void CheckSavedModules(const CameraRecord& r, const vm::Package& package,
                       const std::vector<int>& ids) {
    for (int id : ids) {
        const vm::Module& m = *std::find_if(package.modules.begin(), package.modules.end(),
                                            [&](const vm::Module& x) { return x.id == id; });
        // Found by the module its data matched, not by position. There may be none if the transfer
        // went wrong, which CheckBlocks reports.
        auto block = std::find_if(r.blocks.begin(), r.blocks.end(),
                                  [&](const CameraRecord::Block& b) { return b.moduleId == id; });
        std::string n = std::to_string(id);
        // The FPGA module is the exception: its version is stored in the converted form, the
        // others as the package gives them.
        uint32_t version = id == kFpgaId ? ConvertedFpga(m.version) : m.version;
        // A variable that was never saved comes back as "(none)", so it fails its comparison with
        // a readable text instead of throwing.
        auto saved = [&](const std::string& key) {
            auto it = r.savedEnv.find(key + n);
            return it == r.savedEnv.end() ? std::string("(none)") : it->second;
        };
        CheckEq(saved("file_ver"), vm::VersionText(version), "saved file_ver" + n);
        // The camera's setenv joins its words, so the blanks of the date field go.
        CheckEq(saved("file_date"),
                vm::Date16(m.date).substr(vm::Date16(m.date).find_first_not_of(' ')),
                "saved file_date" + n);
        CheckEq(saved("file_size"), vm::Hex8(m.size), "saved file_size" + n);
        // The expected value is the CRC of the bytes that the camera received, so this ties the
        // saved text to the data that arrived.
        if (block != r.blocks.end())
            CheckEq(saved("file_crc"), vm::Hex8(block->crc), "saved file_crc" + n);
        CheckEq(saved("file_group"), vm::Hex8(0), "saved file_group" + n);
    }
}

// The camera's memory holds the last module's data where the fill left 0xFF.
void CheckMemory(const CameraRecord& r) {
    // An empty list is a failure, but not one to stop at; returning keeps back() below from being
    // called on an empty vector.
    if (!Check(!r.blocks.empty(), "a data block reached memory"))
        return;
    // Each block begins at the same base and overwrites the one before, so only the last can be
    // compared. The record's CRC covers just as many bytes as that block brought.
    CheckEq<uint32_t>(r.memoryCrc, r.blocks.back().crc,
                      "camera memory holds the last module's data");
    Check(r.memorySize >= r.blocks.back().received,
          "camera memory filled at least as far as the data");
}

// Counts whole lines that are equal; a command with further arguments is not included.
int CountCommand(const CameraRecord& r, const std::string& line) {
    return static_cast<int>(std::count(r.commands.begin(), r.commands.end(), line));
}

// --- Scenarios ----------------------------------------------------------------------------

void WaitForRemoval() {
    // The end of the camera process and the driver's notice of the removal are separate events.
    // Without this wait, checks made after Stop could still find the link connected.
    RunUntil([] { return !IsUSBConnected(); }, milliseconds(10000), "removal seen");
}

void StartDiscovery() {
    Require(!StartUSBHID(watch), "discovery started on udev");
}

// Runs the main loop until the devices present at start-up have arrived: then the udev
// monitor alone is watched, or the camera is held.
void WaitForStartupArrivals() {
    RunUntil([] { return IsUSBConnected() || watch.WatchedCount() == 1; }, milliseconds(10000),
             "devices present at start-up looked at");
}

// A camera already there when the utility starts is found; one with another product
// number beside it is left alone.
void ScenarioStartup() {
    // The decoy differs in its product number alone, so nothing else can explain why the utility
    // passes it by.
    CameraOptions other;
    other.product = VTC_PRODUCT_ID + 1;
    Camera decoy(other);
    Camera camera(CameraOptions{});
    // Both devices must be bound before discovery starts; otherwise the camera could arrive as a
    // hot-plugged one, which ScenarioEnvFpga covers.
    decoy.WaitReady();
    camera.WaitReady();
    WaitForUdev();
    std::map<std::string, std::string> nodes = CameraHidDevices();
    Require(nodes.size() == 1 && !nodes.begin()->second.empty(),
            "the camera has a hidraw node before start-up");
    Say("camera at %s (%s)", nodes.begin()->second.c_str(), nodes.begin()->first.c_str());

    StartDiscovery();
    // Starting discovery must not report anything from inside the call: the arrival is due on the
    // main loop, which has not turned since.
    Check(!IsUSBConnected(), "no camera before the main loop runs");
    CheckEq<size_t>(CountOf(Kind::UpdateConnection), 0, "no arrival before the main loop runs");
    WaitForEnvironmentRead(CameraOptions{}.env, true);
    CheckEq<int32_t>(GetMaxOutputReportSize(), 64, "output report size from the report descriptor");
    CheckHidrawFds(1, "with the camera connected");
    std::vector<std::string> log = events.Log();
    Require(log.size() >= 2, "arrival events");
    CheckEq(log[0], std::string("ReadyDownload(false)"), "first event: the protocol's start");
    CheckEq(log[1], std::string("UpdateConnection(true)"), "then the arrival");
    CheckEq<size_t>(CountOf(Kind::UpdateConnection), 1,
                    "one arrival: the other product is not the camera");

    // The decoy is still running here, so the removal must be noticed although another device from
    // the same vendor stays.
    CameraRecord r = camera.Stop();
    WaitForRemoval();
    Check(HasEvent(Kind::UpdateConnection, false), "removal reported");
    CheckHidrawFds(0, "after the removal");
    CheckEq(r.commands, EnvAndFpgaLines(), "camera got the environment read and the FPGA query");
    CheckEq(r.headerSizes, std::set<uint32_t>{64}, "control headers of 64 bytes");
    CheckNoViolations(r, "camera");

    CameraRecord d = decoy.Stop();
    // Both sizes are unsigned, so the sum is zero only if neither a command nor a control header
    // reached the decoy.
    CheckEq<size_t>(d.commands.size() + d.headerSizes.size(), 0, "the other product got nothing");
}

// Hot-plugged cameras: the environment with the FPGA version behind a new loader, and
// without it behind an old one.
void ScenarioEnvFpga() {
    StartDiscovery();
    RunFor(milliseconds(300));
    Check(!IsUSBConnected(), "no camera yet");

    CameraOptions options;
    // The date has digits in both 32-bit halves and the group has two significant ones, so a value
    // cut short or with its halves swapped would show.
    options.env["file_date3"] = vm::Date16(0x0123456789ABCDEFull);
    options.env["file_group2"] = "0000001A";
    options.fpga = "3325";
    {
        Camera camera(options);
        WaitForEnvironmentRead(options.env, true);
        CheckDeviceRecord(options.env, true, 0x03320500, 2);
        CameraRecord r = camera.Stop();
        CheckEq(r.commands, EnvAndFpgaLines(), "new loader: environment read, then the FPGA query");
        CheckNoViolations(r, "camera");
        // The record is cleared when the removal is handled, so the check that follows needs this
        // wait.
        WaitForRemoval();
    }
    Check(DeviceModules().headerVersion == kNoHeaderVersion, "camera record cleared on removal");

    CameraOptions old;
    old.env = vm::CameraEnvironment(vm::kOldLoader);
    Camera camera(old);
    WaitForEnvironmentRead(old.env, false);
    // No FPGA query is made behind the old loader, so entry 4 must keep the environment's version
    // and group. The two zeros are unused.
    CheckDeviceRecord(old.env, false, 0, 0);
    CameraRecord r = camera.Stop();
    CheckEq(r.commands, EnvReadLines(), "old loader: environment read only, no FPGA query");
    CheckNoViolations(r, "camera");
}

void CheckFinished(const CameraRecord& r) {
    Check(r.loaderStarted, "camera took \"pbloader start\"");
    Check(r.loaderExited, "camera took \"pbloader exit\"");
    // Being last means that the host sent no command after closing the loader.
    Check(!r.commands.empty() && r.commands.back() == "pbloader exit",
          "\"pbloader exit\" came last");
}

// The camera took the modules of ids whole, recorded them, and was closed.
void CheckWritten(const CameraRecord& r, const vm::Package& package, const std::vector<int>& ids) {
    // ids gives the modules in the order they were written, which also decides whose data
    // CheckMemory expects to find.
    CheckBlocks(r, package, ids);
    CheckSavedModules(r, package, ids);
    CheckMemory(r);
    CheckFinished(r);
}

// Runs a whole update of the package on a camera that is connected and read.
void RunUpdate(const vm::Package& package, milliseconds limit) {
    // Call this for the first update since the events began: it expects exactly one InitProgress.
    // The result of the file check must be recorded by the time CheckUpdateFile returns, because
    // no loop turn comes between.
    CheckUpdateFile(PackagePath(package).c_str());
    CheckAccepted();
    Require(IsUpdateFileReady(), "package accepted");
    StartUpdate();
    CheckEq<size_t>(CountOf(Kind::InitProgress), 1, "progress display started");
    RunUntil([] { return CountOf(Kind::DisplayFinishStr) > 0; }, limit, "update finished");
    // The finish text can come before the data task has ended, so the task is waited for before
    // callers look at the protocol's state.
    WaitForDataTask();
}

// A package built on the host is checked and written whole; the camera's memory and
// environment show it, and a camera started from that environment is up to date.
void ScenarioUpdate() {
    const vm::Package& package = vm::UpdatePackage();
    StartDiscovery();
    CameraOptions options;
    options.package = package.file;
    CameraRecord r;
    {
        Camera camera(options);
        WaitForEnvironmentRead(options.env, true);
        RunUpdate(package, milliseconds(150000));
        Check(IsUpdateFinished(), "the update's last line sent");
        Check(!IsUpdateFileReady(), "protocol reset after \"pbloader exit\"");
        std::optional<RecordingWindowEvents::Event> remain = events.Last(Kind::UpdateRemainTime);
        Check(remain && remain->remainMs == 0, "remaining time set to zero");
        r = camera.Stop();
        WaitForRemoval();
    }
    CheckWritten(r, package, {2, 3, 4});
    CheckEq(r.scrubs, 1, "module 2's script: the nand scrub was answered");
    CheckEq(r.answers, std::string("y\r"), "answers y and carriage return");
    CheckReportSizes(r, package, 64);
    CheckNoViolations(r, "camera");

    // The environment as written: the utility itself reads it back as up to date.
    CameraOptions again;
    again.env = r.savedEnv;
    // The FPGA reply, not the environment, gives module 4's version.
    again.env["file_ver4"] = "0.0.0.0";
    again.fpga = vm::kUpdatedFpgaReply;
    Camera camera(again);
    WaitForEnvironmentRead(again.env, true);
    CheckUpdateFile(PackagePath(package).c_str());
    CheckCheckResult("Your device is already up-to-date. (Ver 2.1.0).",
                     "Please press \"Next\" to proceed with FW update again.", "");
    CameraRecord second = camera.Stop();
    CheckEq<size_t>(second.blocks.size(), 0, "nothing written to the updated camera");
    CheckNoViolations(second, "updated camera");
}

// A camera whose loader needs the reset, matching its blocks against package.
CameraOptions OldLoaderCamera(const vm::Package& package) {
    CameraOptions options;
    options.env = vm::CameraEnvironment(vm::kOldLoader);
    options.package = package.file;
    return options;
}

// The loader update ends in "reset"; the camera comes back as a new device and the
// second pass writes the rest.
void ScenarioLoaderReset() {
    const vm::Package& package = vm::LoaderPackage();
    StartDiscovery();
    const CameraOptions options = OldLoaderCamera(package);
    Camera camera(options);
    WaitForEnvironmentRead(options.env, false);
    std::map<std::string, std::string> before = CameraHidDevices();
    Require(before.size() == 1, "one camera device");
    Say("first pass on %s (%s)", before.begin()->second.c_str(), before.begin()->first.c_str());

    CheckUpdateFile(PackagePath(package).c_str());
    CheckAccepted();
    Require(IsUpdateFileReady(), "package accepted");
    StartUpdate();
    RunUntil([] { return CountOf(Kind::DisplayFinishStr) > 0; }, milliseconds(150000),
             "both passes finished");
    WaitForDataTask();
    std::map<std::string, std::string> after = CameraHidDevices();
    Require(after.size() == 1, "one camera device after the restart");
    Say("second pass on %s (%s)", after.begin()->second.c_str(), after.begin()->first.c_str());
    Check(after.begin()->first != before.begin()->first,
          "the camera re-enumerated as a new device");
    // A node still held open keeps its number, and the new device would get another.
    CheckEq(after.begin()->second, before.begin()->second,
            "the old hidraw node was let go before the camera returned");
    CheckHidrawFds(1, "after the restart");

    std::vector<bool> connections;
    for (const auto& e : events.OfKind(Kind::UpdateConnection))
        connections.push_back(e.flag);
    Check(connections == std::vector<bool>{true, false, true},
          "arrival, removal at the reset, arrival");
    CheckEq<size_t>(CountOf(Kind::InitProgress), 2, "progress display started for each pass");
    size_t accepted = 0;
    for (const auto& e : events.OfKind(Kind::DisplayFileParseResult))
        accepted += e.str1 == "Version 2.1.0 detected.";
    CheckEq<size_t>(accepted, 2, "package checked again for the second pass");
    CheckAccepted();

    CameraRecord r = camera.Stop();
    CheckEq(r.restarts, 1, "camera restarted once");
    CheckEq(r.creates, 2, "camera device created twice");
    CheckWritten(r, package, {1, 2, 3, 4});
    CheckEq(CountCommand(r, "reset"), 1, "one reset");
    CheckEq(CountCommand(r, "fpgaupgrade Version"), 1,
            "FPGA version read only behind the new loader");
    auto reset = std::find(r.commands.begin(), r.commands.end(), "reset");
    auto fpga = std::find(r.commands.begin(), r.commands.end(), "fpgaupgrade Version");
    Check(reset < fpga, "FPGA query after the reset");
    CheckNoViolations(r, "camera");
}

// A loader update that brings nothing else: after the camera's restart the second pass
// finds nothing left to write, and still closes the update with the loader's commands.
void ScenarioLoaderOnly() {
    const vm::Package& package = vm::LoaderOnlyPackage();
    StartDiscovery();
    const CameraOptions options = OldLoaderCamera(package);
    Camera camera(options);
    WaitForEnvironmentRead(options.env, false);
    CheckUpdateFile(PackagePath(package).c_str());
    Require(IsUpdateFileReady(), "package accepted");
    StartUpdate();
    RunUntil([] { return CountOf(Kind::DisplayFinishStr) > 0; }, milliseconds(60000),
             "update finished after the second pass");
    WaitForDataTask();
    CheckCheckResult("Your device is already up-to-date. (Ver 2.0.5).", "", "");
    CheckEq<size_t>(CountOf(Kind::InitProgress), 1, "one progress display, the first pass's");
    CheckEq<size_t>(CountOf(Kind::DisplayFailStr), 0, "no failure");

    CameraRecord r = camera.Stop();
    CheckEq(r.restarts, 1, "camera restarted once");
    CheckBlocks(r, package, {0, 1});
    CheckSavedModules(r, package, {0, 1});
    CheckFinished(r);
    auto reset = std::find(r.commands.begin(), r.commands.end(), "reset");
    Require(reset != r.commands.end(), "the first pass ended in \"reset\"");
    std::vector<std::string> after = EnvAndFpgaLines();
    after.insert(after.end(), {"pbloader start", "pbloader exit"});
    CheckEq(std::vector<std::string>(reset + 1, r.commands.end()), after,
            "second pass: the reads, then the loader's commands alone");
    CheckNoViolations(r, "camera");
}

// The camera vanishes in the middle of a data block: the protocol ends idle with the
// lost link reported, and a new camera is read afresh.
void ScenarioUnplug() {
    const vm::Package& package = vm::UpdatePackage();
    StartDiscovery();
    CameraOptions options;
    options.package = package.file;
    // The 64 is the default report size of CameraOptions and must agree with it, or the break
    // would fall elsewhere.
    const uint32_t firstBlock = ReportsFor(package.modules[0].size, 64);
    // 100 further reports carry 100 * 63 = 6300 bytes, so the second module must be longer than
    // that for the cut to fall inside its block.
    options.destroyAfterData = firstBlock + 100;  // inside module 3's block
    {
        Camera camera(options);
        WaitForEnvironmentRead(options.env, true);
        CheckUpdateFile(PackagePath(package).c_str());
        Require(IsUpdateFileReady(), "package accepted");
        StartUpdate();
        // The camera ends by its own doing here, so it is waited for and not signalled. Its record
        // can be ready before the driver has handled the removal, hence the next wait.
        CameraRecord r = camera.WaitExit();
        RunUntil([] { return HasEvent(Kind::UpdateConnection, false); }, milliseconds(10000),
                 "removal reported");
        WaitForDataTask();
        Check(r.destroyedMidTransfer, "camera destroyed mid-transfer");
        // Must hold before the two blocks are indexed below.
        Require(r.blocks.size() == 2, "two blocks begun");
        Check(r.blocks[0].closed && r.blocks[0].moduleId == 2, "first block whole");
        Check(!r.blocks[1].closed && r.blocks[1].received < r.blocks[1].announced,
              "second block cut off");
        CheckNoViolations(r, "camera");
    }
    std::vector<std::string> log = events.Log();
    // With fewer than two events, size() - 2 would wrap around and index far outside the log.
    Require(log.size() >= 2, "events recorded");
    CheckEq(log[log.size() - 2], std::string("UpdateConnection(false)"), "lost link reported");
    CheckEq(log.back(), std::string("ReadyDownload(false)"), "then \"Next\" disabled");
    Check(!IsUSBConnected(), "link disconnected");
    Check(!IsUpdateFinished(), "the update had not finished: a lost link for the window");
    Check(!IsUpdateFileReady(), "no package ready");
    Check(!IsDataTaskRunning(), "no data task left");
    CheckHidrawFds(0, "after the camera vanished");
    CheckEq<size_t>(CountOf(Kind::DisplayFinishStr), 0, "no finish");
    // A retry or late report would raise the count within the half second that follows.
    size_t count = events.Count();
    RunFor(milliseconds(500));
    CheckEq(events.Count(), count, "protocol idle: nothing more happens");

    // Empties the log so that its first entry can be checked as the new camera's arrival, free of
    // the events from the lost one.
    events.Clear();
    CameraOptions fresh;
    fresh.package = package.file;
    Camera camera(fresh);
    WaitForEnvironmentRead(fresh.env, true);
    CheckEq(events.Log().front(), std::string("UpdateConnection(true)"), "new camera arrives");
    CheckDeviceRecord(fresh.env, true, 0x03320300, 1);
    CheckUpdateFile(PackagePath(package).c_str());
    CheckAccepted();
    Check(IsUpdateFileReady(), "package accepted again");
    CameraRecord r = camera.Stop();
    CheckEq(r.commands, EnvAndFpgaLines(), "new camera read afresh");
    CheckNoViolations(r, "new camera");
}

// A camera whose reports are 1024 bytes: headers of 1024 and data chunks of 1023.
void ScenarioBigReports() {
    const vm::Package& package = vm::UpdatePackage();
    StartDiscovery();
    CameraOptions options;
    options.package = package.file;
    options.reportSize = 1024;
    Camera camera(options);
    WaitForEnvironmentRead(options.env, true);
    CheckEq<int32_t>(GetMaxOutputReportSize(), 1024,
                     "output report size from the report descriptor");
    // The same package as in ScenarioUpdate; only the way it is cut into reports differs, so the
    // blocks and saved values must come out alike.
    RunUpdate(package, milliseconds(120000));
    CameraRecord r = camera.Stop();
    CheckWritten(r, package, {2, 3, 4});
    CheckReportSizes(r, package, 1024);
    CheckNoViolations(r, "camera");
}

// A module script with empty lines: each goes to the camera as a line of no characters,
// and the update goes on past it.
void ScenarioEmptyLine() {
    const vm::Package& package = vm::EmptyLinePackage();
    StartDiscovery();
    CameraOptions options;
    options.package = package.file;
    Camera camera(options);
    WaitForEnvironmentRead(options.env, true);
    RunUpdate(package, milliseconds(60000));
    CameraRecord r = camera.Stop();
    WaitForRemoval();
    const std::vector<std::string> script = {"echo one", "", "echo two", ""};
    Check(std::search(r.commands.begin(), r.commands.end(), script.begin(), script.end()) !=
              r.commands.end(),
          "camera took the script's lines, the empty ones announced with length 0");
    CheckEq(CountCommand(r, ""), 2, "two empty lines");
    CheckWritten(r, package, {3});
    CheckNoViolations(r, "camera");
}

// This driver again, in another process on another scenario; polled from the main loop.
class Peer {
  public:
    explicit Peer(const std::string& scenario) {
        std::vector<std::string> args = {"/proc/self/exe", "--scenario", scenario,  "--camera",
                                         cameraProgram,    "--packages", packageDir};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
        Require(rc == 0, scenario + " started");
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Ended() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
            return pid_ <= 0;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }
    int ExitStatus() const { return exitStatus_; }

  private:
    pid_t pid_ = 0;
    int exitStatus_ = -1;
};

// A second copy of the utility starts while the first streams a module: it never
// takes the camera, and the first copy's update goes on undisturbed.
void ScenarioSecondCopy() {
    const vm::Package& package = vm::SecondCopyPackage();
    StartDiscovery();
    CameraOptions options;
    options.package = package.file;
    Camera camera(options);
    WaitForEnvironmentRead(options.env, true);
    CheckUpdateFile(PackagePath(package).c_str());
    CheckAccepted();
    Require(IsUpdateFileReady(), "package accepted");
    StartUpdate();
    Require(RunUntil([] { return IsDataTaskRunning(); }, milliseconds(30000), "module streamed"),
            "module streamed");

    bool streamedThrough = false;
    {
        Peer peer("second-copy-peer");
        RunUntil(
            [&] {
                if (!peer.Ended())
                    return false;
                streamedThrough = IsDataTaskRunning();
                return true;
            },
            milliseconds(30000), "second copy ended");
        CheckEq(peer.ExitStatus(), 0, "second copy: all its checks passed");
    }
    Check(streamedThrough, "the module was still streaming when the second copy had tried");

    RunUntil([] { return CountOf(Kind::DisplayFinishStr) > 0; }, milliseconds(150000),
             "update finished");
    WaitForDataTask();
    CheckEq<size_t>(CountOf(Kind::UpdateConnection), 1, "first copy: one arrival");
    CameraRecord r = camera.Stop();
    WaitForRemoval();
    CheckWritten(r, package, {3});
    CheckReportSizes(r, package, 64);
    CheckEq(CountCommand(r, "printenv header_ver"), 1,
            "one environment read: the second copy sent nothing");
    CheckNoViolations(r, "camera");
}

// The second copy, on the camera that the first copy holds.
void ScenarioSecondCopyPeer() {
    sayName = "vm-peer";
    const std::string node = CameraNode();
    StartDiscovery();
    WaitForStartupArrivals();
    Check(!IsUSBConnected(), "second copy: not connected");
    CheckEq<size_t>(CountOf(Kind::UpdateConnection), 0, "second copy: no arrival");
    CheckHidrawFds(0, "by the second copy");
    CheckEq(LockNode(node.c_str()), EWOULDBLOCK, "second copy: " + node + " is locked");
}

// A node that another process holds locked is not taken, at start-up or at an arrival,
// and nothing is sent to it; once let go, its next arrival opens it.
void ScenarioHeldNode() {
    const Env env = CameraOptions{}.env;
    Camera camera(CameraOptions{});
    camera.WaitReady();
    WaitForUdev();
    const std::string node = CameraNode();
    {
        NodeHolder holder(node);
        StartDiscovery();
        WaitForStartupArrivals();
        Check(!IsUSBConnected(), "held node not taken at start-up");
        Require(watch.WatchedCount() == 1, "the udev monitor alone is watched");
        TriggerAdd(node);
        // The monitor's callback is the only one that can run: it takes the arrival.
        const Clock::time_point end = Clock::now() + milliseconds(10000);
        int ran = 0;
        while (ran == 0 && Clock::now() < end)
            ran = watch.RunOnce(milliseconds(10));
        Require(ran > 0, "the arrival reached the utility");
        Check(!IsUSBConnected(), "held node not taken at its arrival");
        CheckEq<size_t>(CountOf(Kind::UpdateConnection), 0, "no arrival while the node is held");
        CheckHidrawFds(0, "while another process holds the node");
    }
    CheckEq(LockNode(node.c_str()), 0, "the node is free once its holder has ended");
    TriggerAdd(node);
    WaitForEnvironmentRead(env, true);
    CheckEq<size_t>(CountOf(Kind::UpdateConnection), 1, "one arrival, after the release");
    CheckHidrawFds(1, "with the camera connected");
    CheckEq(LockNode(node.c_str()), EWOULDBLOCK, "the utility holds the node locked");
    CameraRecord r = camera.Stop();
    WaitForRemoval();
    CheckEq(r.commands, EnvAndFpgaLines(), "camera got one environment read, after the release");
    CheckNoViolations(r, "camera");
}

const std::map<std::string, void (*)()>& Scenarios() {
    static const std::map<std::string, void (*)()> all = {
        {"startup", ScenarioStartup},
        {"env-fpga", ScenarioEnvFpga},
        {"update", ScenarioUpdate},
        {"loader-reset", ScenarioLoaderReset},
        {"unplug", ScenarioUnplug},
        {"big-reports", ScenarioBigReports},
        {"empty-line", ScenarioEmptyLine},
        {"second-copy", ScenarioSecondCopy},
        {"second-copy-peer", ScenarioSecondCopyPeer},
        {"held-node", ScenarioHeldNode},
        {"loader-only", ScenarioLoaderOnly},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    // Options are read in pairs; an option without a value at the end is ignored, as is an unknown
    // pair. If an option is repeated, the last one counts.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--scenario") {
            scenario = argv[i + 1];
        } else if (arg == "--camera") {
            cameraProgram = argv[i + 1];
        } else if (arg == "--packages") {
            packageDir = argv[i + 1];
        }
    }
    auto it = Scenarios().find(scenario);
    // All three options are required. Exit code 2 sets wrong usage apart from failed checks, which
    // give 1.
    if (it == Scenarios().end() || cameraProgram.empty() || packageDir.empty()) {
        std::fprintf(stderr, "usage: %s --scenario NAME --camera FILE --packages DIR\n", argv[0]);
        return 2;
    }
    // A camera that vanishes must not take the driver with it.
    signal(SIGPIPE, SIG_IGN);
    // Must come before any scenario: the protocol reports to events from here on, and
    // ScenarioStartup expects its ReadyDownload(false) as the very first entry.
    InitProtocol(&events);
    SetFpgaQueryPauseForTesting(milliseconds(50));
    Say("scenario %s", scenario.c_str());
    try {
        it->second();
    } catch (const Abort&) {
        // No return here: the clean-up and the summary below run for a stopped scenario too, and
        // its failure is already in the count.
        Say("scenario %s stopped at a failed check", scenario.c_str());
    }
    // A scenario that stopped early may leave a data task running, so it is waited for before
    // discovery is taken down.
    WaitForDataTask();
    // Discovery lets go of its watches while the watch still exists.
    StopUSBHIDForTesting();
    // Printed on success as well, after the last source of events has been shut down, so the list
    // is complete for the run.
    Say("window events, in order:");
    for (const std::string& line : events.Log())
        Say("  %s", line.c_str());
    if (failures > 0) {
        Say("scenario %s: %d check(s) FAILED", scenario.c_str(), failures);
        return 1;
    }
    Say("scenario %s: all checks passed", scenario.c_str());
    return 0;
}
