// The simulated R27 camera: the camera's side of the control-report protocol and a
// small console, with no transport. Wrap it in a transport (SimCamera for in-process
// tests, an emulated hidraw node, a uhid device in a guest) that feeds it the host's
// output reports and carries its input reports back.
//
// Single-threaded: the caller serialises every call (SimCamera holds a mutex).
//
// Exchanges, as the camera plays them (S = output report size, all input reports are
// inputReportSize bytes, zero-padded):
//   host 1E code len (S bytes)            -> camera 77 code len
//   host 3E code len (S bytes, same len)  -> camera 2E code
//   then, by code:
//   CA: host sends the line (one report)  -> console: the line and CR LF (the echo),
//       (an empty line: no bytes, or one     the command's output, then 4E CA
//       0 byte, as hidraw sends it)
//   BA: host sends one character          -> after the last answer (a CR): 4E BA
//   DA: host sends data reports (1..S-1 bytes each) until len bytes have come,
//       then 3E DA len                    -> 4E DA
//
// Console commands understood: printenv KEY..., setenv KEY [VALUE...], saveenv,
// mw.b ADDR VALUE COUNT, fpgaupgrade Version, nand scrub ..., pbloader start|exit,
// reset. Anything else prints "Unknown command 'x' - try 'help'".
//
// "nand scrub" is interactive: after the echo it prints its question and sends 4E CA at
// once; it then takes answers (1-byte payloads) up to a carriage return, and sends 4E BA
// after that last one. The host's "y" then CR therefore get one done reply, for the CR.
//
// "reset" echoes, prints a line and restarts the camera without a done reply: the live
// environment becomes the saved one, memory is cleared and Restarted() turns true.
// Until ClearRestart() (the transport re-attaches the camera) every host report is
// recorded and otherwise ignored.
//
// A host report that breaks the protocol is recorded in Violations() and ignored (a
// request header in the middle of an exchange abandons the exchange and is taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The wire bytes, as the camera knows them (kept apart from the protocol's own
// constants so that the simulation checks them rather than shares them).
namespace sim_wire {
inline constexpr uint8_t kRequest = 0x1E;
inline constexpr uint8_t kConfirm = 0x3E;
inline constexpr uint8_t kReady = 0x77;
inline constexpr uint8_t kGo = 0x2E;
inline constexpr uint8_t kDone = 0x4E;
inline constexpr uint8_t kCommand = 0xCA;
inline constexpr uint8_t kAnswer = 0xBA;
inline constexpr uint8_t kData = 0xDA;
inline constexpr uint32_t kMemoryBase = 0x81000000;
}  // namespace sim_wire

struct SimCameraConfig {
    uint32_t outputReportSize = 64;    // S: what the host sends; control headers are S bytes
    uint32_t inputReportSize = 64;     // what the camera sends; at least 6 (a ready reply)
    std::string fpgaVersion = "3323";  // printed by "fpgaupgrade Version"; empty: unknown
    // Initial environment, key -> value as printenv prints it; both live and saved.
    std::map<std::string, std::string> environment{};
    // Optional update package: received data blocks are matched against its modules.
    std::string packagePath{};
    size_t memoryCap = 64u << 20;  // bytes of memory from kMemoryBase on
    uint32_t seed = 1;             // for console noise and random reports
    // False: host data reports are left out of Reports() (DataBlocks() still holds the
    // data), for tests that stream big modules.
    bool recordDataReports = true;
};

// One module (or variant) descriptor of the package and where its data lies.
struct SimPackageModule {
    uint8_t id = 0;
    bool variant = false;
    uint8_t group = 0;          // variants only
    uint32_t size = 0;          // as the header states it
    uint32_t crc = 0;           // as the header states it
    uint64_t fileOffset = 0;    // of its first data byte (module data first, then variants)
    std::vector<uint8_t> data;  // what the file holds there (shorter when the file ends)
};

class SimCameraCore {
  public:
    using Sink = std::function<void(const uint8_t* data, uint32_t length)>;

    enum class ReplyKind { Ready, Go, Done };

