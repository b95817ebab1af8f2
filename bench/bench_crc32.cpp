// CRC-32 kernels over small and large buffers, and the CRC pass over a package of
// about 80 MB read from a file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "crc32.h"
#include "module_records.h"
#include "package_builder.h"
#include "package_file.h"

namespace {

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

// Built on the first call, before the caller's timed loop starts, then shared. Its 64 MiB match
// the largest length registered below, so no kernel reads past the end.
const Bytes& Buffer() {
    static const Bytes buffer = PatternBytes(64u << 20, 1);
    return buffer;
}

void RunKernel(benchmark::State& state, Kernel kernel) {
    // The folding kernel needs a CPU feature, so its support is tested before the first call; the
    // other kernels run without a test.
    if (kernel == Crc32Folding && !Crc32FoldingAvailable()) {
        state.SkipWithError("no carry-less multiplication on this CPU");
        return;
    }
    const auto length = static_cast<size_t>(state.range(0));
    const uint8_t* data = Buffer().data();
    // Every pass starts from 0 over the same bytes. DoNotOptimize keeps the compiler from dropping
    // a call whose result is otherwise unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(kernel(0, data, length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Bytewise(benchmark::State& state) {
    RunKernel(state, Crc32Bytewise);
}
void BM_Sliced(benchmark::State& state) {
    RunKernel(state, Crc32Sliced);
}
void BM_Folding(benchmark::State& state) {
    RunKernel(state, Crc32Folding);
}

// Not run through RunKernel: CalcCRC32 takes no starting value, and its length is an int32_t,
// which 64 << 20 (67,108,864) still fits.
void BM_CalcCRC32(benchmark::State& state) {
    const auto length = static_cast<int32_t>(state.range(0));
    const uint8_t* data = Buffer().data();
    for (auto _ : state)
        benchmark::DoNotOptimize(CalcCRC32(data, length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Bytewise)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_Sliced)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_Folding)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_CalcCRC32)->Arg(4 << 10)->Arg(64 << 20);

// The plan is kept beside the file because RunCheck fills the module table from it.
struct BenchPackage {
    HeaderPlan plan;
    std::unique_ptr<ScratchFile> file;
    size_t dataBytes = 0;
};

BenchPackage MakePackage(const std::vector<uint32_t>& sizes) {
    BenchPackage p;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto id = static_cast<uint8_t>(i);
        // The second argument differs for each module (10, 11, 12 and so on), so modules do not
        // share one pattern.
        p.plan.modules.push_back({.id = id, .data = PatternBytes(sizes[i], 10 + id)});
        p.dataBytes += sizes[i];
    }
    p.file = std::make_unique<ScratchFile>(BuildPackage(p.plan));
    return p;
}

// Modules 0 to 5 at their fill sizes (about 80 MB), random data.
const BenchPackage& FullPackage() {
    // The sizes add up to 80,281,600 bytes; the fourth module alone holds 67,108,864 of them.
    static const BenchPackage package =
        MakePackage({0x20000, 0x60000, 0x300000, 0x4000000, 0x900000, 0x10000});
    return package;
}

// One module of 64 MiB, to set against cksum over a file of that size.
const BenchPackage& OneModulePackage() {
    static const BenchPackage package = MakePackage({64u << 20});
    return package;
}

// The package check's reads: container, then the CRC pass.
void RunCheck(benchmark::State& state, const BenchPackage& package) {
    if (!package.file->ok()) {
        state.SkipWithError("cannot write the package");
        return;
    }
    // The loop reads the wrapped header without parsing it, so the module table that
    // CheckModuleCRC works from is filled here, once and outside the timing.
    FillFileModulesDirect(package.plan);
    for (auto _ : state) {
        PackageFile stream = OpenPackage(package.file->path().c_str());
        int32_t headerLength = 0;
        if (!stream || !ReadPackageMagic(stream.get()) ||
            !ReadHeaderLength(stream.get(), headerLength)) {
            state.SkipWithError("cannot read the package");
            break;
        }
        std::vector<uint8_t> wrapped(static_cast<size_t>(headerLength));
        // The two calls report in opposite senses: ReadWrappedHeader returns true on success,
        // CheckModuleCRC returns true when the package is broken.
        if (!ReadWrappedHeader(stream.get(), wrapped.data(), headerLength) ||
            CheckModuleCRC(stream.get())) {
            state.SkipWithError("package found broken");
            break;
        }
    }
    // Counts module data alone; the header bytes are read within the timing but left out of the
    // rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(package.dataBytes));
    // Reached after a break as well, so the table does not carry over into the next benchmark.
    ResetModules();
}

void BM_CheckModuleCRC_AllModules(benchmark::State& state) {
    RunCheck(state, FullPackage());
}
void BM_CheckModuleCRC_One64MiB(benchmark::State& state) {
    RunCheck(state, OneModulePackage());
}

BENCHMARK(BM_CheckModuleCRC_AllModules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckModuleCRC_One64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
