// Long sweep of damaged model files: every mutation (tests/matte/support/ModelMutations.h)
// of the fixture models (attribute_sweep.onnx carries convolution windows, a group and
// resize scales) is loaded and, when it loads, run once, exactly as an engine
// would. A damaged file must end in a typed error or a working model; a crash ends this
// program, and the case printed last replays it.
//
//   veltrin_bench_ModelMutationSweep [cases per model, default 100000] [first case, default 0]

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "matte/ModelRuntime.h"
#include "matte/support/ModelMutations.h"

namespace fs = std::filesystem;
using namespace veltrin;

namespace {

volatile sig_atomic_t g_case = -1;
char g_model[64] = "";

void reportCrash(int signal) {
    char line[160];
    const int n = snprintf(line, sizeof line, "\nCRASH (signal %d) at case %ld of %s\n", signal, long(g_case), g_model);
    if (n > 0) (void)!write(STDERR_FILENO, line, size_t(n));
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const long cases = argc > 1 ? std::atol(argv[1]) : 100000;
    const long first = argc > 2 ? std::atol(argv[2]) : 0;
    for (int signal : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT}) std::signal(signal, reportCrash);

    const fs::path fixtures = fs::path(VELTRIN_SOURCE_DIR) / "tests" / "fixtures" / "models";
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    SystemLog::setSinkForTesting([](const std::string&) {});
    // In memory where there is such a folder: a disk makes the sweep wait on every write.
    std::string folder = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                         "veltrin-sweep-XXXXXX";
    if (!mkdtemp(folder.data())) return 2;
    const fs::path file = fs::path(folder) / "damaged.onnx";
    auto runtime = ModelRuntime::openCV();
    long loaded = 0, refused = 0;
    for (const char* name :
         {"unbiased_convolution.onnx", "coefficient_grid.onnx", "recurrent_matte.onnx", "single_frame.onnx",
          "attribute_sweep.onnx"}) {
        snprintf(g_model, sizeof g_model, "%s", name);
        const test::ModelMutations mutations(readFile(fixtures / name).value_or(""));
        for (long n = first; n < first + cases; ++n) {
            g_case = sig_atomic_t(n);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << mutations(uint64_t(n));
            try {
                auto model = runtime->load(file, ComputeUnits::cpuOnly);
                TensorMap inputs;
                for (const auto& input : model->description().inputs) inputs[input.name] = Tensor::zeros(input.shape);
                TensorMap outputs;
                model->predict(inputs, outputs);
                ++loaded;
            } catch (const ModelRuntimeError&) {
                ++refused;
            }
            if ((n - first + 1) % 20000 == 0) fprintf(stderr, "%s: %ld cases\n", name, n - first + 1);
        }
    }
    fs::remove_all(folder);
    printf("%ld damaged models: %ld refused with a typed error, %ld loaded and ran; no crash\n", loaded + refused,
           refused, loaded);
    return 0;
}
