// Builds update packages for the tests: unwrapped headers, headers wrapped block by
// block with the test-only private key (tests/support/keys), and whole package files.
//
// Typical use:
//   HeaderPlan plan;
//   plan.vendor = 1; plan.product = 2; plan.model = 3;
//   plan.modules.push_back({.id = 3, .version = 0x01020300, .data = PatternBytes(1000, 7),
//                           .script = "echo hi\n"});
//   ScratchFile file(BuildPackage(plan));
//   ... CheckUpdateFile(file.path().c_str()) ...
//
// Every member has a default, so designated initializers may name any subset.
// Nothing here checks that a HeaderPlan makes sense: the overrides exist to build broken
// packages on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// One module descriptor of the unwrapped header, with the module's data.
struct ModulePlan {
    uint8_t id = 0;
    uint32_t version = 0;  // written as given (an id-4 word in its stored form)
    uint64_t date = 0;
    Bytes data{};                            // goes to the data area (DefaultDataArea)
    std::string script{};                    // the command script, written without a terminator
    std::optional<uint32_t> crc{};           // default: CRC-32 of data; set to force another
    std::optional<uint32_t> size{};          // default: data.size()
    std::optional<uint32_t> scriptLength{};  // default: script.size(); the text is written whole
};

// One variant descriptor: a module descriptor for one hardware group.
struct VariantPlan : ModulePlan {
    uint8_t group = 0;
};
VariantPlan MakeVariant(uint8_t group, ModulePlan module);

struct HeaderPlan {
    uint8_t headerVersion = 2;  // 0 and 1: no appVersion, no variant descriptors
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t model = 0;
    std::vector<ModulePlan> modules{};
    std::vector<VariantPlan> variants{};  // written only for headerVersion 2 or more
    Bytes note{};
    std::optional<int32_t> noteLength{};  // default: note.size(); the note is written whole
    uint32_t appVersion = 0x01000000;
    std::optional<uint8_t> descriptorCount{};  // default: modules.size()
    std::optional<uint8_t> variantCount{};     // default: variants.size()
};

// The unwrapped header, packed and little-endian.
Bytes BuildHeaderBytes(const HeaderPlan& plan);

// Module data in descriptor order, then variant data in variant order.
Bytes DefaultDataArea(const HeaderPlan& plan);

// Most header bytes one block carries: a 128-byte result less the 4 dropped bytes.
inline constexpr size_t kMaxBytesPerBlock = 124;

// Wraps a header: blocks of up to bytesPerBlock (1 to 124) header bytes, each block's
// plaintext being 4 dropped bytes (the first non-zero) and then its header bytes.
// Every block is a length byte of 128 and c = m^d mod N, least significant byte first.
// An empty header wraps to no blocks.
Bytes WrapHeader(const Bytes& header, size_t bytesPerBlock = kMaxBytesPerBlock);

// One block for WrapBlocks, for wrapped headers of every form.
struct WrapBlock {
    // The plaintext, most significant byte first; leading zeros are allowed (the unwrap
    // then sees a shorter number). Must be below the modulus. Ignored when raw.
    Bytes m{};
    // Default: the number of c bytes. Set it larger on the last block for a block that
    // says more than is left.
    std::optional<uint8_t> lengthByte{};
    bool raw = false;
    Bytes c{};  // when raw: the stored bytes as they go to the file (least significant first)
};
// Each non-raw block stores m^d mod N as 128 bytes, least significant first.
Bytes WrapBlocks(const std::vector<WrapBlock>& blocks);

// c = m^d mod N for a plaintext m (most significant first), as 128 bytes least
// significant first: the stored form of one block's number.
Bytes EncryptBlockNumber(const Bytes& m);

// The test public key (PKCS#1 PEM text), which equals the development built-in key.
std::string TestPublicKeyPem();
// Its modulus N, most significant byte first.
Bytes TestModulus();

struct PackageOverrides {
    std::optional<Bytes> magic{};           // replaces the 7 magic bytes (any length)
    std::optional<int32_t> headerLength{};  // replaces the stored header length
    std::optional<Bytes> wrappedHeader{};   // replaces WrapHeader(BuildHeaderBytes(plan))
    std::optional<Bytes> dataArea{};        // replaces DefaultDataArea(plan)
};

// Magic, header length, wrapped header, data area.
Bytes BuildPackage(const HeaderPlan& plan, const PackageOverrides& overrides = {});

// Fills FileModules() from the module descriptors as a parse without variants would
// (positions in order, offset 0, group 0, no version conversion), without a camera.
// For tests of the CRC pass and the data walk that do not go through the parse.
void FillFileModulesDirect(const HeaderPlan& plan);

// Deterministic pseudo-random bytes.
Bytes PatternBytes(size_t length, uint32_t seed);

// Writes bytes to a file; false on failure.
bool WriteFile(const std::string& path, const Bytes& bytes);

// A path under TestScratchDir() that no other call (in any process) returns.
std::string UniqueScratchPath(std::string_view suffix = ".bin");

// A file under TestScratchDir() holding the given bytes, removed when this goes.
class ScratchFile {
  public:
    explicit ScratchFile(const Bytes& bytes, std::string_view suffix = ".bin");
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return ok_; }

  private:
    std::string path_{};
    bool ok_ = false;
};
