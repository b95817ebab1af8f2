// The simulated camera's brain: handshake, console and memory.
#include "sim_camera_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "crc32.h"
#include "header_unwrap.h"

using namespace sim_wire;

namespace {

constexpr uint32_t kMinInputReportSize = 6;  // a ready reply
constexpr uint32_t kHeaderBytes = 6;

// The bytes 00 00 01 2C give 300. Widening to uint32_t first keeps a high first byte from being
// shifted into the sign bit of an int.
uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Runs of blanks and tabs count as one separator, so no word is ever empty: "setenv  a b " gives
// three words. Quotes have no special meaning.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A hexadecimal number, optionally 0x-prefixed, filling the whole word.
std::optional<uint32_t> ParseHex(const std::string& word) {
    if (word.empty())
        return std::nullopt;
    char* end = nullptr;
    // Base 16 accepts the 0x prefix by itself. The checks below refuse a word without digits, one
    // with trailing characters such as "1g", and a value over 32 bits; "10" gives 16.
    unsigned long long v = std::strtoull(word.c_str(), &end, 16);
    if (end == word.c_str() || *end != '\0' || v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Little-endian fields of the unwrapped header, with bounds.
class HeaderReader {
  public:
    HeaderReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    // Compares with the bytes left instead of adding to pos_, so a huge n cannot wrap around. Le
    // and Skip check nothing themselves: call Has first for the bytes they will take.
    bool Has(uint64_t n) const { return pos_ <= length_ && n <= length_ - pos_; }
    // Lowest byte first: 34 12 gives 0x1234. Moves on past the bytes it reads.
    uint64_t Le(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint64_t{data_[pos_ + i]} << (8 * i);
        pos_ += bytes;
        return v;
    }
    void Skip(uint64_t n) { pos_ += n; }

  private:
    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
};

// One descriptor: id [group] version date size scriptLength script crc.
bool ReadDescriptor(HeaderReader& r, bool variant, SimPackageModule& out) {
    // The bytes besides the script: id 1, group 1 for a variant, version 4, date 8, size 4, script
    // length 4 and crc 4, which makes 26 or 25. The crc follows the script, so the first check
    // leaves its 4 bytes out.
    const uint64_t fixed = variant ? 26 : 25;
    if (!r.Has(fixed - 4))
        return false;
    out.id = static_cast<uint8_t>(r.Le(1));
    out.variant = variant;
    out.group = variant ? static_cast<uint8_t>(r.Le(1)) : 0;
    r.Skip(4 + 8);  // version, date
    out.size = static_cast<uint32_t>(r.Le(4));
    const uint64_t scriptLength = r.Le(4);
    // The length is held in 64 bits, so adding 4 cannot wrap even for the largest 32-bit script
    // length.
    if (!r.Has(scriptLength + 4))
        return false;
    r.Skip(scriptLength);
    out.crc = static_cast<uint32_t>(r.Le(4));
    return true;
}

// Reads the plain modules, skips the note and, from header version 2 on, reads the variants. A
// header that ends early gives the modules read completely up to that point, not an error.
std::vector<SimPackageModule> ReadDescriptors(const uint8_t* header, size_t length) {
    std::vector<SimPackageModule> modules;
    HeaderReader r(header, length);
    // Version 1, skipped fields 14 and module count 1 make the 16 bytes read before the first
    // descriptor.
    if (!r.Has(16))
        return modules;
    const uint8_t headerVersion = static_cast<uint8_t>(r.Le(1));
    r.Skip(14);  // vendor, product, model, reserved
    const int count = static_cast<int>(r.Le(1));
    for (int i = 0; i < count; ++i) {
        SimPackageModule m;
        if (!ReadDescriptor(r, false, m))
            return modules;
        modules.push_back(std::move(m));
    }
    if (!r.Has(4))
        return modules;
    // Taken as signed: a negative length counts as no note, and reading goes on directly behind
    // the length field.
    const int32_t noteLength = static_cast<int32_t>(static_cast<uint32_t>(r.Le(4)));
    if (noteLength > 0) {
        if (!r.Has(static_cast<uint64_t>(noteLength)))
            return modules;
        r.Skip(static_cast<uint64_t>(noteLength));
    }
    // The 5 bytes are appVersion and the one-byte variant count.
    if (headerVersion < 2 || !r.Has(5))
        return modules;
    r.Skip(4);  // appVersion
    const int variants = static_cast<int>(r.Le(1));
    for (int i = 0; i < variants; ++i) {
        SimPackageModule m;
        if (!ReadDescriptor(r, true, m))
            return modules;
        modules.push_back(std::move(m));
    }
    return modules;
}

}  // namespace

SimCameraCore::SimCameraCore(SimCameraConfig config, Sink sink)
    : config_(std::move(config)), sink_(std::move(sink)), rng_(config_.seed) {
    // A smaller report could not hold a ready reply with its length, because Emit cuts what does
    // not fit.
    config_.inputReportSize = std::max(config_.inputReportSize, kMinInputReportSize);
    // Both copies start equal. setenv changes live_ alone, saveenv copies live_ to saved_, and a
    // reset copies saved_ back.
    live_ = config_.environment;
    saved_ = config_.environment;
    // The result is not checked: after a failed load package_ is empty, and the camera runs on
    // without modules to match.
    if (!config_.packagePath.empty())
        LoadPackage(config_.packagePath);
}

// --- Package ------------------------------------------------------------------------

bool SimCameraCore::LoadPackage(const std::string& path) {
    // Cleared before any check, so a failed load never leaves the modules of an earlier package
    // behind.
    package_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // The 7 signature bytes and the 4-byte little-endian header length.
    constexpr size_t kPrefix = 11;
    if (file.size() < kPrefix || std::memcmp(file.data(), "VTC CAM", 7) != 0)
        return false;
    const int32_t headerLength =
        static_cast<int32_t>(uint32_t{file[7]} | (uint32_t{file[8]} << 8) |
                             (uint32_t{file[9]} << 16) | (uint32_t{file[10]} << 24));
    // The size check above guarantees at least kPrefix bytes, so the subtraction cannot wrap.
    if (headerLength < 0 || static_cast<uint64_t>(headerLength) > file.size() - kPrefix)
        return false;
    std::vector<uint8_t> header(static_cast<size_t>(headerLength));
    const int32_t unwrapped = UnwrapHeader(file.data() + kPrefix, header.data(), headerLength);
    if (unwrapped < 0)
        return false;
    package_ = ReadDescriptors(header.data(), static_cast<size_t>(unwrapped));

    // The modules' data follows the header without gaps, in descriptor order. With a header of 300
    // bytes the first module starts at 311; if it has 1000 bytes, the second starts at 1311.
    uint64_t at = kPrefix + static_cast<uint64_t>(headerLength);
    for (SimPackageModule& m : package_) {
        m.fileOffset = at;
        // Both ends are clamped to the file. A module cut off by the file's end keeps fewer bytes
        // than its size says, and MatchBlock passes over it.
        const uint64_t begin = std::min<uint64_t>(at, file.size());
        const uint64_t end = std::min<uint64_t>(at + m.size, file.size());
        m.data.assign(file.begin() + static_cast<ptrdiff_t>(begin),
                      file.begin() + static_cast<ptrdiff_t>(end));
        at += m.size;
    }
    // packageModule is an index into package_, so blocks received earlier must be matched again
    // with the new list.
    for (DataBlock& block : blocks_)
        MatchBlock(block);
    return true;
}

// Finds the package module whose bytes equal the block's. An incomplete block matches nothing, and
// of several equal modules the first one wins.
void SimCameraCore::MatchBlock(DataBlock& block) const {
    block.packageModule.reset();
    if (block.bytes.size() != block.announced)
        return;
    for (size_t i = 0; i < package_.size(); ++i) {
        const SimPackageModule& m = package_[i];
        if (m.data.size() == m.size && m.data == block.bytes) {
            block.packageModule = i;
            return;
        }
    }
}

// --- Host reports -------------------------------------------------------------------

void SimCameraCore::OnOutputReport(const uint8_t* data, uint32_t length) {
    // An index and not a reference: replies sent from inside Handle are appended to reports_ and
    // may move its elements. Recording the host's report first also places it ahead of its
    // replies.
    const size_t index = reports_.size();
    reports_.push_back({true, std::vector<uint8_t>(data, data + length), ReportKind::Ignored});
    if (vanished_)
        return;
    if (!restarted_) {
        // A handler changes this when it accepts the report, so a refused one stays recorded as
        // Ignored.
        hostKind_ = ReportKind::Ignored;
        Handle(data, length);
        reports_[index].kind = hostKind_;
        // A data report causes no reply, so it is still the last one recorded.
        if (hostKind_ == ReportKind::Data && !config_.recordDataReports &&
            index + 1 == reports_.size())
            reports_.pop_back();
    }
    // Counts host reports even after a restart. With a count of 2 the second report is still
    // handled and answered, and the camera is gone from the third on.
    if (vanishCountdown_ && --*vanishCountdown_ == 0) {
        vanishCountdown_.reset();
        vanished_ = true;
    }
}

// A command or answer goes Idle, AwaitConfirm, AwaitPayload and back to Idle, with one report for
// each step. A data block goes from AwaitConfirm to ReceivingData, stays there until all bytes are
// in, then passes AwaitDataClose to Idle.
void SimCameraCore::Handle(const uint8_t* data, uint32_t length) {
    switch (state_) {
        case State::Idle:
            return HandleIdle(data, length);
        case State::AwaitConfirm:
            return HandleAwaitConfirm(data, length);
        case State::AwaitPayload:
            return HandlePayload(data, length);
        case State::ReceivingData:
            return HandleData(data, length);
        case State::AwaitDataClose:
            return HandleDataClose(data, length);
    }
}

// None means the report does not look like a header; it is not noted here, since only the caller
// knows what was due. Request and Confirm promise at least 6 bytes, so callers may read the code
// and length without another check.
SimCameraCore::Header SimCameraCore::ClassifyHeader(const uint8_t* data, uint32_t length) {
    if (length < kHeaderBytes || (data[0] != kRequest && data[0] != kConfirm))
        return Header::None;
    if (length != config_.outputReportSize) {
        Violation("header of " + std::to_string(length) + " bytes, the report size is " +
                  std::to_string(config_.outputReportSize));
        return Header::Malformed;
    }
    if (std::any_of(data + kHeaderBytes, data + length, [](uint8_t b) { return b != 0; }))
        Violation("header bytes after the length are not zero");  // taken all the same
    return data[0] == kRequest ? Header::Request : Header::Confirm;
}

void SimCameraCore::HandleIdle(const uint8_t* data, uint32_t length) {
    switch (ClassifyHeader(data, length)) {
        case Header::Request:
            return TakeRequest(data[1], BigEndian32(data + 2));
        case Header::Confirm:
            return Violation("confirm header with no ready reply outstanding");
        case Header::Malformed:
            return;
        case Header::None:
            break;
    }
    Violation("report of " + std::to_string(length) + " bytes with no exchange open");
}

// An unknown code is refused without a reply and leaves the state alone. The other violations are
// only noted, and the request still gets its ready reply.
void SimCameraCore::TakeRequest(uint8_t code, uint32_t len) {
    if (code != kCommand && code != kAnswer && code != kData)
        return Violation("request header with unknown code " + Hex32(code));
    hostKind_ = ReportKind::Request;
    // The keys of one answer arrive in separate exchanges, so an answer request continues the
    // question while any other code gives it up.
    if (questionPending_ && code != kAnswer) {
        Violation("request for another operation while a question waits for its answers");
        AbandonQuestion();
    }
    if (code == kAnswer && !questionPending_)
        Violation("answer request with no question asked");
    if (code == kAnswer && len != 1)
        Violation("answer request of length " + std::to_string(len));
    if (code == kCommand && len > config_.outputReportSize)
        Violation("command line of " + std::to_string(len) + " characters exceeds one report");
    // The exchange moves on even when the ready reply is dropped by an armed fault; the camera
    // then waits for a confirm the host may never send.
    state_ = State::AwaitConfirm;
    code_ = code;
    length_ = len;
    Reply(ReplyKind::Ready, code, len);
}

// Shared by the two states that wait for a confirm header; due names the missing header in the
// violation text. On false the caller must return at once, because a new request may already have
// changed state_, code_ and length_.
bool SimCameraCore::TakeConfirm(const uint8_t* data, uint32_t length, std::string_view due) {
    switch (ClassifyHeader(data, length)) {
        case Header::Request:
            // The host has abandoned the exchange for a new one.
            Violation("request header while " + std::string(due) + " was due");
            state_ = State::Idle;
            TakeRequest(data[1], BigEndian32(data + 2));
            return false;
        case Header::Confirm:
            return true;
        case Header::Malformed:
            return false;
        case Header::None:
            Violation("report of " + std::to_string(length) + " bytes while " + std::string(due) +
                      " was due");
            return false;
    }
    return false;
}

void SimCameraCore::HandleAwaitConfirm(const uint8_t* data, uint32_t length) {
    if (!TakeConfirm(data, length, "a confirm header"))
        return;
    // The state stays as it is, so a correct confirm header can still follow.
    if (data[1] != code_ || BigEndian32(data + 2) != length_)
        return Violation("confirm header does not repeat the ready reply");
    hostKind_ = ReportKind::Confirm;
    if (code_ != kData) {
        state_ = State::AwaitPayload;
        return Reply(ReplyKind::Go, code_);
    }
    // Becomes blocks_.back(), the block that HandleData fills and HandleDataClose closes.
    blocks_.push_back({length_, {}, false, 0, std::nullopt});
    // An empty block has no data report to end it, so it goes straight to the closing header and
    // is matched here instead of in HandleData.
    state_ = length_ == 0 ? State::AwaitDataClose : State::ReceivingData;
    if (length_ == 0)
        MatchBlock(blocks_.back());
    Reply(ReplyKind::Go, kData);
    // Works once. The regular done reply still follows the closing header, so the host sees two
    // for this block.
    if (answerDataEarly_) {
        answerDataEarly_ = false;
        Reply(ReplyKind::Done, kData);
    }
}

void SimCameraCore::HandlePayload(const uint8_t* data, uint32_t length) {
    state_ = State::Idle;
    if (code_ == kCommand) {
        hostKind_ = ReportKind::CommandLine;
        // hidraw cannot send a report of no bytes: the empty line comes as one zero byte.
        if (length_ == 0 && length == 1 && data[0] == 0)
            length = 0;
        if (length != length_)
            Violation("command line of " + std::to_string(length) + " bytes, announced " +
                      std::to_string(length_));
        commandLines_.emplace_back(reinterpret_cast<const char*>(data), length);
        return RunCommand(commandLines_.back());
    }
    hostKind_ = ReportKind::Answer;
    if (length != 1)
        Violation("answer payload of " + std::to_string(length) + " bytes");
    if (length == 0)
        return;
    RunAnswer(static_cast<char>(data[0]));
}

void SimCameraCore::HandleData(const uint8_t* data, uint32_t length) {
    // Data may start with any byte, so ClassifyHeader cannot be used here; the length decides. A
    // data report is at least one byte shorter than a full report: with a report size of 1024,
    // 1023 bytes are data and 1024 are not.
    if (length == 0 || length + 1 > config_.outputReportSize) {
        if (length == config_.outputReportSize && data[0] == kConfirm)
            return Violation("closing header before all data of the block came");
        return Violation("data report of " + std::to_string(length) + " bytes");
    }
    hostKind_ = ReportKind::Data;
    DataBlock& block = blocks_.back();
    // Never 0 here, because a full block has already left this state.
    const size_t remaining = length_ - block.bytes.size();
    size_t take = length;
    // With 100 bytes announced and 90 received, a report of 20 adds 10 and the rest is dropped.
    if (take > remaining) {
        Violation("data report runs past the block's length");
        take = remaining;
    }
    const uint32_t offset = static_cast<uint32_t>(block.bytes.size());
    block.bytes.insert(block.bytes.end(), data, data + take);
    // Offsets start at 0 for each block, so a later block overwrites the earlier one in memory.
    // blocks_ keeps the bytes of both, including any that lie past the memory's end.
    WriteMemory(kMemoryBase + offset, data, take, 0, false);
    // The checksum and the match need the whole block, so both wait for its last byte.
    if (block.bytes.size() == length_) {
        block.crc = CalcCRC32(block.bytes.data(), static_cast<int32_t>(block.bytes.size()));
        MatchBlock(block);
        state_ = State::AwaitDataClose;
    }
}

void SimCameraCore::HandleDataClose(const uint8_t* data, uint32_t length) {
    if (!TakeConfirm(data, length, "the closing header 3E DA"))
        return;
    // A wrong header leaves the block open, so the host can still close it with the right one.
    if (data[1] != kData || BigEndian32(data + 2) != length_)
        return Violation("closing header does not repeat the block's request");
    hostKind_ = ReportKind::Confirm;
    blocks_.back().closed = true;
    state_ = State::Idle;
    Reply(ReplyKind::Done, kData);
}

// --- Console ------------------------------------------------------------------------

void SimCameraCore::RunCommand(const std::string& line) {
    PrintLine(line);  // the console's echo
    const std::vector<std::string> words = SplitWords(line);
    if (!words.empty()) {
        const std::string& name = words[0];
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if (name == "printenv") {
            CmdPrintenv(args);
        } else if (name == "setenv") {
            CmdSetenv(args);
        } else if (name == "saveenv") {
            PrintLine("Saving Environment...");
            saved_ = live_;
        } else if (name == "mw.b") {
            CmdMemoryWrite(args);
        } else if (name == "fpgaupgrade" && !config_.fpgaVersion.empty()) {
            // With no version configured the name does not match here and ends as an unknown
            // command.
            CmdFpgaUpgrade(args);
        } else if (name == "nand") {
            // The done reply still follows at once, while the question stays open for the answer
            // exchanges.
            CmdNand(args);
        } else if (name == "pbloader") {
            CmdPbloader(args);
        } else if (name == "reset") {
            return CmdReset();  // restarts without a done reply
        } else {
            PrintLine("Unknown command '" + name + "' - try 'help'");
        }
    }
    Reply(ReplyKind::Done, kCommand);
}

void SimCameraCore::CmdPrintenv(const std::vector<std::string>& args) {
    // Lists the live values, so changes not yet saved are shown.
    if (args.empty()) {
        for (const auto& [key, value] : live_)
            PrintLine(key + "=" + value);
        return;
    }
    for (const std::string& key : args) {
        auto it = live_.find(key);
        if (it == live_.end())
            PrintLine("## Error: \"" + key + "\" not defined");
        else
            PrintLine(key + "=" + it->second);
    }
}

void SimCameraCore::CmdSetenv(const std::vector<std::string>& args) {
    if (args.empty())
        return PrintLine("Usage: setenv name [value ...]");
    // A name without a value deletes the variable; deleting one that does not exist changes
    // nothing.
    if (args.size() == 1) {
        live_.erase(args[0]);
        return;
    }
    // The line was split at blanks, so the words are joined again with one space each: "setenv a b
    // c" stores "b c".
    std::string value = args[1];
    for (size_t i = 2; i < args.size(); ++i)
        value += " " + args[i];
    live_[args[0]] = value;
}

void SimCameraCore::CmdMemoryWrite(const std::vector<std::string>& args) {
    std::optional<uint32_t> address, value, count;
    if (args.size() == 3) {
        // All three are hexadecimal, with or without 0x: a count of 100 means 256 bytes.
        address = ParseHex(args[0]);
        value = ParseHex(args[1]);
        count = ParseHex(args[2]);
    }
    if (!address || !value || !count)
        return PrintLine("Usage: mw.b address value count");
    // Only the low 8 bits of the value are used, so 1FF writes FF. When a range starts inside
    // memory and runs past its end, the part that fits is written before the message appears.
    if (!WriteMemory(*address, nullptr, *count, static_cast<uint8_t>(*value), true))
        PrintLine("mw.b: " + Hex32(*count) + " bytes at " + Hex32(*address) +
                  " lie outside memory");
}

void SimCameraCore::CmdFpgaUpgrade(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "Version")
        return PrintLine(config_.fpgaVersion);
    PrintLine("Usage: fpgaupgrade Version");
}

void SimCameraCore::CmdNand(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "scrub")
        return PrintLine("nand: unknown subcommand '" + (args.empty() ? "" : args[0]) + "'");
    PrintLine("NAND scrub: whole chip");
    // Print and not PrintLine, so the prompt has no line end and the echoed keys follow on the
    // same line.
    Print("Scrub the whole NAND flash? <y/N> ");
    questionPending_ = true;
    answerText_.clear();
}

