/*
 * Answers each question about the machine from a plain public field, so a test scripts it by
 * assigning fields, and a change made between two calls shows in the next answer.
 */
#pragma once
// A machine whose figures, memory pressure and heat the test sets.

#include <optional>
#include <string>

#include "pipeline/PerformanceProbe.h"

namespace veltrin::test {

struct ScriptedProbe : PerformanceProbe {
    double memory = 16.0 * double(1ull << 30);
    // Set to nullopt, this makes performanceCores() report no figure, independently of processors.
    std::optional<int> cores = 8;
    int processors = 8;
    std::optional<std::string> gpu = "llvmpipe";
    bool apple = false;
    MemoryPressure pressure = MemoryPressure::normal;
    bool isHot = false;

    double physicalMemoryBytes() override { return memory; }
    std::optional<int> performanceCores() override { return cores; }
    int activeProcessorCount() override { return processors; }
    std::optional<std::string> gpuName() override { return gpu; }
    bool appleSilicon() override { return apple; }
    MemoryPressure memoryPressure() override { return pressure; }
    bool hot() override { return isHot; }
};

}  // namespace veltrin::test
