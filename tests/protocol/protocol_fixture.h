// Shared setup of the protocol tests that play the camera's side by hand against a
// recording device: a fresh protocol per test, and helpers for whole exchanges.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package_builder.h"
#include "poll_fd_watch.h"
#include "recording_hid_device.h"
#include "recording_window_events.h"
#include "sim_camera.h"
#include "standard_package.h"

// The 34 keys of the environment read, in the order they are asked for.
std::vector<std::string> EnvReadKeys();
// The 34 lines of the environment read: "printenv" and each key.
std::vector<std::string> PrintenvLines();

// An environment as printenv prints it, with modules of the given versions (slot ->
// "a.b.c.d"); sizes, CRCs and dates zero, groups 0.
Env CameraEnv(const std::map<int, std::string>& versions, int vendor = 1, int product = 2,
              int model = 3);

class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The last report is the request header of `line`; plays its exchange through
    // to the done reply, with `output` as the console text between go and done.
    void PlayCommand(RecordingHidDevice& camera, const std::string& line,
                     const std::string& output = "");
    // Attaches the camera and plays the 34 printenv exchanges with env's values.
    void ArriveWithEnv(RecordingHidDevice& camera, const Env& env);

    // Attaches the camera and plays its reads (environment, FPGA version) to the end.
    void Arrive(SimCamera& camera);
    // Checks the package (which must be accepted), lets the camera match data blocks
    // against it, clears the recorded events and starts the update.
    void CheckAndStart(SimCamera& camera, const std::string& path);
    // Attaches the camera, plays its reads to the end, then CheckAndStart.
    void ArriveCheckAndStart(SimCamera& camera, const std::string& path);
    // One turn of the main loop, as the window's would run between input reports: what
    // the data transfer task has left for the main thread is handled. Returns how many
    // descriptors were ready.
    int RunMainLoop() { return loop.RunOnce(std::chrono::milliseconds(0)); }

    RecordingWindowEvents events;
    PollFdWatch loop;  // the data transfer task's events
};

// Paths named "....bin" that are not regular files, in a scratch folder of their own: a
// FIFO with no writer, a directory, and a link to a character device.
class NotRegularFiles {
  public:
    NotRegularFiles();
    ~NotRegularFiles();
    NotRegularFiles(const NotRegularFiles&) = delete;
    NotRegularFiles& operator=(const NotRegularFiles&) = delete;
    bool ok() const { return ok_; }
    const std::string& Fifo() const { return fifo_; }
    std::vector<std::string> All() const { return {fifo_, directory_, device_}; }

  private:
    std::string folder_;
    std::string fifo_;
    std::string directory_;
    std::string device_;
    bool ok_ = false;
};

// Replaces the file at path by a FIFO with no writer; false when it cannot.
bool ReplaceByFifo(const std::string& path);

// Runs call on a thread of its own and answers whether it returned by itself. A call
// still waiting after a long while, as an open of a FIFO waits for a writer, is let go
// by opening fifo for writing, and the answer is false: a guard against a test that
// would hang, not a measure of time.
bool ReturnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call);

// Expects every field that ResetProtocol clears at its start value, no package
// accepted among them.
void ExpectProtocolReset();

// Expects report to equal the control header exactly (all S bytes).
void ExpectHeader(const ReportBytes& report, uint8_t kind, uint8_t code, uint32_t length,
                  int32_t size);

// --- Against the simulated camera ----------------------------------------------------

// One host report as a comparable text: control headers as their six bytes and the
// count of zero bytes after them, command lines and answers as text, data as hex.
std::string DescribeHostReport(const SimCameraCore::Report& report);
// Every report the camera received (its record from index `from` on), described.
std::vector<std::string> HostReports(const SimCamera& camera, size_t from = 0);
// The reports of one command line's exchange, and of one module data block.
void ExpectCommand(std::vector<std::string>& out, const std::string& line, uint32_t size);
void ExpectBlock(std::vector<std::string>& out, const Bytes& data, uint32_t size);
// The length of every data report the camera received, in order.
std::vector<size_t> DataReportLengths(const SimCamera& camera);
