#pragma once
// Benchmarks whose target is a ratio to a reference pass print that ratio at the end of
// the run. TimeReporter keeps the console output as usual and records each benchmark's real
// time in milliseconds, by function name and arguments ("BM_X/0"); when runs are
// repeated, the median stands for the benchmark.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::bench {

class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const double ms = 1e3 * run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& args = run.run_name.args;
            m_milliseconds[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = ms;
        }
    }

    std::optional<double> milliseconds(const std::string& key) const {
        const auto it = m_milliseconds.find(key);
        if (it == m_milliseconds.end()) return std::nullopt;
        return it->second;
    }
    const std::map<std::string, double>& all() const { return m_milliseconds; }

private:
    std::map<std::string, double> m_milliseconds;
};

/// "<subject>: X ms; <reference>: Y ms; ratio R (target <= T)", or nothing when either is missing.
inline void printRatio(const char* subject, std::optional<double> subjectMs, const char* reference,
                       std::optional<double> referenceMs, double target) {
    if (!subjectMs || !referenceMs || *referenceMs <= 0) return;
    std::printf("%s: %.3f ms; %s: %.3f ms; ratio %.2f (target <= %.0f)\n", subject, *subjectMs, reference,
                *referenceMs, *subjectMs / *referenceMs, target);
}

/// The main() of a benchmark executable: runs the benchmarks the command line picks through
/// a TimeReporter, then hands it to report(reporter) for the ratios.
template <class Report> int runWithReporter(int argc, char** argv, Report&& report) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report(static_cast<const TimeReporter&>(reporter));
    benchmark::Shutdown();
    return 0;
}

}  // namespace veltrin::bench
