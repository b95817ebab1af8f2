// The camera protocol: what the window, discovery and tests call.
#pragma once

#include <cstdint>
#include <memory>

#include "fd_watch.h"
#include "report_link.h"
#include "window_events.h"

inline constexpr uint8_t ReportRequest = 0x1E;
inline constexpr uint8_t ReportConfirm = 0x3E;
inline constexpr uint8_t CodeCommand = 0xCA;
inline constexpr uint8_t CodeAnswer = 0xBA;
inline constexpr uint8_t CodeData = 0xDA;
inline constexpr uint8_t ReplyReady = 0x77;
inline constexpr uint8_t ReplyGo = 0x2E;
inline constexpr uint8_t ReplyDone = 0x4E;
inline constexpr int32_t kMinOutputReportSize = 6;  // a control header

// An output report buffer, zero-filled; size 0 and no data when none could be had.
struct ReportBuffer {
    std::unique_ptr<uint8_t[]> data;
    int32_t size = 0;
};

void InitProtocol(WindowEvents* receiver);
void ResetProtocol();
void OnDeviceConnected();
void OnDeviceDisconnected();
void SendHeader(uint8_t kind, uint8_t code, uint32_t length);
ReportBuffer AllocReportBuffer();
bool IsUpdateFileReady();
bool IsUpdateFinished();

void CheckUpdateFile(const char* path);
void SendModuleData();
// The main thread's end of the data transfer task: a task that gives up its block tells
// the main thread through a descriptor on watch, and the window then hears of it. Called
// once, at start-up, after InitProtocol. True when no descriptor can be had.
bool WatchDataTaskEvents(FdWatch& watch);
void SendNextStep();
void StartUpdate();
void OnInputReport(const uint8_t* report, uint32_t length);

// The arrival and removal steps after the platform has opened (or lost) the device.
// AttachCamera is false, with no event, when the camera is ignored (another one is
// held, its output report cannot carry a control header, or no memory).
bool AttachCamera(HidDevice& device, int32_t maxOutputReportSize);
void DetachCamera();
