// The simulated camera as an in-process HID device: the protocol sends to it through
// the report link, and the test's main thread delivers its replies to OnInputReport.
//
// Typical use:
//   SimCameraConfig config;
//   config.environment = {{"header_ver", "2"}, {"vendor", "1"}};
//   SimCamera camera(config);
//   InitProtocol(&events);
//   ASSERT_TRUE(camera.Attach());   // AttachCamera(camera, S): the env read starts
//   camera.Pump();                  // delivers replies until the camera falls quiet
//   EXPECT_EQ(camera.Core().CommandLines().size(), 34u);
//
// Threads: SetReport may be called from any thread (the data transfer task sends from
// a worker); it feeds the core under a mutex and queues the core's input reports.
// DeliverOne, Pump, PumpUntil, Attach and Detach belong to the test's main thread, the
// thread on which the protocol expects its input reports and camera events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "report_link.h"
#include "sim_camera_core.h"

class SimCamera : public HidDevice {
  public:
    explicit SimCamera(SimCameraConfig config = {});
    ~SimCamera() override;  // Detach() when still attached
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    // HidDevice: one output report to the camera. False (nothing reaches the camera)
    // while FailSends() is armed.
    bool SetReport(const uint8_t* data, uint32_t length) override;

    // AttachCamera(*this, outputReportSize): clears the camera's restart mark and any
    // reports still queued first. False when the protocol ignored the camera.
    bool Attach();
    // DetachCamera() when attached; reports still queued are dropped.
    void Detach();
    bool Attached() const { return attached_; }

    // Pops one queued input report and hands it to OnInputReport. False when none.
    bool DeliverOne();
    // Delivers until nothing is queued and no data transfer task runs, waiting in short
    // slices while a task runs. A camera that has restarted (or vanished) sends nothing
    // more, so Pump returns once what it sent before is delivered. False when limit
    // passed first (a task that does not end).
    bool Pump(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Delivers (waiting for reports when none are queued) until predicate() holds, the
    // camera falls silent for good (restarted or vanished, nothing queued, no task), or
    // timeout passes. Returns predicate(); called with no lock held.
    bool PumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    size_t QueuedReports() const;

    // The next count sends fail (the platform refuses them).
    void FailSends(int count);
    int RefusedSends() const;

    // The core behind the mutex, for setup and checks while a worker may send.
    template <class F>
    auto WithCore(F&& f) {
        std::lock_guard<std::mutex> lock(coreMutex_);
        return f(core_);
    }
    // The core without the lock: only while no data transfer task runs (after Pump).
    SimCameraCore& Core() { return core_; }
    const SimCameraCore& Core() const { return core_; }

  private:
    void Queue(const uint8_t* data, uint32_t length);
    void DropQueued();
    bool Quiet();                                                        // restarted or vanished
    bool WaitForReport(std::chrono::steady_clock::time_point deadline);  // false: too late

    mutable std::mutex coreMutex_;  // guards core_, failSends_, refused_
    SimCameraCore core_;
    int failSends_ = 0;
    int refused_ = 0;

    mutable std::mutex queueMutex_;  // guards queue_
    std::condition_variable queued_;
    std::deque<std::vector<uint8_t>> queue_;

    bool attached_ = false;  // main thread only
};
