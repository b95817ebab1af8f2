// A virtual R27 for the test guest: the simulated camera behind /dev/uhid, so that the
// kernel's own HID core, hid-generic and hidraw present it to the utility as a USB HID
// device, and udev announces it.
//
//   virtual_camera [--report-size N] [--product N] [--env FILE] [--fpga TEXT]
//                  [--package FILE] [--destroy-after-data K] [--restart-pause-ms MS]
//                  [--record FILE] [--ready-fd FD]
//
// It runs until SIGTERM or SIGINT (or until it has been destroyed mid-transfer), then
// destroys its device and writes its record (camera_record.h).
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_record.h"
#include "crc32.h"
#include "sim_camera_core.h"
#include "vendor_descriptor.h"

namespace {

constexpr uint32_t kUsbBus = 0x03;  // BUS_USB

// The defaults hold for options that are not given. The two optional fields tell "not given" apart
// from a given value, and a negative readyFd means that nobody waits for the ready byte.
struct Options {
    uint32_t reportSize = 64;
    uint32_t vendor = VTC_VENDOR_ID;
    uint32_t product = VTC_PRODUCT_ID;
    std::string envFile;
    std::optional<std::string> fpga;
    std::string package;
    std::optional<uint32_t> destroyAfterData;
    int restartPauseMs = 300;
    std::string record;
    int readyFd = -1;
};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "virtual-camera[%d]: ", static_cast<int>(getpid()));
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Owns one descriptor and closes it at the end of the scope, so the early returns in Run need no
// cleanup. A negative value owns nothing. Copying is deleted because two owners would close the
// same number twice.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Base 0 takes decimal, hex and octal, so "27", "0x1B" and "033" all give 27. Trailing characters,
// an empty text and values above 32 bits are refused, and value is then left unchanged.
bool ParseNumber(const char* text, uint32_t& value) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || n > 0xFFFFFFFFul)
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

// Options come in name and value pairs. Each value is first tried as a number, and the text
// options ignore the outcome. A number out of range matches no branch and ends in the "bad option"
// message, as "--product 65536" does. After a failure o may be partly filled.
bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            Log("option %s needs a value", arg.c_str());
            return false;
        }
        const char* value = argv[++i];
        uint32_t n = 0;
        bool numeric = ParseNumber(value, n);
        // The upper bound leaves room for the report-ID byte in front of an output report: with
        // UHID_DATA_MAX at 4096, a report of 4095 bytes plus that byte just fills the event's
        // data.
        if (arg == "--report-size" && numeric && n >= 6 && n <= UHID_DATA_MAX - 1) {
            o.reportSize = n;
        } else if (arg == "--product" && numeric && n <= 0xFFFF) {
            o.product = n;
        } else if (arg == "--env") {
            o.envFile = value;
        } else if (arg == "--fpga") {
            o.fpga = value;
        } else if (arg == "--package") {
            o.package = value;
        } else if (arg == "--destroy-after-data" && numeric && n > 0) {
            o.destroyAfterData = n;
        } else if (arg == "--restart-pause-ms" && numeric && n <= 10000) {
            o.restartPauseMs = static_cast<int>(n);
        } else if (arg == "--record") {
            o.record = value;
        } else if (arg == "--ready-fd" && numeric && n <= 1024) {
            o.readyFd = static_cast<int>(n);
        } else {
            Log("bad option: %s %s", arg.c_str(), value);
            return false;
        }
    }
    return true;
}

// The camera's USB side: one uhid device for the simulated core. Host output reports
// reach the core with the hidraw report-ID byte dropped (the USB driver strips it on
// real hardware, uhid passes it on); the core's replies go out as full-size input
// reports, since the kernel drops shorter ones.
class UhidCamera {
  public:
    // The descriptor is borrowed: the caller keeps it open for the camera's lifetime and closes
    // it. The core's callback holds this object's address, so the camera must stay where it was
    // built.
    UhidCamera(const Options& options, int uhidFd)
        : options_(options),
          fd_(uhidFd),
          core_(MakeConfig(options), [this](const uint8_t* d, uint32_t n) { SendInput(d, n); }) {}

