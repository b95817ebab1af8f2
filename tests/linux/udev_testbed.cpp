/*
 * Builds a fake device tree and plays the hidraw nodes in it, so code that opens, polls, reads and
 * writes them runs without hardware. The test fills queues and flags on a node; the handler
 * callbacks consume them when a client reads or writes, and record what it did. One mutex guards
 * this shared state. Readiness travels apart from the data, as bytes in a pseudo-terminal, so a
 * queue change and its byte belong under the same lock. The testbed must outlive its nodes, which
 * still use it while they are destroyed.
 */
#include "udev_testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

void Check(bool ok, const char* what) {
    // errno is read here, after the caller's condition has been evaluated, and only on failure.
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

void CheckGError(gboolean ok, GError* error, const char* what) {
    if (!ok) {
        std::string message = std::string(what) + ": " + (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
}

std::string TakeGString(gchar* text) {
    // Takes ownership: the text is copied, then freed. Null becomes an empty string, which is what
    // AddHid and AddHidraw test for.
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

}  // namespace

UdevTestbed::UdevTestbed() : testbed_(umockdev_testbed_new()) {
    // Without the preload library the process would work on the real /sys and /dev, so
    // construction stops here.
    if (!umockdev_in_mock_environment()) {
        throw std::runtime_error("run with LD_PRELOAD=libumockdev-preload.so.0");
    }
}

UdevTestbed::~UdevTestbed() {
    g_object_unref(testbed_);
    for (gpointer object : adopted_) {
        g_object_unref(object);
    }
}

void UdevTestbed::Adopt(gpointer object) {
    // Takes over the caller's reference without adding one; the destructor drops it.
    adopted_.push_back(object);
}

std::string UdevTestbed::Root() const {
    return TakeGString(umockdev_testbed_get_root_dir(testbed_));
}

std::string UdevTestbed::AddHid(const std::string& name, const std::string& hidId,
                                const std::optional<Report>& descriptor) {
    // The variable arguments are two lists, each closed by a null: attributes, then properties.
    // The first nullptr is the absent parent, the second ends an empty attribute list.
    std::string syspath = TakeGString(
        umockdev_testbed_add_device(testbed_, "hid", name.c_str(), nullptr, nullptr, "HID_ID",
                                    hidId.c_str(), "HID_NAME", "Test camera", nullptr));
    Check(!syspath.empty(), "add hid device");
    // An absent descriptor leaves the attribute out; a present but empty one still sets it, with
    // zero bytes.
    if (descriptor) {
        Report bytes = *descriptor;
        umockdev_testbed_set_attribute_binary(testbed_, syspath.c_str(), "report_descriptor",
                                              bytes.data(), static_cast<gssize>(bytes.size()));
    }
    return syspath;
}

std::string UdevTestbed::AddHidraw(const std::string& parent, const std::string& name, int minor) {
    const std::string dev = "240:" + std::to_string(minor);
    const std::string devname = "/dev/" + name;
    std::string syspath = TakeGString(umockdev_testbed_add_device(
        testbed_, "hidraw", name.c_str(), parent.empty() ? nullptr : parent.c_str(), "dev",
        dev.c_str(), nullptr, "DEVNAME", devname.c_str(), nullptr));
    Check(!syspath.empty(), "add hidraw device");
    return syspath;
}

void UdevTestbed::Uevent(const std::string& syspath, const char* action) {
    umockdev_testbed_uevent(testbed_, syspath.c_str(), action);
}

void UdevTestbed::RemoveDevice(const std::string& syspath) {
    Uevent(syspath, "remove");
    Vanish(syspath);
}

void UdevTestbed::Vanish(const std::string& syspath) {
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

// The node is linked in last, once the handler is attached and the terminal is raw, so no client
// can open it half set up. The signals hold this as a bare pointer until the destructor
// disconnects them.
FakeHidrawNode::FakeHidrawNode(UdevTestbed& bed, std::string name)
    : bed_(bed), devnode_("/dev/" + name), nodePath_(bed.Root() + "/dev/" + name) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(OnConnected), this);
    GError* error = nullptr;
    CheckGError(umockdev_testbed_attach_ioctl(bed_.Raw(), devnode_.c_str(), handler_, &error),
                error, "attach handler");

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0, "pseudo-terminal");
    slavePath_ = ptsname(master_);
    // Non-blocking, so TakeSignal fails at once when no byte is there instead of hanging with the
    // mutex held.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    Check(slave_ >= 0, "open pseudo-terminal");
    termios raw{};
    Check(tcgetattr(slave_, &raw) == 0, "tcgetattr");
    // In line mode a byte without a line feed would not make the terminal readable, and echo would
    // send it back to the master. Raw mode turns both off.
    cfmakeraw(&raw);
    Check(tcsetattr(slave_, TCSANOW, &raw) == 0, "tcsetattr");

    // Another node of the same testbed may have made the directory already.
    Check(mkdir((bed.Root() + "/dev").c_str(), 0755) == 0 || errno == EEXIST, "mkdir dev");
    LinkNode();
}

FakeHidrawNode::~FakeHidrawNode() {
    // Detaching and disconnecting come before the descriptors close, since the callbacks use them.
    umockdev_testbed_detach_ioctl(bed_.Raw(), devnode_.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(handler_, this);
    bed_.Adopt(handler_);
    // The node is a link or, after MakeUnopenable, a directory: one of these two calls removes it
    // and the other fails without effect.
    unlink(nodePath_.c_str());
    rmdir(nodePath_.c_str());
    close(slave_);
    close(master_);
}

void FakeHidrawNode::LinkNode() {
    // A symbolic link to a terminal is what umockdev takes for an emulated device node.
    Check(symlink(slavePath_.c_str(), nodePath_.c_str()) == 0, "node link");
}

void FakeHidrawNode::Replug() {
    std::lock_guard<std::mutex> lock(mutex_);
    // One byte goes back per queued report or error, so two reports and one error take three. This
    // must precede the clearing, which loses the counts. Recorded writes, read lengths, the open
    // count, the sink and pending write failures are kept.
    for (size_t i = 0; i < input_.size() + readErrors_.size(); ++i) {
        TakeSignal();
    }
    input_.clear();
    readErrors_.clear();
    if (gone_) {
        TakeSignal();
        gone_ = false;
    }
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to the terminal.
    if (lstat(nodePath_.c_str(), &st) != 0) {
        LinkNode();
    }
}

void FakeHidrawNode::MakeUnopenable() {
    Check(unlink(nodePath_.c_str()) == 0, "unlink node");
    Check(mkdir(nodePath_.c_str(), 0755) == 0, "node directory");
}

void FakeHidrawNode::MakeOpenable() {
    Check(rmdir(nodePath_.c_str()) == 0, "remove node directory");
    LinkNode();
}

void FakeHidrawNode::Signal() {
    const uint8_t token = 'r';
    Check(write(master_, &token, 1) == 1, "signal readiness");
}

// Descriptors open on the terminal share one input queue, so a read through slave_ also ends the
// readiness that a client sees.
void FakeHidrawNode::TakeSignal() {
    uint8_t token = 0;
    // Written on this same terminal before, so it is there to take.
    Check(read(slave_, &token, 1) == 1, "take readiness");
}

void FakeHidrawNode::QueueInput(Report report) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.push_back(std::move(report));
    Signal();
}

void FakeHidrawNode::QueueReadError(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    readErrors_.push_back(err);
    Signal();
}

void FakeHidrawNode::SetGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    // HandleRead leaves this state's byte in place, so the node keeps polling readable until
    // Replug.
    gone_ = true;
    Signal();
}

