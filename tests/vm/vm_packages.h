// The update packages and camera environments of the guest scenarios. The package
// maker builds the packages from these tables on the host; the guest driver checks
// the cameras' records against the same tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vm {

inline constexpr uint16_t kVendor = 1;
inline constexpr uint16_t kProduct = 16;
inline constexpr uint16_t kModel = 27;

struct Module {
    uint8_t id;
    uint32_t version;  // as the package stores it (an FPGA word in its stored form)
    uint64_t date;
    uint32_t size;
    uint32_t seed;  // of the module's pattern data
    const char* script;
};

struct Package {
    const char* file;
    std::vector<Module> modules;
};

// Writes modules 2, 3 and 4; module 2's script asks a "nand scrub" question.
inline const Package& UpdatePackage() {
    static const Package package{
        "update.bin",
        {
            {2, 0x01020000, 0x20240301, 3000, 21, "nand scrub 0x200000 0x100000\r\necho done\r\n"},
            {3, 0x02010000, 0x20240302, 20000, 31, ""},
            // Stored form of 0x03330300 (3.51.3.0): the camera reports it as "3333".
            {4, 0x03210300, 0x20240303, 6000, 41, ""},
        },
    };
    return package;
}

// Brings a loader newer than 1.0.3.1 first: a camera with an old loader is reset after
// the first two modules and takes the other two in a second pass.
inline const Package& LoaderPackage() {
    static const Package package{
        "loader.bin",
        {
            {1, 0x01000400, 0x20240401, 2500, 11, ""},
            {2, 0x01020000, 0x20240402, 3000, 22, ""},
            {3, 0x02010000, 0x20240403, 9000, 33, ""},
            {4, 0x03210300, 0x20240404, 4000, 44, ""},
        },
    };
    return package;
}

// Module 0 and a loader newer than 1.0.3.1, nothing else: a camera with an old loader
// takes both before its reset, and the second pass finds nothing left to write.
inline const Package& LoaderOnlyPackage() {
    static const Package package{
        "loader-only.bin",
        {
            {0, 0x01010000, 0x20240701, 1500, 71, ""},
            {1, 0x01000400, 0x20240702, 2500, 72, ""},
        },
    };
    return package;
}

// Module 3's script has an empty line between its two commands and ends in another.
inline const Package& EmptyLinePackage() {
    static const Package package{
        "empty-line.bin",
        {
            {3, 0x02010000, 0x20240501, 4000, 51, "echo one\r\n\r\necho two\r\n\r\n"},
        },
    };
    return package;
}

// One module of 1 MiB: its stream lasts long enough for a second copy of the utility
// to start up in the middle of it.
inline const Package& SecondCopyPackage() {
    static const Package package{
        "second-copy.bin",
        {
            {3, 0x02010000, 0x20240601, 1u << 20, 61, ""},
        },
    };
    return package;
}

inline const std::vector<const Package*>& AllPackages() {
    static const std::vector<const Package*> all{&UpdatePackage(), &LoaderPackage(),
                                                 &LoaderOnlyPackage(), &EmptyLinePackage(),
                                                 &SecondCopyPackage()};
    return all;
}

// The camera's FPGA reply for the version that the packages' FPGA module brings.
inline constexpr const char* kUpdatedFpgaReply = "3333";
inline constexpr const char* kOldFpgaReply = "3323";  // 0x03320300, hardware group 1

// The environment values as the camera keeps them (the forms that setenv writes).
inline std::string VersionText(uint32_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                  v & 0xFF);
    return text;
}
inline std::string Hex8(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}
inline std::string Date16(uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%16llX", static_cast<unsigned long long>(v));
    return text;
}

// A camera of the packages' vendor, product and model, with every slot filled and the
// given loader version; its firmware (module 3) is 2.0.5.0, older than the packages'.
inline std::map<std::string, std::string> CameraEnvironment(uint32_t loaderVersion) {
    std::map<std::string, std::string> env{
        {"header_ver", "2"},
        {"vendor", std::to_string(kVendor)},
        {"product", std::to_string(kProduct)},
        {"model", std::to_string(kModel)},
    };
    const uint32_t versions[6] = {0x01000000, loaderVersion, 0x01010000,
                                  0x02000500, 0x03200300,    0x01000000};
    for (int slot = 0; slot < 6; ++slot) {
        std::string n = std::to_string(slot);
        env["file_ver" + n] = VersionText(versions[slot]);
        env["file_date" + n] = Date16(0x20230100 + static_cast<uint64_t>(slot));
        env["file_size" + n] = Hex8(0x1000 + 0x100 * static_cast<uint32_t>(slot));
        env["file_crc" + n] = Hex8(0x12345670 + static_cast<uint32_t>(slot));
        env["file_group" + n] = Hex8(slot == 4 ? 1 : 0);
    }
    return env;
}

inline constexpr uint32_t kNewLoader = 0x01000400;  // reads the FPGA version
inline constexpr uint32_t kOldLoader = 0x01000301;  // needs the loader reset

}  // namespace vm
