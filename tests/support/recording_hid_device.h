// An HID device that takes every output report at once and records it, for protocol
// tests that play the camera's side by hand (replies go straight to OnInputReport).
// SetReport may be called from any thread; everything else is for the test's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "report_link.h"

using ReportBytes = std::vector<uint8_t>;

class RecordingHidDevice : public HidDevice {
  public:
    explicit RecordingHidDevice(int32_t outputReportSize = kDefaultOutputReportSize);
    ~RecordingHidDevice() override;  // Detach() when still attached
    RecordingHidDevice(const RecordingHidDevice&) = delete;
    RecordingHidDevice& operator=(const RecordingHidDevice&) = delete;

    bool SetReport(const uint8_t* data, uint32_t length) override;

    // AttachCamera(*this, size) / DetachCamera().
    bool Attach();
    void Detach();
    bool Attached() const { return attached_; }
    int32_t OutputReportSize() const { return outputReportSize_; }

    // The reports taken so far (refused ones are not among them).
    std::vector<ReportBytes> Reports() const;
    size_t ReportCount() const;
    ReportBytes Last() const;  // empty when none
    // Reports taken since index `from`.
    std::vector<ReportBytes> Since(size_t from) const;
    void Clear();

    // The next count sends are refused (SetReport false, nothing recorded).
    void FailSends(int count);
    // Every send is refused while set.
    void FailAll(bool fail);
    int RefusedSends() const;
    // The longest report ever offered, refused ones included.
    uint32_t LongestReport() const;

  private:
    const int32_t outputReportSize_;
    mutable std::mutex mutex_;
    std::vector<ReportBytes> reports_;
    int failNext_ = 0;
    bool failAll_ = false;
    int refused_ = 0;
    uint32_t longest_ = 0;
    bool attached_ = false;
};

// Camera replies as the protocol reads them: reply byte, code, and for a ready reply
// the big-endian length.
ReportBytes ReadyReply(uint8_t code, uint32_t length);
ReportBytes GoReply(uint8_t code);
ReportBytes DoneReply(uint8_t code);
// A control header as the host sends it: kind, code, big-endian length, zeros to size.
ReportBytes ControlHeader(uint8_t kind, uint8_t code, uint32_t length, int32_t size);
// The 32-bit big-endian length of a control header (bytes 2-5).
uint32_t HeaderLength(const ReportBytes& header);
ReportBytes TextBytes(const std::string& text);
std::string BytesText(const ReportBytes& bytes);

// Hands one report to OnInputReport.
void Feed(const ReportBytes& report);

// The last request header a device has taken that the camera's side has not yet
// answered, for tools that play the camera from what the host asks. Note() may be
// called from any thread.
class PendingRequest {
  public:
    // Keeps the code and length of a whole request header of reportSize bytes; any
    // other report leaves the pending request as it is.
    void Note(const uint8_t* data, uint32_t length, uint32_t reportSize);
    // The pending request, which is then no longer pending; false when there is none.
    bool Take(uint8_t& code, uint32_t& length);
    void Clear();

  private:
    std::mutex mutex_;
    bool pending_ = false;
    uint8_t code_ = 0;
    uint32_t length_ = 0;
};

// Plays the camera's side of every exchange that request notes: ready, go and done for
// a command line or an answer, and only the ready reply of a data block. True when a
// block's go is due, false when nothing is outstanding.
bool AnswerUntilDataGo(PendingRequest& request);