    // Registers the device by writing one create event. Run calls it at the start and Restart
    // calls it again on the same descriptor, so a run with one successful restart records two
    // creates.
    bool Create() {
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name,
                      "Vantric R27 (virtual)");
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys,
                      "virtual-camera/%d", static_cast<int>(getpid()));
        const std::vector<uint8_t> descriptor = VendorDescriptor(
            static_cast<uint16_t>(options_.reportSize), static_cast<uint16_t>(options_.reportSize));
        std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
        ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
        ev.u.create2.bus = kUsbBus;
        ev.u.create2.vendor = options_.vendor;
        ev.u.create2.product = options_.product;
        if (!Write(ev))
            return false;
        // Set only after the kernel took the event, since SendInput and Destroy use this flag to
        // tell whether there is a device to talk to.
        created_ = true;
        ++creates_;
        Log("created %04X:%04X with %u-byte reports", options_.vendor, options_.product,
            options_.reportSize);
        return true;
    }

    // Can be called repeatedly: after a destruction in mid-transfer, the call at the end of Run
    // finds created_ false and does nothing. From here on SendInput drops what the core sends,
    // until the next Create.
    void Destroy() {
        if (!created_)
            return;
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        Write(ev);
        created_ = false;
        Log("destroyed");
    }

    // Handles one event from the kernel; false when the camera is done.
    bool HandleEvent(const uhid_event& ev) {
        switch (ev.type) {
            case UHID_START:
                Log("started");
                // The kernel sends UHID_START when a HID driver starts the device, which happens
                // again after a restart, so the reader of the ready descriptor can get more than
                // one byte.
                NotifyReady();
                return true;
            case UHID_OPEN:
                Log("opened by the host");
                return true;
            case UHID_CLOSE:
                Log("closed by the host");
                return true;
            case UHID_OUTPUT:
                return TakeOutput(ev.u.output.data, ev.u.output.size);
            case UHID_GET_REPORT:
                ReplyGetReport(ev.u.get_report.id);
                return true;
            case UHID_SET_REPORT:
                ReplySetReport(ev.u.set_report.id);
                return true;
            default:
                return true;
        }
    }

    CameraRecord Record() const;

  private:
    // Static because it runs in the constructor's initializer list, before the core exists. A
    // constructor cannot return a failure, so an unreadable environment file ends the process with
    // 2, the code for bad options. No device has been created by then.
    static SimCameraConfig MakeConfig(const Options& o) {
        SimCameraConfig config;
        config.outputReportSize = o.reportSize;
        config.inputReportSize = o.reportSize;
        if (o.fpga)
            config.fpgaVersion = *o.fpga;
        config.packagePath = o.package;
        if (!o.envFile.empty()) {
            auto env = ReadEnvFile(o.envFile);
            if (!env) {
                Log("cannot read the environment file %s", o.envFile.c_str());
                std::exit(2);
            }
            config.environment = *env;
        }
        return config;
    }

    // One write carries one event, so anything but the full structure counts as a failure. Only
    // Create passes the result on; for the other callers the log line is the only trace.
    bool Write(const uhid_event& ev) {
        ssize_t n = write(fd_, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev))
            return true;
        Log("uhid write of event %u failed: %s", ev.type, n < 0 ? std::strerror(errno) : "short");
        return false;
    }

    void SendInput(const uint8_t* data, uint32_t length) {
        if (!created_)
            return;
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        // The event starts zeroed and is sent at full size, so with 64-byte reports a 20-byte
        // reply is followed by 44 zero bytes, and one of 80 bytes is cut to 64.
        uint32_t n = length < options_.reportSize ? length : options_.reportSize;
        std::memcpy(ev.u.input2.data, data, n);
        ev.u.input2.size = static_cast<uint16_t>(options_.reportSize);
        Write(ev);
    }

    // Passes one host report to the core, then acts on what the core made of it. A false return
    // ends the loop in Run.
    bool TakeOutput(const uint8_t* data, uint16_t size) {
        // Without this check, size - 1u would wrap around to a huge length.
        if (size == 0)
            return true;
        core_.OnOutputReport(data + 1, size - 1u);
        CountDataReports();
        // Tested after the core has taken the report, so with K = 3 the third data report is still
        // in the record. It also comes before the restart check, so a camera destroyed here does
        // not come back.
        if (options_.destroyAfterData && dataReports_ >= *options_.destroyAfterData) {
            Log("destroyed after %u data reports, as asked", dataReports_);
            destroyedMidTransfer_ = true;
            Destroy();
            return false;
        }
        if (core_.Restarted())
            Restart();
        return true;
    }

    // scanned_ is the index of the first report not looked at yet. If it is 7 and the core now
    // holds 10 reports, only 7, 8 and 9 are examined. This relies on the core appending to its
    // list and not removing from it.
    void CountDataReports() {
        const auto& reports = core_.Reports();
        for (; scanned_ < reports.size(); ++scanned_) {
            const SimCameraCore::Report& r = reports[scanned_];
            if (r.toCamera && r.kind == SimCameraCore::ReportKind::Data)
                ++dataReports_;
        }
    }

    // A restarting camera leaves the bus and comes back as a new device.
    void Restart() {
        Log("restarting");
        // The old device has to go first, because a uhid descriptor carries one device at a time
        // and refuses a second create.
        Destroy();
        // The event loop stands still during the pause. A stop signal that arrives now waits on
        // its descriptor until Run polls again.
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.restartPauseMs));
        // Must happen before the next output report, or TakeOutput would see the old restart
        // request and restart the camera again.
        core_.ClearRestart();
        Create();
    }

    void NotifyReady() {
        if (options_.readyFd < 0)
            return;
        char byte = 'r';
        if (write(options_.readyFd, &byte, 1) != 1)
            Log("cannot tell the driver: %s", std::strerror(errno));
    }

    // The host's request waits in the kernel for a reply with the same id. Refusing it with an
    // error ends that wait at once instead of letting it time out.
    void ReplyGetReport(uint32_t id) {
        uhid_event ev{};
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = id;
        ev.u.get_report_reply.err = EIO;
        Write(ev);
    }

    void ReplySetReport(uint32_t id) {
        uhid_event ev{};
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = id;
        ev.u.set_report_reply.err = EIO;
        Write(ev);
    }

    // A reference, so the options must outlive the camera; they live in main.
    const Options& options_;
    int fd_;
    SimCameraCore core_;
    bool created_ = false;
    int creates_ = 0;
    size_t scanned_ = 0;
    // Restart resets neither this nor scanned_, so the limit of --destroy-after-data counts across
    // restarts.
    uint32_t dataReports_ = 0;
    bool destroyedMidTransfer_ = false;
};

