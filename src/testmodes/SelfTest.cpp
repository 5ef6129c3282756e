#include "testmodes/SelfTest.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "matte/ModelCatalog.h"
#include "matte/RVMEngine.h"
#include "matte/Veltrin.h"
#include "testmodes/BenchText.h"
#include "video/NDIBridge.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin::SelfTest {

int run(std::ostream& out) {
    // A path or a loader's reason is one line, whatever bytes it holds.
    const bool frameSharing = SYBSyphon::loadFramework();
    if (frameSharing) {
        out << "SYPHON OK " << printableText(SYBSyphon::loadedPath().value_or("")) << '\n';
    } else {
        out << syphonFailPrefix << printableText(SYBSyphon::lastError().value_or("không rõ lý do")) << '\n';
    }

    if (ndb_load()) {
        const char* path = ndb_loaded_path();
        out << "NDI OK " << printableText(path ? path : "") << '\n';
    } else {
        const char* error = ndb_last_error();
        out << "NDI FAIL " << printableText(error ? error : "không tìm thấy libndi") << '\n';
    }

    out << (RVMEngine::isAvailable() ? "RVM OK" : "RVM FAIL model chưa được đóng gói") << '\n';

    // The bundled resources only: a model the user added elsewhere is not part of the install.
    const std::filesystem::path models = ModelCatalog::bundledModelsFolder();
    for (Veltrin::Grid grid : Veltrin::grids) {
        const std::string name(Veltrin::baseName(grid));
        std::error_code error;
        const bool found = std::filesystem::is_regular_file(models / (name + ".onnx"), error);
        out << "VELTRIN " << name << ' ' << (found ? "OK" : "FAIL thiếu trong app") << '\n';
    }
    out.flush();
    return frameSharing ? 0 : 1;
}

void runAndExit() {
    const int code = run(std::cout);
    std::cout.flush();
    std::fflush(stdout);
    // The runtimes just loaded may hold threads: end without running static destructors.
    std::_Exit(code);
}

}  // namespace veltrin::SelfTest