    // What a recorded report was, as the camera took it or made it.
    enum class ReportKind {
        // host -> camera
        Request,      // 1E header
        Confirm,      // 3E header (answering a ready reply, or closing a data block)
        CommandLine,  // a command line payload
        Answer,       // an answer payload
        Data,         // a data report of a module block
        Ignored,      // a protocol violation, or while vanished / restarting
        // camera -> host
        Ready,
        Go,
        Done,
        Console,  // console text (echo, output, question)
        Noise,    // console noise or random reports sent on demand
    };

    struct Report {
        bool toCamera = false;
        std::vector<uint8_t> bytes;
        ReportKind kind = ReportKind::Ignored;
    };

    struct DataBlock {
        uint32_t announced = 0;      // the length of the block's request header
        std::vector<uint8_t> bytes;  // the data received so far
        bool closed = false;         // the closing 3E DA header came after all data
        uint32_t crc = 0;            // CalcCRC32 of bytes
        // Index into PackageModules() of the module whose data equals bytes, if any.
        std::optional<size_t> packageModule;
    };

    explicit SimCameraCore(SimCameraConfig config, Sink sink);

    // One host -> camera output report.
    void OnOutputReport(const uint8_t* data, uint32_t length);

    // --- Package --------------------------------------------------------------------
    // (Re)reads the package's header and module data; false when it cannot be read or
    // unwrapped (then nothing matches). Done by the constructor for config.packagePath.
    bool LoadPackage(const std::string& path);
    const std::vector<SimPackageModule>& PackageModules() const { return package_; }

    // --- Camera state ---------------------------------------------------------------
    const std::map<std::string, std::string>& LiveEnv() const { return live_; }
    const std::map<std::string, std::string>& SavedEnv() const { return saved_; }
    std::map<std::string, std::string>& MutableLiveEnv() { return live_; }
    // Memory from kMemoryBase on, as far as anything has written it.
    const std::vector<uint8_t>& Memory() const { return memory_; }
    bool LoaderStarted() const { return loaderStarted_; }  // "pbloader start" taken
    bool LoaderExited() const { return loaderExited_; }    // "pbloader exit" taken
    int ScrubCount() const { return scrubs_; }             // completed "nand scrub" (answered y)

    // "reset" has restarted the camera; the transport detaches and re-attaches it.
    bool Restarted() const { return restarted_; }
    // The camera is back (attached again): it takes reports again.
    void ClearRestart();
    int RestartCount() const { return restartCount_; }

    // --- Recording ------------------------------------------------------------------
    const std::vector<Report>& Reports() const { return reports_; }
    std::vector<Report> ReportsToCamera() const;
    std::vector<Report> ReportsFromCamera() const;
    std::vector<std::string> CommandLines() const;          // every command line, as run
    std::string Answers() const;                            // every answer character, in order
    std::vector<std::vector<uint8_t>> DataReports() const;  // host data reports
    const std::vector<DataBlock>& DataBlocks() const { return blocks_; }
    // All console text the camera sent (echo and output, no noise), zero padding removed.
    std::string ConsoleText() const;
    const std::vector<std::string>& Violations() const { return violations_; }
    void ClearRecording();  // reports, blocks and violations; not the camera's state

    // --- Misbehaviour on demand -----------------------------------------------------
    // Each arm acts once, on the next reply of that kind (and code, when given).
    void DropNextReply(ReplyKind kind, std::optional<uint8_t> code = {});
    void RepeatNextReply(ReplyKind kind, std::optional<uint8_t> code = {});
    // Just before the next reply of that kind: count noise lines / random reports.
    void NoiseBeforeNextReply(ReplyKind kind, std::optional<uint8_t> code, int count);
    void RandomBeforeNextReply(ReplyKind kind, std::optional<uint8_t> code, int count);
    // The next data block gets a 4E DA right after its go reply, before any data; the
    // regular done reply after the closing header follows as well.
    void AnswerNextDataEarly();
    // Sent at once: noise is printable text lines (no '=', at least two characters, so
    // never taken for a reply or an environment line); random reports are random bytes
    // whose byte 0 is never a reply byte.
    void EmitConsoleNoise(int count);
    void EmitRandomReports(int count);
    // After k more host reports (the k-th still handled) the camera answers nothing.
    void VanishAfter(uint32_t hostReports);
    bool Vanished() const { return vanished_; }