// Gathers the outcome from the core's logs and the counters here. It needs no live device, so Run
// can call it after Destroy.
CameraRecord UhidCamera::Record() const {
    CameraRecord r;
    r.creates = creates_;
    r.restarts = core_.RestartCount();
    r.destroyedMidTransfer = destroyedMidTransfer_;
    r.commands = core_.CommandLines();
    r.answers = core_.Answers();
    for (const SimCameraCore::DataBlock& b : core_.DataBlocks()) {
        CameraRecord::Block block;
        block.announced = b.announced;
        // The bytes that really arrived, kept beside the announced size so that a transfer cut
        // short can be seen.
        block.received = static_cast<uint32_t>(b.bytes.size());
        block.closed = b.closed;
        block.crc = b.crc;
        if (b.packageModule)
            block.moduleId = core_.PackageModules()[*b.packageModule].id;
        r.blocks.push_back(block);
    }
    r.savedEnv = core_.SavedEnv();
    r.liveEnv = core_.LiveEnv();
    r.loaderStarted = core_.LoaderStarted();
    r.loaderExited = core_.LoaderExited();
    r.scrubs = core_.ScrubCount();
    for (const SimCameraCore::Report& report : core_.Reports()) {
        if (!report.toCamera)
            continue;
        auto size = static_cast<uint32_t>(report.bytes.size());
        if (report.kind == SimCameraCore::ReportKind::Request ||
            report.kind == SimCameraCore::ReportKind::Confirm) {
            r.headerSizes.insert(size);
        } else if (report.kind == SimCameraCore::ReportKind::Data) {
            ++r.dataReports;
            if (size > r.maxDataReport)
                r.maxDataReport = size;
        }
    }
    const std::vector<uint8_t>& memory = core_.Memory();
    r.memorySize = static_cast<uint32_t>(memory.size());
    // The CRC covers the start of the memory, as far as the last block reached: after a last block
    // of 6000 bytes, the first 6000. With no blocks, or a block larger than the memory, the
    // record's default stays.
    if (!r.blocks.empty() && r.blocks.back().received <= memory.size()) {
        r.memoryCrc = CalcCRC32(memory.data(), static_cast<int32_t>(r.blocks.back().received));
    }
    r.violations = core_.Violations();
    return r;
}

