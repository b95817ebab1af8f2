// The protocol's one state record and the lock that keeps the data transfer task
// apart from the main thread. Shared among protocol/*.cpp only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "window_events.h"

struct ProtocolStateData {
    WindowEvents* receiver = nullptr;
    uint8_t lastCode = 0;
    bool awaiting = false;
    bool readingEnv = false;
    bool readingVersion = false;
    int32_t dataOffset = 0;
    int32_t moduleIndex = 0;
    int32_t moduleCount = 0;
    int32_t commandIndex = 0;
    int32_t commandCount = 0;
    int32_t answerIndex = 0;
    int32_t answerCount = 0;
    std::unique_ptr<char[]> filePath;  // set: a package has been accepted
    // "reset" or "pbloader exit" has been sent: the camera leaves on purpose.
    bool finished = false;
    uint32_t totalTime = 0;
    bool pendingReset = false;
    std::unique_ptr<char[]> resetPath;

    // From StartUpdate until the update ends; a package check is refused meanwhile.
    bool updateRunning = false;
    // A data block's request header has gone out and no task has taken its go reply.
    bool dataRequested = false;
    std::chrono::milliseconds fpgaQueryPause{1000};

    // A camera event bumps generation (without the lock, so that a streaming task
    // cannot keep it waiting); a task whose taskGeneration differs has been ended and
    // must not touch the link or the state again. The task tests it under the lock
    // before it touches the state, and with no lock before each data report.
    std::atomic<uint64_t> generation{0};
    // Guarded by lock.
    std::mutex lock;
    uint64_t taskGeneration = 0;
    // From the data go reply until the task's closing header (or its early end):
    // the dispatch drops the camera's replies for the block meanwhile.
    bool transferActive = false;
    // The task gave its block up (its package no longer matches the check, or it could
    // not start); the main thread shows that at its next turn of the loop.
    bool taskStopped = false;
    // Read without the lock, so that a test may ask while a send holds the lock.
    std::atomic<bool> taskRunning{false};
    std::thread task;  // started, joined and replaced on the main thread only

    ProtocolStateData() = default;
    ProtocolStateData(const ProtocolStateData&) = delete;
    ProtocolStateData& operator=(const ProtocolStateData&) = delete;
    ~ProtocolStateData();
};

ProtocolStateData& ProtocolState();

// The receiver, or one that ignores every event before InitProtocol.
WindowEvents& Events();

// The output report size S: the camera's, or 1024 while the link reports none.
int32_t OutputReportSize();

// An owned copy of a NUL-terminated path; null when no memory can be had.
std::unique_ptr<char[]> CopyPath(const char* path);

// How a package check ended, for the second pass, which acts on it by itself.
enum class CheckOutcome { Accepted, NothingToWrite, Refused };
struct CheckResult {
    CheckOutcome outcome = CheckOutcome::Refused;
    const char* str1 = "";  // a refusal's first two lines
    const char* str2 = "";
};
// CheckUpdateFile, with its outcome.
CheckResult CheckPackage(const char* path);

// Sends the request header for the command line at commandIndex; nothing when
// the list holds no such line.
void SendCommandHeader();

// Starts SendModuleData on its own thread (the previous, ended one joined first).
void StartDataTask();
// Ends a running task: marks it ended, waits for it, and leaves no thread behind.
// Main thread only, never with the lock held.
void EndDataTask();
