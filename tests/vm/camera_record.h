// What a virtual camera leaves behind when it ends: its environment, the data blocks
// it took and how the host spoke to it. The camera writes it; the guest driver reads
// it to check an update from the camera's side.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct CameraRecord {
    struct Block {
        uint32_t announced = 0;  // the length of the block's request header
        uint32_t received = 0;   // data bytes that came
        bool closed = false;     // the closing header came after all data
        uint32_t crc = 0;        // CRC-32 of the bytes received
        int moduleId = -1;       // the package module whose data they equal; -1: none
    };

    int creates = 0;   // UHID_CREATE2 sent (1 + one per restart)
    int restarts = 0;  // "reset" taken
    bool destroyedMidTransfer = false;
    std::vector<std::string> commands;  // every command line, in order
    std::string answers;                // every answer character, in order
    std::vector<Block> blocks;
    std::map<std::string, std::string> savedEnv;
    std::map<std::string, std::string> liveEnv;
    bool loaderStarted = false;
    bool loaderExited = false;
    int scrubs = 0;
    std::set<uint32_t> headerSizes;  // lengths of the control headers the host sent
    uint32_t dataReports = 0;        // data reports the host sent
    uint32_t maxDataReport = 0;      // the longest of them
    // The camera's memory from its base: how much has been written, and the CRC-32 of
    // as many bytes as the last data block brought (where that block's data lies).
    uint32_t memorySize = 0;
    uint32_t memoryCrc = 0;
    std::vector<std::string> violations;
};

// Text, one item a line; false when the file cannot be written (or read, or parsed).
bool WriteCameraRecord(const std::string& path, const CameraRecord& record);
std::optional<CameraRecord> ReadCameraRecord(const std::string& path);

// An environment file: one key=value a line.
bool WriteEnvFile(const std::string& path, const std::map<std::string, std::string>& env);
std::optional<std::map<std::string, std::string>> ReadEnvFile(const std::string& path);