// Each key has its own ready and go reply, but done comes only after the carriage return. For "y"
// and then CR, the first payload gets no done reply and the second gets the only one.
void SimCameraCore::RunAnswer(char c) {
    if (!questionPending_)
        return Reply(ReplyKind::Done, kAnswer);
    if (c != '\r') {
        answerText_ += c;
        return;  // more keys to come
    }
    FinishQuestion();
}

void SimCameraCore::FinishQuestion() {
    questionPending_ = false;
    PrintLine(answerText_);  // the keys' echo, the CR as a line end
    // Exactly one lower-case y agrees; "Y", "yes" and an empty answer abort.
    if (answerText_ == "y") {
        ++scrubs_;
        PrintLine("Scrubbing NAND... OK");
    } else {
        PrintLine("scrub aborted");
    }
    answerText_.clear();
    Reply(ReplyKind::Done, kAnswer);
}

// Sends no done reply: the host has already opened another exchange, and this text comes before
// that one's ready reply.
void SimCameraCore::AbandonQuestion() {
    questionPending_ = false;
    answerText_.clear();
    PrintLine("scrub aborted");
}

void SimCameraCore::CmdPbloader(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "start") {
        loaderStarted_ = true;
    } else if (args.size() == 1 && args[0] == "exit") {
        loaderExited_ = true;
    } else {
        PrintLine("Usage: pbloader start|exit");
    }
}

