#pragma once

#include <cstdint>

// The receiver of the protocol's window events, all sent on the main thread.
class WindowEvents {
  public:
    virtual ~WindowEvents() = default;
    virtual void UpdateConnection(bool connected) = 0;
    virtual void ReadyDownload(bool ready) = 0;
    virtual void DisplayFileParseResult(const char* str1, const char* str2, const char* str3) = 0;
    virtual void InitProgress(double totalMs) = 0;
    virtual void UpdateRemainTime(uint32_t remainMs) = 0;
    virtual void DisplayFinishStr() = 0;
    // The update has stopped before its end and cannot go on; the two lines say why.
    virtual void DisplayFailStr(const char* str1, const char* str2) = 0;
};
