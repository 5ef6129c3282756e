/*
 * Reads the process's memory use and the processor's name from Linux's /proc text files, with a
 * fallback value wherever a read fails.
 */
#include "testmodes/SystemFigures.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/Parallel.h"

namespace veltrin {

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long long sizePages = 0;
    long long residentPages = 0;
    if (!(statm >> sizePages >> residentPages)) return 0.0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return 0.0;
    // statm counts pages, not bytes: 25600 pages of 4096 bytes give 100.0.
    return double(residentPages) * double(pageSize) / 1048576.0;
}

std::string machineDescription() {
    std::string model = "?";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        // The text starts two characters past the colon, after its blank; a line that ends at the
        // colon keeps "?".
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon + 2 <= line.size()) model = line.substr(colon + 2);
        break;
    }
    return model + " · " + std::to_string(usableCores()) + " CPU";
}

}  // namespace veltrin