// Replaces failures still pending; a count of 0 cancels them.
void FakeHidrawNode::FailWrites(int count, bool shortWrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWrites_ = count;
    shortWrites_ = shortWrite;
}

void FakeHidrawNode::SetOutputSink(OutputSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

std::vector<Report> FakeHidrawNode::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

size_t FakeHidrawNode::WrittenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_.size();
}

void FakeHidrawNode::ClearWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.clear();
}

std::vector<size_t> FakeHidrawNode::ReadLengths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readLengths_;
}

int FakeHidrawNode::Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

// Opening the node follows its link, so /proc/self/fd shows the terminal's path for such a
// descriptor.
std::vector<int> FakeHidrawNode::Descriptors() const {
    DIR* dir = opendir("/proc/self/fd");
    Check(dir != nullptr, "list descriptors");
    std::vector<int> fds;
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        // readlink adds no terminating zero, hence the explicit length below. It fails on the
        // entries . and .., which are no links.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (fd != slave_ && fd != dirfd(dir) && length > 0 &&
            slavePath_ == std::string(target, static_cast<size_t>(length))) {
            fds.push_back(fd);
        }
    }
    closedir(dir);
    return fds;
}

int FakeHidrawNode::OpenDescriptors() const {
    return static_cast<int>(Descriptors().size());
}

