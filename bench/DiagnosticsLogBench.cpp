// What a caller pays for one diagnostics line: a clock read and a queued task, while the
// utility queue writes the file behind it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diagnostics/DiagnosticsLog.h"

namespace {

std::filesystem::path benchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_WriteLine(benchmark::State& state) {
    const std::filesystem::path folder = benchFolder();
    {
        veltrin::DiagnosticsLog log(folder);
        const std::string message = "[Cam 1] source switched to the fallback, reconnecting in 2 s";
        int64_t sinceFlush = 0;
        for (auto _ : state) {
            log.write(message);
            // Keep the queue below its bound, so every timed call is a queued line, not a drop.
            if (++sinceFlush == 1000) {
                state.PauseTiming();
                log.flush();
                sinceFlush = 0;
                state.ResumeTiming();
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_WriteLine);

}  // namespace

BENCHMARK_MAIN();
