/*
 * Stores a camera record as text, one "tag value" line per item, and reads it back; a plainer pair
 * of functions does the same for a bare environment. Writing builds the whole text in memory and
 * hands it to WriteWhole. Reading splits each line at its first space and lets ParseItem pick the
 * field by tag. The tags and number bases in WriteCameraRecord and ParseItem must agree, because
 * an unknown tag or a malformed value rejects the whole record.
 */
#include "camera_record.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Line ends and backslashes are escaped so that every item stays on its own line.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Without this case, text that already holds a backslash followed by an n would come back
        // as a line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to combine with and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Stepping past the escaped character keeps it from starting another escape: two
        // backslashes and an n give one backslash and an n, not a line feed.
        char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// Writes to a temporary file and renames it, so a reader never sees half a record.
bool WriteWhole(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
        // Pushes buffered text out now, so that a write error shows in the check below and the old
        // file is not replaced.
        out.flush();
        if (!out)
            return false;
    }
    // The inner scope has closed the stream by this point, so the complete text is under the
    // temporary name before it takes over the real one.
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

void PutEnv(std::ostringstream& out, const char* tag,
            const std::map<std::string, std::string>& env) {
    for (const auto& [key, value] : env)
        out << tag << ' ' << Escape(key) << '=' << Escape(value) << '\n';
}

bool SplitEnv(const std::string& item, std::map<std::string, std::string>& env) {
    // The first '=' ends the key, so "a=b=c" gives key "a" and value "b=c". Escape leaves '='
    // alone, so a key must not contain one.
    size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    env[Unescape(item.substr(0, eq))] = Unescape(item.substr(eq + 1));
    return true;
}

bool ParseBlock(const std::string& item, CameraRecord::Block& block) {
    unsigned long announced = 0, received = 0, crc = 0;
    int closed = 0, id = -1;
    // All five fields must convert. The checksum is read as hexadecimal, as WriteCameraRecord
    // prints it: "3000 1024 0 ff 2" means 3000 announced, 1024 received, not closed, checksum 255,
    // module 2.
    if (std::sscanf(item.c_str(), "%lu %lu %d %lx %d", &announced, &received, &closed, &crc, &id) !=
        5) {
        return false;
    }
    block.announced = static_cast<uint32_t>(announced);
    block.received = static_cast<uint32_t>(received);
    block.closed = closed != 0;
    block.crc = static_cast<uint32_t>(crc);
    block.moduleId = id;
    return true;
}

// Returns false for an unknown tag or a malformed block or environment item; the number
// conversions throw instead, which ReadCameraRecord catches. A repeated tag adds to the list, set
// and map fields but overwrites a single value.
bool ParseItem(const std::string& tag, const std::string& item, CameraRecord& r) {
    if (tag == "creates") {
        r.creates = std::stoi(item);
    } else if (tag == "restarts") {
        r.restarts = std::stoi(item);
    } else if (tag == "destroyed-mid-transfer") {
        r.destroyedMidTransfer = item == "1";
    } else if (tag == "command") {
        r.commands.push_back(Unescape(item));
    } else if (tag == "answers") {
        r.answers = Unescape(item);
    } else if (tag == "block") {
        CameraRecord::Block block;
        if (!ParseBlock(item, block))
            return false;
        r.blocks.push_back(block);
    } else if (tag == "saved") {
        return SplitEnv(item, r.savedEnv);
    } else if (tag == "live") {
        return SplitEnv(item, r.liveEnv);
    } else if (tag == "loader-started") {
        r.loaderStarted = item == "1";
    } else if (tag == "loader-exited") {
        r.loaderExited = item == "1";
    } else if (tag == "scrubs") {
        r.scrubs = std::stoi(item);
    } else if (tag == "header-size") {
        r.headerSizes.insert(static_cast<uint32_t>(std::stoul(item)));
    } else if (tag == "data-reports") {
        r.dataReports = static_cast<uint32_t>(std::stoul(item));
    } else if (tag == "max-data-report") {
        r.maxDataReport = static_cast<uint32_t>(std::stoul(item));
    } else if (tag == "memory-size") {
        r.memorySize = static_cast<uint32_t>(std::stoul(item));
    } else if (tag == "memory-crc") {
        r.memoryCrc = static_cast<uint32_t>(std::stoul(item, nullptr, 16));
    } else if (tag == "violation") {
        r.violations.push_back(Unescape(item));
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool WriteCameraRecord(const std::string& path, const CameraRecord& r) {
    std::ostringstream out;
    out << "creates " << r.creates << '\n'
        << "restarts " << r.restarts << '\n'
        << "destroyed-mid-transfer " << (r.destroyedMidTransfer ? 1 : 0) << '\n';
    for (const std::string& line : r.commands)
        out << "command " << Escape(line) << '\n';
    out << "answers " << Escape(r.answers) << '\n';
    for (const CameraRecord::Block& b : r.blocks) {
        // The switch to hexadecimal stays in force on the stream, so it is undone before the
        // module id; otherwise id 10 would be written as "a" and fail to parse.
        out << "block " << b.announced << ' ' << b.received << ' ' << (b.closed ? 1 : 0) << ' '
            << std::hex << b.crc << std::dec << ' ' << b.moduleId << '\n';
    }
    PutEnv(out, "saved", r.savedEnv);
    PutEnv(out, "live", r.liveEnv);
    out << "loader-started " << (r.loaderStarted ? 1 : 0) << '\n'
        << "loader-exited " << (r.loaderExited ? 1 : 0) << '\n'
        << "scrubs " << r.scrubs << '\n';
    for (uint32_t size : r.headerSizes)
        out << "header-size " << size << '\n';
    out << "data-reports " << r.dataReports << '\n'
        << "max-data-report " << r.maxDataReport << '\n';
    out << "memory-size " << r.memorySize << '\n'
        << "memory-crc " << std::hex << r.memoryCrc << std::dec << '\n';
    for (const std::string& v : r.violations)
        out << "violation " << Escape(v) << '\n';
    return WriteWhole(path, out.str());
}

std::optional<CameraRecord> ReadCameraRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    CameraRecord record;
    std::string line;
    while (std::getline(in, line)) {
        // With no space in the line, the whole line becomes the tag and the item is empty. An
        // empty line gives an empty tag, which ParseItem refuses.
        size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        std::string item = space == std::string::npos ? "" : line.substr(space + 1);
        try {
            if (!ParseItem(tag, item, record))
                return std::nullopt;
        } catch (const std::exception&) {  // a number that does not parse
            return std::nullopt;
        }
    }
    // Tags that did not occur leave their fields at the defaults, so an empty file yields a
    // default record rather than a failure.
    return record;
}

bool WriteEnvFile(const std::string& path, const std::map<std::string, std::string>& env) {
    std::ostringstream out;
    // Nothing is escaped here, unlike in the record, so backslashes stay literal. Keys must hold
    // no '=' and neither keys nor values a line feed, or ReadEnvFile splits them differently.
    for (const auto& [key, value] : env)
        out << key << '=' << value << '\n';
    return WriteWhole(path, out.str());
}

std::optional<std::map<std::string, std::string>> ReadEnvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> env;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are skipped, but any other line without '=' makes the whole read fail.
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        // If a key occurs twice, the later line wins.
        env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}