size_t FakeHidrawNode::Queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_.size();
}

gboolean FakeHidrawNode::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<FakeHidrawNode*>(self)->HandleRead(client);
    return TRUE;
}

gboolean FakeHidrawNode::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<FakeHidrawNode*>(self)->HandleWrite(client);
    return TRUE;
}

void FakeHidrawNode::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
    auto* node = static_cast<FakeHidrawNode*>(self);
    std::lock_guard<std::mutex> lock(node->mutex_);
    ++node->opens_;
}

// Outcomes have a fixed order: gone, queued error, nothing queued, report. An error thus overtakes
// reports queued before it: after QueueInput and then QueueReadError(EINTR), the first read fails
// and the second returns the report.
void FakeHidrawNode::HandleRead(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the outcome is known, so failed reads count too.
    readLengths_.push_back(arg->data_len);
    if (gone_) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return;
    }
    if (!readErrors_.empty()) {
        const int err = readErrors_.front();
        readErrors_.pop_front();
        TakeSignal();
        umockdev_ioctl_client_complete(client, -1, err);
        return;
    }
    if (input_.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Report report = std::move(input_.front());
    input_.pop_front();
    TakeSignal();
    // Like the kernel: a report longer than the read is cut to the read's length.
    const size_t length = std::min(report.size(), static_cast<size_t>(arg->data_len));
    // The report has left the queue, so the cut part is lost: a 64-byte report read with length 16
    // yields 16 bytes, and the next read starts on the next report.
    std::memcpy(arg->data, report.data(), length);
    umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
}

void FakeHidrawNode::HandleWrite(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Report report(arg->data, arg->data + arg->data_len);
    OutputSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded first, so failed and short writes are listed in full, though they never reach
        // the sink.
        written_.push_back(report);
        if (gone_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        if (failWrites_ > 0) {
            --failWrites_;
            if (shortWrites_) {
                umockdev_ioctl_client_complete(client, arg->data_len - 1, 0);
            } else {
                umockdev_ioctl_client_complete(client, -1, EIO);
            }
            return;
        }
        // Copied so that it runs with the mutex released: a sink that answers with QueueInput
        // would otherwise deadlock.
        sink = sink_;
    }
    // The camera sees the report before the write returns, as on a real link.
    if (sink && !report.empty()) {
        // Bytes 01 AA BB reach the sink as AA BB with length 2.
        sink(report.data() + 1, static_cast<uint32_t>(report.size() - 1));
    }
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
}

std::string HidId(uint16_t bus, uint16_t vendor, uint16_t product) {
    char text[32];
    // Bus 3, vendor 0x1234 and product 0xABCD give 0003:00001234:0000ABCD, 22 characters.
    std::snprintf(text, sizeof text, "%04X:%08X:%08X", bus, vendor, product);
    return text;
}
