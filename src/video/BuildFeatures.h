#pragma once
// Texts for the main window's missing-feature banner and the about box: what the build has
// found of its optional run-time libraries. Main thread.

#include <string>

namespace veltrin {

class BuildFeatures {
public:
    /// "Syphon: " and the frame-sharing backend's loaded path, else the loader's last error,
    /// else the translation of "chưa có". Does not trigger loading.
    static std::string syphonDetail();
};

}  // namespace veltrin
