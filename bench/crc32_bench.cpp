// The CRC-32 against zlib's on the same bytes, and file_crc32 against reading the file alone.
// Run: build/bench/crc32_bench [folder for the 256 MiB file, default /tmp]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crc32_paths.h"
#include "host/cpu.h"
#include <dulvan/crc32.h>
#include <dulvan/dos_file.h>
#include <dulvan/file.h>

#ifdef DULVAN_CRC32_CLMUL
#include "crc32_clmul.h"
#endif

using namespace dulvan;

namespace {

// The generator starts from the fixed seed 1, so each run of the program checksums the same bytes.
// The cast keeps the low 8 bits of each 32-bit draw.
std::vector<unsigned char> random_bytes(std::size_t size) {
    std::mt19937 random(1);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    return bytes;
}

// The bytes are made on the first call and shared by later ones. make_big_file makes that first
// call before a benchmark runs, so no timed loop pays for the generation.
const std::vector<unsigned char>& block() {
    static const std::vector<unsigned char> bytes = random_bytes(64 * 1024);
    return bytes;
}

// Set once in main before the benchmarks run. It is a global because a benchmark function receives
// nothing but its State.
std::string big_file;
// 268,435,456 bytes, which is exactly 4096 of the 64 KiB blocks, so make_big_file stops at this
// size without a partial block.
constexpr std::size_t big_file_size = 256u << 20;

// Both crc32 functions are visible here; the two arguments select dulvan's, since zlib's takes
// three.
void crc_ours(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(block().data(), block().size()));
    // Iterations times 65,536 bytes; the library divides this by the measured time to print a
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

void crc_portable(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_extend_portable(0, block().data(), block().size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

#ifdef DULVAN_CRC32_CLMUL
// The 128-bit fold alone, as on a processor without VPCLMULQDQ.
void crc_clmul128(benchmark::State& state) {
    // SkipWithError does not return from the function, but the loop below then runs no iterations,
    // so the fold's instructions are never reached on a processor that lacks them.
    if (!host_cpu_has_clmul()) state.SkipWithError("no carry-less multiplication here");
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_clmul_fold(~0u, block().data(), block().size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

// The 256-bit fold alone, as on a processor with VPCLMULQDQ but without AVX-512.
void crc_vpclmul256(benchmark::State& state) {
    if (!host_cpu_has_vpclmul()) state.SkipWithError("no VPCLMULQDQ here");
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_vpclmul_fold(~0u, block().data(), block().size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}
#endif

// The leading :: selects zlib's function over dulvan's of the same name.
void crc_zlib(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0, block().data(), static_cast<uInt>(block().size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

void file_ours(benchmark::State& state) {
    for (auto _ : state) {
        std::uint32_t crc = 0;
        if (file_crc32(big_file.c_str(), &crc) != 0) state.SkipWithError("file_crc32 failed");
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size));
}

#ifdef DULVAN_CRC32_CLMUL
// The same with the 128-bit folds alone, as on a processor without VPCLMULQDQ.
void file_ours_128(benchmark::State& state) {
    if (!host_cpu_has_clmul()) state.SkipWithError("no carry-less multiplication here");
    // The bar is a setting that outlasts this call, so it has to be set before file_ours runs its
    // timed loop and lifted afterwards; otherwise later measurements of the library's own path
    // would also run without the wide folds.
    crc32_bar_wide_folds(true);
    file_ours(state);
    crc32_bar_wide_folds(false);
}
#endif

// 262,144 bytes, so the big file takes 1024 full reads, and one more that returns 0 ends the loop.
constexpr std::size_t read_block_size = 256 * 1024;

// Reads the big file in blocks of the size file_crc32 uses, handing each block to consume.
template <typename Consume> void read_big_file(unsigned char* buffer, Consume consume) {
    // The file is opened anew on each call, so opening it counts in the callers' timed loops, as
    // it does for file_crc32, which is given a path.
    File file = dos_open(big_file.c_str(), "rb");
    std::size_t got;
    while ((got = std::fread(buffer, 1, read_block_size, file.get())) > 0)
        consume(got);
}

// Reading alone: the floor for any file checksum.
void file_read_only(benchmark::State& state) {
    // Allocated once outside the timed loop, so that only file work is measured.
    PageBuffer buffer = page_buffer(read_block_size);
    for (auto _ : state) {
        std::size_t total = 0;
        read_big_file(buffer.get(), [&total](std::size_t got) { total += got; });
        // Using the total keeps the compiler from dropping the additions as dead code.
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size));
}

void file_zlib(benchmark::State& state) {
    PageBuffer buffer = page_buffer(read_block_size);
    for (auto _ : state) {
        // Starts at 0 for each pass over the file; the lambda then feeds each block's result into
        // the next call, which yields the checksum of the whole file.
        uLong crc = 0;
        read_big_file(buffer.get(), [&crc, &buffer](std::size_t got) {
            crc = ::crc32(crc, buffer.get(), static_cast<uInt>(got));
        });
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file_size));
}

// Keeps each benchmark's time per iteration, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keyed by the full benchmark name, to which UseRealTime adds "/real_time". Values are in the
    // run's time unit, nanoseconds by default, which cancels out in a ratio.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

bool make_big_file(const std::string& path) {
    File file = dos_open(path.c_str(), "wb");
    if (!file) return false;
    for (std::size_t written = 0; written < big_file_size; written += block().size())
        if (std::fwrite(block().data(), 1, block().size(), file.get()) != block().size())
            return false;
    // Buffered bytes may reach the file only at the close, so a full disk can first show up here.
    return file_close(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before argv is read: it removes the library's own --benchmark_ options, leaving
    // the folder as argv[1].
    benchmark::Initialize(&argc, argv);
    big_file = std::string(argc > 1 ? argv[1] : "/tmp") + "/dulvan-crc-bench.bin";
    if (!make_big_file(big_file)) {
        std::fprintf(stderr, "crc32_bench: unable to write '%s'\n", big_file.c_str());
        return 1;
    }
    Crc32Path path = crc32_path();
    std::printf("carry-less multiply path: %s\n",
                path == Crc32Path::vpclmul512 ? "512-bit (VPCLMULQDQ with AVX-512)"
                : path == Crc32Path::vpclmul  ? "256-bit (VPCLMULQDQ)"
                : path == Crc32Path::clmul    ? "128-bit (PCLMULQDQ)"
                                              : "not available");
    benchmark::RegisterBenchmark("crc32/ours/64KiB", crc_ours);
    benchmark::RegisterBenchmark("crc32/portable/64KiB", crc_portable);
#ifdef DULVAN_CRC32_CLMUL
    benchmark::RegisterBenchmark("crc32/clmul128/64KiB", crc_clmul128);
    // Without the instructions no row is registered, and the lookup by count below leaves out its
    // ratios.
    if (host_cpu_has_vpclmul())
        benchmark::RegisterBenchmark("crc32/vpclmul256/64KiB", crc_vpclmul256);
#endif
    benchmark::RegisterBenchmark("crc32/zlib/64KiB", crc_zlib);
    // Wall-clock time is used for the file benchmarks, because CPU time would miss the time spent
    // waiting for the disk.
    benchmark::RegisterBenchmark("file/read_only/256MiB", file_read_only)->UseRealTime();
    benchmark::RegisterBenchmark("file/file_crc32/256MiB", file_ours)->UseRealTime();
#ifdef DULVAN_CRC32_CLMUL
    benchmark::RegisterBenchmark("file/file_crc32_128bit/256MiB", file_ours_128)->UseRealTime();
#endif
    benchmark::RegisterBenchmark("file/zlib/256MiB", file_zlib)->UseRealTime();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only now, since the file benchmarks reopen the file by name in each iteration.
    std::remove(big_file.c_str());

    auto& s = reporter.seconds;
    // Speed is the inverse of time, so b's time is divided by a's: if a takes 10 and b 30, a is
    // 3.00x as fast.
    auto ratio = [&s](const char* a, const char* b) { return s[b] / s[a]; };
    std::printf("\nspeed, as a ratio to the baseline measured in this run:\n");
    std::printf("  crc32 (ours) / zlib crc32, 64 KiB:        %.2fx\n",
                ratio("crc32/ours/64KiB", "crc32/zlib/64KiB"));
    // count looks the name up without adding it, whereas [] would insert a time of 0.
    if (s.count("crc32/vpclmul256/64KiB") != 0) {
        std::printf("  crc32 (256-bit fold) / zlib crc32, 64 KiB: %.2fx\n",
                    ratio("crc32/vpclmul256/64KiB", "crc32/zlib/64KiB"));
        std::printf("  crc32 (ours) / its 256-bit fold, 64 KiB:  %.2fx\n",
                    ratio("crc32/ours/64KiB", "crc32/vpclmul256/64KiB"));
    }
    if (s.count("crc32/clmul128/64KiB") != 0)
        std::printf("  crc32 (128-bit fold) / zlib crc32, 64 KiB: %.2fx\n",
                    ratio("crc32/clmul128/64KiB", "crc32/zlib/64KiB"));
    std::printf("  crc32 (table path) / zlib crc32, 64 KiB:  %.2fx\n",
                ratio("crc32/portable/64KiB", "crc32/zlib/64KiB"));
    // Time over time here, the other way up from the speeds above: 1.10x means the checksum adds a
    // tenth to the reading time.
    std::printf("  file_crc32 time / reading alone, 256 MiB: %.2fx\n",
                s["file/file_crc32/256MiB/real_time"] / s["file/read_only/256MiB/real_time"]);
    if (s.count("file/file_crc32_128bit/256MiB/real_time") != 0)
        std::printf("  the same with 128-bit folds only:         %.2fx\n",
                    s["file/file_crc32_128bit/256MiB/real_time"] /
                        s["file/read_only/256MiB/real_time"]);
    // A speed again: above 1 means file_crc32 finished sooner than zlib.
    std::printf("  file_crc32 / zlib over the same file:     %.2fx\n",
                s["file/zlib/256MiB/real_time"] / s["file/file_crc32/256MiB/real_time"]);
    return 0;
}