// Changes made by setenv and not saved are lost, and so is the memory. The recording, the received
// blocks and the loader marks stay for the test to check.
void SimCameraCore::CmdReset() {
    PrintLine("resetting ...");
    live_ = saved_;
    memory_.clear();
    memory_.shrink_to_fit();
    state_ = State::Idle;
    questionPending_ = false;
    answerText_.clear();
    // From here on OnOutputReport records host reports without handling them, until ClearRestart.
    restarted_ = true;
    ++restartCount_;
}

void SimCameraCore::ClearRestart() {
    restarted_ = false;
}

// Copies data, or writes fill when useFill is set and ignores data. A range that runs past the end
// is shortened and the part that fits is written; the result tells whether all of it fitted. An
// address below the base writes nothing.
bool SimCameraCore::WriteMemory(uint32_t address, const uint8_t* data, size_t length, uint8_t fill,
                                bool useFill) {
    if (address < kMemoryBase)
        return false;
    // In 64 bits, so adding a 32-bit length cannot wrap around and seem to fit.
    const uint64_t offset = address - kMemoryBase;
    const bool fits = offset + length <= config_.memoryCap;
    if (!fits) {
        // With a cap of 100, an offset of 90 and a length of 20, 10 bytes remain.
        length = offset < config_.memoryCap ? config_.memoryCap - offset : 0;
        // A fill comes from the console command, which prints its own message instead.
        if (!useFill)
            Violation("data block reaches past the camera's memory");
    }
    // Memory grows only as far as something is written, and a gap below the new bytes reads as
    // zero.
    const size_t end = static_cast<size_t>(offset) + length;
    if (length > 0 && memory_.size() < end)
        memory_.resize(end, 0);
    if (useFill)
        std::fill_n(memory_.begin() + static_cast<ptrdiff_t>(offset), length, fill);
    else if (length > 0)
        std::copy_n(data, length, memory_.begin() + static_cast<ptrdiff_t>(offset));
    return fits;
}