// SIGTERM and SIGINT arrive on a descriptor, beside the uhid events.
int BlockedSignalsFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// uhid has no flow control: a host that writes faster than the camera reads overflows
// its queue of 32 events, and the kernel drops the rest ("Output queue is full"). On
// USB the camera's endpoint paces the host. Here the camera runs at a real-time
// priority, so it is woken ahead of the writer and takes each report as it comes.
void TakeRealTimePriority() {
    sched_param param{};
    // Any SCHED_FIFO priority runs ahead of normally scheduled processes. Lacking the permission
    // for it is logged and the camera goes on without it.
    param.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        Log("no real-time priority (%s): reports may be lost under load", std::strerror(errno));
    }
}

int Run(const Options& options) {
    TakeRealTimePriority();
    // Watched before the device is created, so a stop request that comes during the setup is kept
    // for the loop.
    Fd signals(BlockedSignalsFd());
    if (signals.get() < 0) {
        Log("cannot watch signals: %s", std::strerror(errno));
        return 1;
    }
    Fd uhid(open("/dev/uhid", O_RDWR | O_CLOEXEC));
    if (uhid.get() < 0) {
        Log("cannot open /dev/uhid: %s", std::strerror(errno));
        return 1;
    }
    // Declared after both descriptors and therefore destroyed before they close.
    UhidCamera camera(options, uhid.get());
    if (!camera.Create())
        return 1;

    bool running = true;
    bool stopping = false;
    while (running) {
        // The uhid entry comes first so that a count of 1 leaves out the signals. Their descriptor
        // is never read and stays readable, so it would otherwise wake every later poll.
        pollfd fds[2] = {{uhid.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        // Once asked to stop, the reports already queued are still taken: the host
        // has sent them before it asked.
        if (poll(fds, stopping ? 1 : 2, stopping ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            Log("poll failed: %s", std::strerror(errno));
            return 1;
        }
        if (!stopping && fds[1].revents != 0) {
            Log("stopping");
            stopping = true;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            Log("uhid hung up");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            uhid_event ev{};
            // Each read yields one event, so a queue is emptied over several passes. An
            // interrupted read changes nothing and the loop polls again.
            ssize_t n = read(uhid.get(), &ev, sizeof ev);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                Log("uhid read failed: %s", std::strerror(errno));
                return 1;
            }
            if (n > 0)
                running = camera.HandleEvent(ev);
        } else if (stopping) {
            // No event was waiting in this pass, so the queue is drained and the loop can end.
            break;
        }
    }
    camera.Destroy();
    // Reached after a stop signal and after a destruction in mid-transfer. The error returns above
    // leave without writing a record.
    if (!options.record.empty() && !WriteCameraRecord(options.record, camera.Record())) {
        Log("cannot write the record %s", options.record.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exits with 2 for bad options, otherwise with Run's result: 0 when the run ended as planned, 1
// when something failed.
int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    return Run(options);
}
