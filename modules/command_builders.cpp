// Console command lines for every phase, formatted straight into the command list.
#include "command_builders.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "module_records.h"

// The order is relied on: the header lines below use fixed indices, and the environment parser
// numbers its keys in the same order, with the module keys following these four.
const char* const EnvKeyTable[4] = {"header_ver", "vendor", "product", "model"};
// Indexed by ModuleKey, so the two must change together.
const char* const ModuleKeyTable[5] = {"file_ver", "file_date", "file_size", "file_crc",
                                       "file_group"};
const char* const LoaderCommandTable[2] = {"pbloader start", "pbloader exit"};
// Indexed by module id, one size for each of the six.
const uint32_t FillSizeTable[6] = {0x00020000, 0x00060000, 0x00300000,
                                   0x04000000, 0x00900000, 0x00010000};

namespace {

enum ModuleKey { kFileVer, kFileDate, kFileSize, kFileCrc, kFileGroup };

// The seven are the six lines from QueueModuleEnvLines, five setenv and one saveenv, and the fill
// command for the next module.
constexpr int32_t kMaxScriptLines = kCommandSlots - 7;  // room for env lines and next fill
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLineFeed = 0x0A;

// The free slot at the end of the list, or null when the list is full.
char* NextSlot() {
    // The count is left alone here; the caller raises it once the slot is written, so asking twice
    // without that gives the same slot.
    CommandList& list = TheCommandList();
    if (list.count < 0 || list.count >= kCommandSlots) {
        return nullptr;
    }
    return list.lines[list.count];
}

int32_t LineCount() {
    return TheCommandList().count;
}

// Formats one line into the next slot; a line that would not fit is cut at
// the slot's last character, and a full list takes nothing.
__attribute__((format(printf, 1, 2))) void QueueLine(const char* format, ...) {
    char* slot = NextSlot();
    if (slot == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(slot, kCommandSlotSize, format, args);
    va_end(args);
    ++TheCommandList().count;
}

void QueueBytes(const uint8_t* bytes, uint32_t n) {
    char* slot = NextSlot();
    if (slot == nullptr) {
        return;
    }
    // Script bytes have no terminating zero, so the length must be bounded here. kMaxCommandLength
    // has to stay below the slot size to leave room for the zero written after the copy.
    const uint32_t kept = std::min<uint32_t>(n, kMaxCommandLength);
    std::memcpy(slot, bytes, kept);
    slot[kept] = '\0';
    ++TheCommandList().count;
}

// With append the earlier lines stay, so several builders can fill one list; the count they return
// then covers those lines too.
void StartList(bool append) {
    if (!append) {
        ClearCommandList();
    }
}

// Walks a script into its lines: a carriage return closes a line, a line feed
// moves the line's start on by one, a zero byte ends the walk, and text after
// the last carriage return is no line. visit(bytes, n) returns false to stop.
template <typename Visit>
void WalkScriptLines(const ModuleEntry& entry, Visit&& visit) {
    const uint8_t* text = entry.script.get();
    if (text == nullptr) {
        return;
    }
    // In "ab\r\ncd\r\n" the return at 2 gives "ab" and start 3, the feed moves start to 4, and the
    // return at 6 gives "cd". Start never passes the byte being read, so i - start can't wrap. Two
    // returns in a row give a line of length 0, which counts as a line.
    uint32_t start = 0;
    for (uint32_t i = 0; i < entry.scriptLength; ++i) {
        const uint8_t byte = text[i];
        if (byte == 0) {
            return;
        }
        if (byte == kCarriageReturn) {
            if (!visit(text + start, i - start)) {
                return;
            }
            start = i + 1;
        } else if (byte == kLineFeed) {
            ++start;
        }
    }
}

bool InUpdateList(uint32_t id) {
    const UpdateList& list = TheUpdateList();
    // The clamp keeps the loop inside the ids array whatever the count says.
    const int32_t count = std::clamp<int32_t>(list.count, 0, kModuleCount);
    for (int32_t i = 0; i < count; ++i) {
        if (list.ids[i] == id) {
            return true;
        }
    }
    return false;
}

void QueueModuleEnvLines(const ModuleEntry& entry) {
    const int id = entry.id;
    const uint32_t v = entry.version;
    QueueLine("setenv %s%d %d.%d.%d.%d", ModuleKeyTable[kFileVer], id, int((v >> 24) & 0xFF),
              int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF));
    // The width pads with spaces, not zeros: 20240101 becomes nine spaces and 134D6E5. The
    // parser's number reader skips leading white space.
    QueueLine("setenv %s%d %16" PRIX64, ModuleKeyTable[kFileDate], id, entry.date);
    QueueLine("setenv %s%d %08" PRIX32, ModuleKeyTable[kFileSize], id, entry.size);
    QueueLine("setenv %s%d %08" PRIX32, ModuleKeyTable[kFileCrc], id, entry.crc);
    QueueLine("setenv %s%d %08" PRIX32, ModuleKeyTable[kFileGroup], id, uint32_t{entry.group});
    QueueLine("saveenv");
}

void QueueHeaderEnvLines() {
    const ModuleRecord& camera = DeviceModules();
    const ModuleRecord& package = FileModules();
    bool queued = false;
    // The header version is written when the camera has none or a different one. The three numbers
    // below are written only when the camera has none, so a value already there is never replaced.
    if (camera.headerVersion == kNoHeaderVersion || camera.headerVersion != package.headerVersion) {
        QueueLine("setenv %s %d", EnvKeyTable[0], int{package.headerVersion});
        queued = true;
    }
    const struct {
        const char* key;
        uint16_t cameraValue;
        uint16_t packageValue;
    } numbers[] = {{EnvKeyTable[1], camera.vendor, package.vendor},
                   {EnvKeyTable[2], camera.product, package.product},
                   {EnvKeyTable[3], camera.model, package.model}};
    for (const auto& number : numbers) {
        if (number.cameraValue == kNoNumber) {
            QueueLine("setenv %s %d", number.key, int{number.packageValue});
            queued = true;
        }
    }
    // With nothing changed there is nothing to save, and the list may gain no line at all.
    if (queued) {
        QueueLine("saveenv");
    }
}

}  // namespace

