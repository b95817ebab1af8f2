// The check of a chosen package against the connected camera, and the preparation of
// its update.
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <new>

#include "command_builders.h"
#include "header_parse.h"
#include "header_unwrap.h"
#include "module_records.h"
#include "package_file.h"
#include "protocol.h"
#include "protocol_internal.h"

namespace {

struct Lines {
    const char* str1;
    const char* str2;
    const char* str3;
};

constexpr Lines kCannotOpen{"Please select update file", "", ""};
constexpr Lines kChecking{"Checking file... Please wait !!", "", ""};
constexpr Lines kNotAnswering{"R27 doesn't response. Please reboot R27",
                              "by press and hold power button for 10 seconds.", ""};
constexpr Lines kNotPackage{"This file is not a downloadable file.", "Please select correct file.",
                            ""};
constexpr Lines kBroken{"This file is broken.", "Please select correct file.", ""};
constexpr const char* kOlderLine1 = "Your device has version %d.%d.%d.";
constexpr const char* kOlderLine2 = "You are trying to download old version %d.%d.%d";
constexpr const char* kOlderLine3 = "If you want to proceed, press \"Next\" button";
constexpr const char* kReadyLine1 = "Version %d.%d.%d detected.";
constexpr const char* kReadyLine2 = "Please press \"Next\" to proceed with FW update.";
constexpr const char* kUpToDateLine1 = "Your device is already up-to-date. (Ver %d.%d.%d).";
constexpr const char* kForcedLine2 = "Please press \"Next\" to proceed with FW update again.";
// A package without module 3 has no version to show.
constexpr Lines kReadyNoVersion{"Update file detected.", kReadyLine2, ""};

constexpr uint32_t kShownVersionMask = 0xFFFFFF00;  // byte 0 is never shown

// Room for any of the formats above with three numbers of up to three digits.
using VersionText = char[96];

void Show(const Lines& lines) {
    Events().DisplayFileParseResult(lines.str1, lines.str2, lines.str3);
}

void FormatVersion(VersionText& out, const char* format, uint32_t version) {
    std::snprintf(out, sizeof out, format, static_cast<int>((version >> 24) & 0xFF),
                  static_cast<int>((version >> 16) & 0xFF),
                  static_cast<int>((version >> 8) & 0xFF));
}

// The header buffers of one check: the wrapped header as read, and the unwrapped one.
struct HeaderBuffers {
    std::unique_ptr<uint8_t[]> wrapped;
    std::unique_ptr<uint8_t[]> header;
};

bool TakeHeaderBuffers(HeaderBuffers& buffers, int32_t headerLength) {
    // One byte at least, so that an empty header still has a buffer to point at.
    const size_t size = headerLength == 0 ? 1 : static_cast<size_t>(headerLength);
    buffers.wrapped.reset(new (std::nothrow) uint8_t[size]);
    buffers.header.reset(new (std::nothrow) uint8_t[size]);
    return buffers.wrapped && buffers.header;
}

// Whether the file holds length more bytes from where it stands. A header length
// that the file cannot hold is refused before any memory is taken for it.
bool FileHolds(FILE* file, int32_t length) {
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) {
        return true;  // not seekable: the read decides
    }
    const off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) {
        return false;
    }
    return end - here >= static_cast<off_t>(length);
}

// Every listed module's script must fit the command list, and each of its lines one
// output report, or its update could not be sent as the camera expects.
bool ScriptsFit(int32_t moduleCount) {
    const auto maxLineLength = static_cast<uint32_t>(OutputReportSize());
    for (int32_t i = 0; i < moduleCount; ++i) {
        if (!ScriptFits(GetUpdateModule(i), i == moduleCount - 1, maxLineLength)) {
            return false;
        }
    }
    return true;
}

// The result lines of a package that passed; false when nothing is to be written.
bool ShowResult(bool forced, int32_t moduleCount) {
    const uint32_t device = GetDeviceFirmwareVersion();
    const uint32_t file = GetFileFirmwareVersion();
    VersionText line1;
    VersionText line2;
    if (forced) {
        FormatVersion(line1, kUpToDateLine1, device);
        Events().DisplayFileParseResult(line1, moduleCount == 0 ? "" : kForcedLine2, "");
        return moduleCount != 0;
    }
    if (device != kNoValue && file != kNoValue &&
        (file & kShownVersionMask) < (device & kShownVersionMask)) {
        FormatVersion(line1, kOlderLine1, device);
        FormatVersion(line2, kOlderLine2, file);
        Events().DisplayFileParseResult(line1, line2, kOlderLine3);
        return true;
    }
    if (file == kNoValue) {
        Show(kReadyNoVersion);
        return true;
    }
    FormatVersion(line1, kReadyLine1, file);
    Events().DisplayFileParseResult(line1, kReadyLine2, "");
    return true;
}