// --- Camera reports -----------------------------------------------------------------

void SimCameraCore::Reply(ReplyKind kind, uint8_t code, std::optional<uint32_t> len) {
    // Every matching noise or random fault fires before this one reply, and also when the reply
    // itself is then dropped.
    while (std::optional<Arm> arm = TakeArm(kind, code, true)) {
        for (int i = 0; i < arm->count; ++i) {
            if (arm->what == Mischief::Noise)
                EmitConsoleNoise(1);
            else
                EmitRandomReports(1);
        }
    }
    std::optional<Arm> arm = TakeArm(kind, code, false);
    // A dropped reply does not reach Emit, so the recording does not show it either. State changes
    // made by the caller remain.
    if (arm && arm->what == Mischief::Drop)
        return;
    // Indexed by ReplyKind, like kKind below, so both tables must keep the order of that
    // enumeration.
    static constexpr uint8_t kReplyByte[] = {kReady, kGo, kDone};
    uint8_t bytes[kHeaderBytes] = {kReplyByte[static_cast<int>(kind)], code, 0, 0, 0, 0};
    // Two bytes for go and done, six when a length is given. Emit fills the rest of the report
    // with zeros.
    size_t n = 2;
    if (len) {
        PutBigEndian32(bytes + 2, *len);
        n = kHeaderBytes;
    }
    static constexpr ReportKind kKind[] = {ReportKind::Ready, ReportKind::Go, ReportKind::Done};
    const int times = arm && arm->what == Mischief::Repeat ? 2 : 1;
    for (int i = 0; i < times; ++i)
        Emit(bytes, n, kKind[static_cast<int>(kind)]);
}

