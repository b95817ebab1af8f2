// A fake kernel device tree for the hidraw tests, on umockdev. The test binary runs
// with libumockdev-preload, which points /sys, /dev and the udev netlink socket of
// the whole process at the tree.
//
// An emulated hidraw node (FakeHidrawNode) behaves as the kernel's: one write() is one
// output report (report ID byte first), one read() returns one queued input report, a
// node with nothing queued reads EAGAIN and is not readable for poll(). Readiness comes
// from a pseudo-terminal behind the node that holds one byte per queued report; the
// reads and writes themselves are answered by umockdev's handler thread.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vendor_descriptor.h"

using Report = std::vector<uint8_t>;

class UdevTestbed {
  public:
    UdevTestbed();
    ~UdevTestbed();
    UdevTestbed(const UdevTestbed&) = delete;
    UdevTestbed& operator=(const UdevTestbed&) = delete;

    // A hid device with its HID_ID property and, when given, its report_descriptor
    // attribute. Returns its syspath.
    std::string AddHid(const std::string& name, const std::string& hidId,
                       const std::optional<Report>& descriptor);
    // A hidraw device under parent (a syspath; empty: none) with node /dev/<name>.
    std::string AddHidraw(const std::string& parent, const std::string& name, int minor);
    void Uevent(const std::string& syspath, const char* action);
    // A "remove" uevent, then the device goes from the tree.
    void RemoveDevice(const std::string& syspath);
    // The device goes from the tree with no uevent: its removal is late or lost.
    void Vanish(const std::string& syspath);

    std::string Root() const;
    UMockdevTestbed* Raw() const { return testbed_; }
    // Keeps an object (an ioctl handler) until the testbed, whose handler thread may
    // still hold it, has gone.
    void Adopt(gpointer object);

  private:
    UMockdevTestbed* testbed_;
    std::vector<gpointer> adopted_;
};

class FakeHidrawNode {
  public:
    using OutputSink = std::function<void(const uint8_t* data, uint32_t length)>;

    // Emulates /dev/<name> of bed; the node exists (openable) from here on.
    FakeHidrawNode(UdevTestbed& bed, std::string name);
    ~FakeHidrawNode();
    FakeHidrawNode(const FakeHidrawNode&) = delete;
    FakeHidrawNode& operator=(const FakeHidrawNode&) = delete;

    // One input report for the next read().
    void QueueInput(Report report);
    // The next read() fails with err (the node turns readable for it).
    void QueueReadError(int err);
    // The device has gone: reads fail with EIO, writes with ENODEV, and the node is
    // readable, as a hidraw node is once its device is unplugged.
    void SetGone();
    // The next count writes fail (EIO), or, when shortWrite, take one byte less.
    void FailWrites(int count, bool shortWrite = false);
    // Called on umockdev's handler thread with each written report after its report
    // ID byte.
    void SetOutputSink(OutputSink sink);

    // Each write() as it came, report ID byte included.
    std::vector<Report> Written() const;
    size_t WrittenCount() const;
    void ClearWritten();
    // The length that each read() asked for, in order.
    std::vector<size_t> ReadLengths() const;
    int Opens() const;
    // Descriptors of this process open on the node now (the test's own left out).
    std::vector<int> Descriptors() const;
    int OpenDescriptors() const;
    size_t Queued() const;

    // Plugged in again after its device was removed (which takes the node away): the
    // node is back, with nothing queued and not gone.
    void Replug();
    // The node becomes a directory, which open() refuses; MakeOpenable undoes it.
    void MakeUnopenable();
    void MakeOpenable();

    const std::string& DevNode() const { return devnode_; }

  private:
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
    void HandleRead(UMockdevIoctlClient* client);
    void HandleWrite(UMockdevIoctlClient* client);
    void Signal();      // one readiness byte; caller holds mutex_
    void TakeSignal();  // caller holds mutex_
    void LinkNode();

    UdevTestbed& bed_;
    std::string devnode_;   // /dev/<name>
    std::string nodePath_;  // the node inside the tree
    UMockdevIoctlBase* handler_ = nullptr;
    int master_ = -1;  // pseudo-terminal: bytes written here make the node readable
    int slave_ = -1;   // the test's own end, to take those bytes back
    std::string slavePath_;

    mutable std::mutex mutex_;
    std::deque<Report> input_;
    std::deque<int> readErrors_;
    bool gone_ = false;
    int failWrites_ = 0;
    bool shortWrites_ = false;
    std::vector<Report> written_;
    std::vector<size_t> readLengths_;
    OutputSink sink_;
    int opens_ = 0;
};

// HID_ID as the kernel writes it: bus, vendor and product in hex.
std::string HidId(uint16_t bus, uint16_t vendor, uint16_t product);
