#pragma once
// Texts of the main window's banner about optional runtimes that this machine lacks.
//
// ndiDetail() reports the NDI runtime: the path it was loaded from, else why loading failed,
// else (no load has completed yet) that there is none. It never starts a load itself.
// Called on the main thread; the bridge's answers it reads are [[thread_safe]].

#include <string>

namespace veltrin {

class BuildFeatures {
public:
    /// "NDI: " and the loaded path or the loader's reason; the translation of "NDI: chưa có"
    /// when there is neither.
    static std::string ndiDetail();
};

}  // namespace veltrin