// Four header keys and five keys for each of six slots make 34 lines.
int32_t BuildReadEnvCommands() {
    ClearCommandList();
    for (const char* key : EnvKeyTable) {
        QueueLine("printenv %s", key);
    }
    for (int slot = 0; slot < kModuleCount; ++slot) {
        for (const char* key : ModuleKeyTable) {
            QueueLine("printenv %s%d", key, slot);
        }
    }
    return LineCount();
}

// An index past the last module asks for the header lines instead. A module that isn't in the
// update list adds nothing, so its values in the camera's environment are not touched.
int32_t BuildWriteEnvCommands(bool append, uint32_t index) {
    StartList(append);
    if (index >= static_cast<uint32_t>(kModuleCount)) {
        QueueHeaderEnvLines();
        return LineCount();
    }
    if (!InUpdateList(index)) {
        return LineCount();
    }
    const ModuleEntry* entry = FindFileModule(static_cast<uint8_t>(index));
    if (entry != nullptr) {
        QueueModuleEnvLines(*entry);
    }
    return LineCount();
}

// For id 2 the line is "mw.b 0x81000000 0xFF 0x00300000"; an id beyond the table adds no line.
int32_t BuildFillBufferCommand(bool append, uint8_t id) {
    StartList(append);
    if (id < kModuleCount) {
        QueueLine("mw.b 0x81000000 0xFF 0x%08" PRIX32, FillSizeTable[id]);
    }
    return LineCount();
}

int32_t BuildScriptCommands(uint8_t id) {
    const ModuleEntry* entry = FindFileModule(id);
    // This returns before the list is cleared, so the earlier lines are still there; 0 is what
    // tells the caller that there is no script to send.
    if (entry == nullptr) {
        return 0;
    }
    ClearCommandList();
    WalkScriptLines(*entry, [](const uint8_t* line, uint32_t n) {
        QueueBytes(line, n);
        // Stops the walk once the last slot is taken.
        return LineCount() < kCommandSlots;
    });
    return LineCount();
}

// Measures the script with the same walk that BuildScriptCommands uses, but leaves the command
// list alone. A missing module or an empty script fits.
bool ScriptFits(uint8_t id, bool lastModule, uint32_t maxLineLength) {
    const ModuleEntry* entry = FindFileModule(id);
    if (entry == nullptr) {
        return true;
    }
    // No fill command follows the last module, which frees one more slot for its script.
    const int32_t maxLines = lastModule ? kMaxScriptLines + 1 : kMaxScriptLines;
    // The limit is also held to kMaxCommandLength, since QueueBytes would cut a longer line.
    const uint32_t maxLength = std::min<uint32_t>(maxLineLength, kMaxCommandLength);
    int32_t lines = 0;
    bool fits = true;
    WalkScriptLines(*entry, [&](const uint8_t*, uint32_t n) {
        ++lines;
        fits = lines <= maxLines && n <= maxLength;
        return fits;
    });
    return fits;
}

int32_t BuildFinishCommands(bool append) {
    StartList(append);
    // A loader that must be reset gets that one line in place of the start and exit pair.
    if (IsLoaderResetNeeded()) {
        QueueLine("reset");
    } else {
        for (const char* line : LoaderCommandTable) {
            QueueLine("%s", line);
        }
    }
    return LineCount();
}

int32_t BuildFpgaVersionCommand(bool append) {
    StartList(append);
    // The version parser reads four digits at a fixed position in the console buffer, so text from
    // earlier commands must be gone before the reply is collected.
    ClearConsoleBuffer();
    QueueLine("fpgaupgrade Version");
    return LineCount();
}

int32_t BuildAnswers(const char* line) {
    ClearAnswerList();
    // Only the first ten characters count, so "nand scrub 0x0 0x100" gets its two answers, y and
    // then a carriage return. For other lines the answer list is left cleared.
    if (line == nullptr || std::strncmp(line, "nand scrub", 10) != 0) {
        return 0;
    }
    AnswerList& answers = TheAnswerList();
    answers.answers[0][0] = 'y';
    answers.answers[1][0] = '\r';
    answers.count = 2;
    return answers.count;
}

bool IsLoaderExitCommand(const char* line) {
    // A prefix match: text after these 13 characters doesn't matter, and null counts as no match.
    return line != nullptr && std::strncmp(line, "pbloader exit", 13) == 0;
}

bool IsResetCommand(const char* line) {
    return line != nullptr && std::strncmp(line, "reset", 5) == 0;
}