    const SimCameraConfig& Config() const { return config_; }

  private:
    enum class State { Idle, AwaitConfirm, AwaitPayload, ReceivingData, AwaitDataClose };
    enum class Mischief { Drop, Repeat, Noise, Random };
    struct Arm {
        Mischief what;
        ReplyKind kind;
        std::optional<uint8_t> code;
        int count;
    };

    void Handle(const uint8_t* data, uint32_t length);
    void HandleIdle(const uint8_t* data, uint32_t length);
    void HandleAwaitConfirm(const uint8_t* data, uint32_t length);
    void HandlePayload(const uint8_t* data, uint32_t length);
    void HandleData(const uint8_t* data, uint32_t length);
    void HandleDataClose(const uint8_t* data, uint32_t length);
    enum class Header { None, Request, Confirm, Malformed };
    Header ClassifyHeader(const uint8_t* data, uint32_t length);  // notes a malformed one
    // True for the confirm header that is due; anything else is handled (a request
    // header taken in place of the exchange) and false.
    bool TakeConfirm(const uint8_t* data, uint32_t length, std::string_view due);
    void TakeRequest(uint8_t code, uint32_t len);
    void RunCommand(const std::string& line);
    void RunAnswer(char c);
    void FinishQuestion();
    void AbandonQuestion();

    void CmdPrintenv(const std::vector<std::string>& args);
    void CmdSetenv(const std::vector<std::string>& args);
    void CmdMemoryWrite(const std::vector<std::string>& args);
    void CmdFpgaUpgrade(const std::vector<std::string>& args);
    void CmdPbloader(const std::vector<std::string>& args);
    void CmdReset();
    void CmdNand(const std::vector<std::string>& args);

    bool WriteMemory(uint32_t address, const uint8_t* data, size_t length, uint8_t fill,
                     bool useFill);
    void MatchBlock(DataBlock& block) const;

    void Reply(ReplyKind kind, uint8_t code, std::optional<uint32_t> len = {});
    void Print(std::string_view text);  // console text, split over padded reports
    void PrintLine(std::string_view text) { Print(std::string(text) + "\r\n"); }
    void Emit(const uint8_t* data, size_t length, ReportKind kind);
    void Violation(std::string what);
    std::optional<Arm> TakeArm(ReplyKind kind, uint8_t code, bool before);
    std::string NoiseLine();

    SimCameraConfig config_;
    Sink sink_;
    std::mt19937 rng_;

    std::map<std::string, std::string> live_;
    std::map<std::string, std::string> saved_;
    std::vector<uint8_t> memory_;
    std::vector<SimPackageModule> package_;

    State state_ = State::Idle;
    ReportKind hostKind_ = ReportKind::Ignored;  // what the report being handled was
    uint8_t code_ = 0;                           // of the exchange in progress
    uint32_t length_ = 0;                        // its announced length
    bool questionPending_ = false;
    std::string answerText_;
    bool loaderStarted_ = false;
    bool loaderExited_ = false;
    int scrubs_ = 0;
    bool restarted_ = false;
    int restartCount_ = 0;

    std::vector<Arm> arms_;
    bool answerDataEarly_ = false;
    std::optional<uint32_t> vanishCountdown_;
    bool vanished_ = false;

    std::vector<Report> reports_;
    std::vector<DataBlock> blocks_;
    std::vector<std::string> violations_;
    std::vector<std::string> commandLines_;
};

// Host-side helpers for tests that drive the core by hand.
// A control header of reportSize bytes: kind, code, big-endian length, zeros.
std::vector<uint8_t> SimHostHeader(uint8_t kind, uint8_t code, uint32_t length,
                                   uint32_t reportSize);
// A reply as the camera sends it: reply byte, code, the big-endian length for a ready
// reply, zero-padded to reportSize bytes.
std::vector<uint8_t> SimReplyBytes(uint8_t reply, uint8_t code, std::optional<uint32_t> len,
                                   uint32_t reportSize);
// The text of a report without its zero padding.
std::string SimReportText(const std::vector<uint8_t>& bytes);