// Takes the oldest fault that fits and removes it, so each one works once. A fault without a code
// fits any code, and before selects between those that precede a reply and those that change it.
std::optional<SimCameraCore::Arm> SimCameraCore::TakeArm(ReplyKind kind, uint8_t code,
                                                         bool before) {
    for (auto it = arms_.begin(); it != arms_.end(); ++it) {
        const bool isBefore = it->what == Mischief::Noise || it->what == Mischief::Random;
        if (isBefore == before && it->kind == kind && (!it->code || *it->code == code)) {
            // Copied first, because erase ends the life of the element.
            Arm arm = *it;
            arms_.erase(it);
            return arm;
        }
    }
    return std::nullopt;
}

void SimCameraCore::Print(std::string_view text) {
    const size_t chunk = config_.inputReportSize;
    // With reports of 64 bytes, 150 characters go out as 64, 64 and 22. An empty text sends
    // nothing.
    for (size_t at = 0; at < text.size(); at += chunk) {
        const size_t n = std::min(chunk, text.size() - at);
        Emit(reinterpret_cast<const uint8_t*>(text.data() + at), n, ReportKind::Console);
    }
}

void SimCameraCore::Emit(const uint8_t* data, size_t length, ReportKind kind) {
    // The host always gets a full-size report, padded with zeros.
    Report report{false, std::vector<uint8_t>(config_.inputReportSize, 0), kind};
    std::copy_n(data, std::min<size_t>(length, config_.inputReportSize), report.bytes.begin());
    reports_.push_back(std::move(report));
    const std::vector<uint8_t>& bytes = reports_.back().bytes;
    // Recorded before it is sent. The pointer leads into the recording, so a sink that keeps the
    // bytes must copy them during the call.
    sink_(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void SimCameraCore::Violation(std::string what) {
    // Only noted for the test; each caller decides whether the report is still handled.
    violations_.push_back(std::move(what));
}

// --- Misbehaviour ---------------------------------------------------------------------

void SimCameraCore::DropNextReply(ReplyKind kind, std::optional<uint8_t> code) {
    // Faults add up: arming this twice drops the next two matching replies.
    arms_.push_back({Mischief::Drop, kind, code, 1});
}

void SimCameraCore::RepeatNextReply(ReplyKind kind, std::optional<uint8_t> code) {
    arms_.push_back({Mischief::Repeat, kind, code, 1});
}

void SimCameraCore::NoiseBeforeNextReply(ReplyKind kind, std::optional<uint8_t> code, int count) {
    arms_.push_back({Mischief::Noise, kind, code, count});
}

void SimCameraCore::RandomBeforeNextReply(ReplyKind kind, std::optional<uint8_t> code, int count) {
    arms_.push_back({Mischief::Random, kind, code, count});
}

void SimCameraCore::AnswerNextDataEarly() {
    answerDataEarly_ = true;
}

std::string SimCameraCore::NoiseLine() {
    // No reply bytes (w . N) and no '=', so a chunk can never pass for a reply or an
    // environment line.
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMOPQRSTUVWXYZ0123456789 :-_/";
    // At least 2 characters, so the first one can be set below without a check.
    std::uniform_int_distribution<size_t> length(2, 40);
    // sizeof counts the closing zero of the string, so the last usable index is sizeof minus 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string line(length(rng_), ' ');
    for (char& c : line)
        c = kAlphabet[pick(rng_)];
    line[0] = 'x';  // not a blank either, so the text starts visibly
    return line + "\r\n";
}

void SimCameraCore::EmitConsoleNoise(int count) {
    for (int i = 0; i < count; ++i) {
        const std::string line = NoiseLine();
        const size_t chunk = config_.inputReportSize;
        // One line may take several reports: 42 characters with reports of 16 bytes give 16, 16
        // and 10. They are marked Noise, which keeps them out of ConsoleText().
        for (size_t at = 0; at < line.size(); at += chunk) {
            const size_t n = std::min(chunk, line.size() - at);
            Emit(reinterpret_cast<const uint8_t*>(line.data() + at), n, ReportKind::Noise);
        }
    }
}

void SimCameraCore::EmitRandomReports(int count) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(config_.inputReportSize);
    for (int i = 0; i < count; ++i) {
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(byte(rng_));
        // Flipping the lowest bit, for instance w to v, keeps a random report from passing for a
        // reply.
        if (bytes[0] == kReady || bytes[0] == kGo || bytes[0] == kDone)
            bytes[0] ^= 0x01;
        Emit(bytes.data(), bytes.size(), ReportKind::Noise);
    }
}

void SimCameraCore::VanishAfter(uint32_t hostReports) {
    // With 0 the camera is gone at once, since the countdown in OnOutputReport only acts when it
    // reaches zero after a report.
    if (hostReports == 0) {
        vanished_ = true;
        vanishCountdown_.reset();
    } else {
        vanishCountdown_ = hostReports;
    }
}

// --- Recording ----------------------------------------------------------------------

std::vector<SimCameraCore::Report> SimCameraCore::ReportsToCamera() const {
    std::vector<Report> out;
    std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(out),
                 [](const Report& r) { return r.toCamera; });
    return out;
}

