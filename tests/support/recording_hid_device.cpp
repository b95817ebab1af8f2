#include "recording_hid_device.h"

#include <algorithm>

#include "protocol.h"

RecordingHidDevice::RecordingHidDevice(int32_t outputReportSize)
    : outputReportSize_(outputReportSize) {}

RecordingHidDevice::~RecordingHidDevice() {
    // Ends the attachment before the object that AttachCamera was given goes away.
    Detach();
}

bool RecordingHidDevice::SetReport(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Measured before the refusal, so refused reports count towards the longest too.
    longest_ = std::max(longest_, length);
    // The countdown goes on while failAll_ is set, so both settings can be used up by the same
    // sends.
    if (failAll_ || failNext_ > 0) {
        if (failNext_ > 0) {
            --failNext_;
        }
        ++refused_;
        return false;
    }
    reports_.emplace_back(data, data + length);
    return true;
}

bool RecordingHidDevice::Attach() {
    if (attached_) {
        return false;
    }
    attached_ = AttachCamera(*this, outputReportSize_);
    return attached_;
}

void RecordingHidDevice::Detach() {
    if (attached_) {
        // Cleared before the call, so a Detach made from within DetachCamera does nothing.
        attached_ = false;
        DetachCamera();
    }
}

std::vector<ReportBytes> RecordingHidDevice::Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

size_t RecordingHidDevice::ReportCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
}

ReportBytes RecordingHidDevice::Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.empty() ? ReportBytes{} : reports_.back();
}

// Takes an index, such as an earlier ReportCount(). One at or past the end gives an empty list
// instead of an invalid range.
std::vector<ReportBytes> RecordingHidDevice::Since(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from >= reports_.size()) {
        return {};
    }
    return std::vector<ReportBytes>(reports_.begin() + static_cast<std::ptrdiff_t>(from),
                                    reports_.end());
}

// Drops the reports only; the refusal count and the longest length stay. Indexes taken earlier for
// Since no longer fit.
void RecordingHidDevice::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
}

void RecordingHidDevice::FailSends(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what is left of an earlier count rather than adding to it; 0 ends the refusals.
    failNext_ = count;
}

void RecordingHidDevice::FailAll(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAll_ = fail;
}

int RecordingHidDevice::RefusedSends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

uint32_t RecordingHidDevice::LongestReport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
}

namespace {

// Highest byte first, unlike the little-endian package fields: 5000 becomes 00 00 13 88.
void PutLength(ReportBytes& bytes, uint32_t length) {
    bytes.push_back(static_cast<uint8_t>(length >> 24));
    bytes.push_back(static_cast<uint8_t>(length >> 16));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.push_back(static_cast<uint8_t>(length));
}

uint32_t ReadLength(const uint8_t* bytes) {
    // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace

ReportBytes ReadyReply(uint8_t code, uint32_t length) {
    ReportBytes bytes{ReplyReady, code};
    PutLength(bytes, length);
    return bytes;
}

ReportBytes GoReply(uint8_t code) {
    return {ReplyGo, code};
}

ReportBytes DoneReply(uint8_t code) {
    return {ReplyDone, code};
}

ReportBytes ControlHeader(uint8_t kind, uint8_t code, uint32_t length, int32_t size) {
    ReportBytes bytes{kind, code};
    PutLength(bytes, length);
    // Pads with zeros to the report size. A size below 6 still leaves the full header: kind, code
    // and four length bytes.
    bytes.resize(static_cast<size_t>(std::max<int32_t>(size, 6)), 0);
    return bytes;
}

// Returns 0 for a header that is too short, which looks the same as a stored length of 0.
uint32_t HeaderLength(const ReportBytes& header) {
    if (header.size() < 6) {
        return 0;
    }
    return ReadLength(&header[2]);
}

ReportBytes TextBytes(const std::string& text) {
    return ReportBytes(text.begin(), text.end());
}

std::string BytesText(const ReportBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void Feed(const ReportBytes& report) {
    OnInputReport(report.data(), static_cast<uint32_t>(report.size()));
}

void PendingRequest::Note(const uint8_t* data, uint32_t length, uint32_t reportSize) {
    // Accepts only full-size reports that begin with ReportRequest. The length tests come first,
    // so that a short report is never read past its end.
    if (length != reportSize || length < 6 || data[0] != ReportRequest) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A newer request replaces one that has not been taken; there is no queue.
    pending_ = true;
    code_ = data[1];
    length_ = ReadLength(&data[2]);
}

// Hands out each noted request once. When none is pending, the outputs are left untouched.
bool PendingRequest::Take(uint8_t& code, uint32_t& length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_) {
        return false;
    }
    pending_ = false;
    code = code_;
    length = length_;
    return true;
}

void PendingRequest::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = false;
}

bool AnswerUntilDataGo(PendingRequest& request) {
    uint8_t code = 0;
    uint32_t length = 0;
    while (request.Take(code, length)) {
        Feed(ReadyReply(code, length));
        if (code == CodeData) {
            return true;
        }
        Feed(GoReply(code));
        Feed(DoneReply(code));
    }
    return false;
}