// A refusal's lines, shown on the package page.
const Lines* Refuse(const Lines& lines) {
    Show(lines);
    return &lines;
}

// Reads the container and unwraps its header. The lines of a refusal, or none when the
// header was read. A negative header length and no memory for the header show nothing;
// the second pass still needs lines for them: a file that no package can be, and the
// broken lines of a package that cannot be held in memory.
const Lines* ReadHeader(ProtocolStateData& s, FILE* file, HeaderBuffers& buffers, int32_t& length) {
    int32_t headerLength = 0;
    if (!ReadPackageMagic(file) || !ReadHeaderLength(file, headerLength)) {
        return Refuse(kNotPackage);
    }
    // Signed 32-bit sum, wrapping as the stored length does.
    s.dataOffset = static_cast<int32_t>(static_cast<uint32_t>(kContainerPrefix) +
                                        static_cast<uint32_t>(headerLength));
    if (headerLength < 0) {
        return &kNotPackage;
    }
    if (!FileHolds(file, headerLength)) {
        return Refuse(kNotPackage);
    }
    if (!TakeHeaderBuffers(buffers, headerLength)) {
        return &kBroken;
    }
    if (!ReadWrappedHeader(file, buffers.wrapped.get(), headerLength)) {
        return Refuse(kNotPackage);
    }
    length = UnwrapHeader(buffers.wrapped.get(), buffers.header.get(), headerLength);
    buffers.wrapped.reset();
    return nullptr;
}

// From the container to the parsed, CRC-checked package and its update list; the lines
// of a refusal, or none when the package passed.
const Lines* ParseAndVerify(ProtocolStateData& s, FILE* file, bool& forced) {
    HeaderBuffers buffers;
    int32_t length = 0;
    if (const Lines* refusal = ReadHeader(s, file, buffers, length)) {
        return refusal;
    }
    if (ParseFileHeader(buffers.header.get(), length, false, true) != 0) {
        return Refuse(kNotPackage);
    }
    if (CheckModuleCRC(file)) {
        return Refuse(kBroken);
    }
    s.moduleIndex = 0;
    s.moduleCount = GetUpdateCount();
    forced = s.moduleCount == 0;
    if (forced) {
        ParseFileHeader(buffers.header.get(), length, true, false);
        s.moduleCount = GetUpdateCount();
    }
    if (!ScriptsFit(s.moduleCount)) {
        return Refuse(kNotPackage);
    }
    return nullptr;
}

CheckResult Refused(const Lines& lines) {
    return {CheckOutcome::Refused, lines.str1, lines.str2};
}

}  // namespace

CheckResult CheckPackage(const char* path) {
    ProtocolStateData& s = ProtocolState();
    const PackageFile file = path != nullptr ? OpenPackage(path) : PackageFile{};
    if (!file) {
        Show(kCannotOpen);
        return Refused(kCannotOpen);
    }
    Show(kChecking);
    s.filePath.reset();
    Events().ReadyDownload(false);
    if (s.readingEnv || s.readingVersion) {
        Show(kNotAnswering);
        return Refused(kNotAnswering);
    }
    bool forced = false;
    if (const Lines* refusal = ParseAndVerify(s, file.get(), forced)) {
        return Refused(*refusal);
    }
    s.commandIndex = 0;
    s.commandCount = BuildFillBufferCommand(false, GetUpdateModule(s.moduleIndex));
    if (!ShowResult(forced, s.moduleCount)) {
        return {CheckOutcome::NothingToWrite};
    }
    s.filePath = CopyPath(path);
    if (!s.filePath) {
        return Refused(kBroken);  // no memory to keep the package
    }
    Events().ReadyDownload(true);
    return {CheckOutcome::Accepted};
}

void CheckUpdateFile(const char* path) {
    // The update in progress uses the lists and records a check would rebuild.
    if (ProtocolState().updateRunning) {
        return;
    }
    CheckPackage(path);
}