std::vector<SimCameraCore::Report> SimCameraCore::ReportsFromCamera() const {
    std::vector<Report> out;
    std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(out),
                 [](const Report& r) { return !r.toCamera; });
    return out;
}

std::vector<std::string> SimCameraCore::CommandLines() const {
    return commandLines_;
}

// The accepted keys in the order sent, carriage returns included: a confirmed scrub gives "y"
// followed by CR.
std::string SimCameraCore::Answers() const {
    std::string out;
    for (const Report& r : reports_)
        if (r.kind == ReportKind::Answer)
            out.append(r.bytes.begin(), r.bytes.end());
    return out;
}

std::vector<std::vector<uint8_t>> SimCameraCore::DataReports() const {
    // Stays empty for data sent while recordDataReports is off; the bytes are then found in the
    // blocks alone.
    std::vector<std::vector<uint8_t>> out;
    for (const Report& r : reports_)
        if (r.kind == ReportKind::Data)
            out.push_back(r.bytes);
    return out;
}

std::string SimCameraCore::ConsoleText() const {
    // Joins the chunks that Print made, so a line split over several reports is whole again.
    std::string out;
    for (const Report& r : reports_)
        if (r.kind == ReportKind::Console)
            out += SimReportText(r.bytes);
    return out;
}

void SimCameraCore::ClearRecording() {
    reports_.clear();
    blocks_.clear();
    violations_.clear();
    commandLines_.clear();
}

