// Writes seed inputs for the fuzz targets that read package headers:
//   make_seeds <folder>
// fills <folder>/unwrap_header (wrapped headers) and <folder>/parse_header (a camera
// choice byte, then an unwrapped header). Built from the test package builder, so no
// binary seeds live in the source tree.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package_builder.h"

namespace {

// The numbers the parse target's cameras carry.
constexpr uint16_t kVendor = 0x0101;
constexpr uint16_t kProduct = 0x0010;
constexpr uint16_t kModel = 0x0027;

HeaderPlan Base(uint8_t headerVersion) {
    HeaderPlan plan;
    plan.headerVersion = headerVersion;
    plan.vendor = kVendor;
    plan.product = kProduct;
    plan.model = kModel;
    return plan;
}

// The date is fixed and the data follows from size and id, so that repeated runs describe the same
// modules.
ModulePlan Module(uint8_t id, uint32_t version, uint32_t size, std::string script = {}) {
    return {.id = id,
            .version = version,
            .date = 20240101,
            .data = PatternBytes(size, id),
            .script = std::move(script)};
}

// The order matters: main takes the plan at index 3, the six modules with a note, for its
// small-block seeds. Add new plans at the end.
std::vector<std::pair<std::string, HeaderPlan>> Headers() {
    std::vector<std::pair<std::string, HeaderPlan>> out;
    out.emplace_back("empty_v1", Base(1));
    out.emplace_back("empty_v2", Base(2));

    HeaderPlan v1 = Base(1);
    v1.modules = {Module(1, 0x01000400, 64, "nand erase 0x100000 0x80000\n"),
                  Module(4, 0x03030203, 32)};
    out.emplace_back("v1_loader_fpga", v1);

    HeaderPlan six = Base(2);
    // Ids 0 to 5 carry the version pattern that the parse target gives its cameras, 0x01000003 for
    // id 3, but a size of 16 that matches none of theirs.
    for (uint8_t id = 0; id < 6; ++id)
        six.modules.push_back(Module(id, 0x01000000u + id, 16));
    six.note = {'n', 'o', 't', 'e'};
    out.emplace_back("v2_six_modules_note", six);

    // All three variants are of module 4 and differ in version and size; only the middle one has a
    // script.
    HeaderPlan variants = Base(2);
    variants.modules = {Module(3, 0x01020300, 40, "go\n")};
    variants.variants = {MakeVariant(2, Module(4, 0x03200300, 20)),
                         MakeVariant(1, Module(4, 0x03200301, 24, "fpga\n")),
                         MakeVariant(3, Module(4, 0x03200302, 28))};
    out.emplace_back("v2_fpga_variants", variants);

    HeaderPlan negativeNote = Base(2);
    // The length is set by hand, at odds with the note, which is left empty.
    negativeNote.noteLength = -5;
    negativeNote.modules = {Module(2, 0x02000000, 8)};
    out.emplace_back("v2_negative_note", negativeNote);

    // One descriptor more than there are module ids; the seventh wraps round to id 0, so that id
    // appears twice.
    HeaderPlan seven = Base(2);
    for (uint8_t id = 0; id < 7; ++id)
        seven.modules.push_back(Module(id % 6, 0x01000000, 4));
    out.emplace_back("v2_seven_descriptors", seven);
    return out;
}

// A failure is reported and handed back instead of ending the run, so the caller can go on with
// the other seeds.
bool Write(const std::filesystem::path& path, const Bytes& bytes) {
    if (WriteFile(path.string(), bytes))
        return true;
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path unwrap = root / "unwrap_header";
    const std::filesystem::path parse = root / "parse_header";
    // With an error code the calls don't throw. A folder that could not be made shows up as failed
    // writes, which decide the exit code.
    std::error_code error;
    std::filesystem::create_directories(unwrap, error);
    std::filesystem::create_directories(parse, error);

    // The results are joined with &=, which, unlike &&, still runs the next write after a failure.
    bool ok = true;
    for (const auto& [name, plan] : Headers()) {
        const Bytes header = BuildHeaderBytes(plan);
        // The bytes 0 to 3 reach each of the parse target's four cameras once, so seven plans give
        // 28 parse seeds and seven unwrap seeds here.
        for (uint8_t camera = 0; camera < 4; ++camera) {
            // The braces make a single byte with the camera's value; the header follows it, as the
            // parse target expects.
            Bytes input{camera};
            input.insert(input.end(), header.begin(), header.end());
            ok &= Write(parse / (name + "_camera" + std::to_string(camera) + ".bin"), input);
        }
        ok &= Write(unwrap / (name + ".bin"), WrapHeader(header));
    }
    const Bytes header = BuildHeaderBytes(Headers()[3].second);
    // The same header again, wrapped with a second argument of 7 and, for its first 20 bytes only,
    // of 1.
    ok &= Write(unwrap / "small_blocks.bin", WrapHeader(header, 7));
    ok &= Write(unwrap / "one_byte_blocks.bin",
                WrapHeader(Bytes(header.begin(), header.begin() + 20), 1));
    ok &= Write(unwrap / "four_byte_result.bin", WrapBlocks({{.m = {1, 2, 3, 4}}}));
    ok &= Write(unwrap / "leading_zeros.bin", WrapBlocks({{.m = {0, 0, 9, 1, 2, 3, 4, 5}}}));
    ok &= Write(unwrap / "zero_length_block.bin",
                WrapBlocks({{.m = {1, 2, 3, 4, 5}}, {.lengthByte = 0, .raw = true}}));
    ok &= Write(
        unwrap / "short_last_block.bin",
        WrapBlocks({{.m = {1, 2, 3, 4, 5}},
                    {.lengthByte = 255, .raw = true, .c = EncryptBlockNumber({1, 1, 1, 1, 6})}}));
    ok &= Write(unwrap / "tiny_numbers.bin", Bytes{1, 2, 1, 3, 2, 5, 0});
    // 1 means that at least one seed was not written; 2 is kept for a wrong command line.
    return ok ? 0 : 1;
}