// --- Host-side helpers --------------------------------------------------------------

std::vector<uint8_t> SimHostHeader(uint8_t kind, uint8_t code, uint32_t length,
                                   uint32_t reportSize) {
    // Built with at least 6 bytes, so the length can be written whole even for a smaller
    // reportSize, and cut to size afterwards. A reportSize of 4 keeps only the first two length
    // bytes.
    std::vector<uint8_t> out(std::max(reportSize, kHeaderBytes), 0);
    out[0] = kind;
    out[1] = code;
    PutBigEndian32(out.data() + 2, length);
    out.resize(reportSize);
    return out;
}

std::vector<uint8_t> SimReplyBytes(uint8_t reply, uint8_t code, std::optional<uint32_t> len,
                                   uint32_t reportSize) {
    std::vector<uint8_t> out(std::max(reportSize, kHeaderBytes), 0);
    out[0] = reply;
    out[1] = code;
    // Without a length, bytes 2 to 5 stay zero, as in the go and done replies that Reply sends.
    if (len)
        PutBigEndian32(out.data() + 2, *len);
    out.resize(reportSize);
    return out;
}

std::string SimReportText(const std::vector<uint8_t>& bytes) {
    // Stops at the zero padding; a report filled to its last byte has none and is taken whole.
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return std::string(bytes.begin(), end);
}
