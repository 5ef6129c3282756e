#pragma once
// Keys whose Vietnamese wording is fixed here, once: short labels and the two texts that
// carry the NDI vendor's download address. Callers pass these constants to
// Localization::string() instead of retyping the text, so the key always matches its table
// entry (a test checks that each one is there).

#include <string_view>

namespace veltrin {

struct Texts {
    static constexpr std::string_view colorSection = "MÀU";
    static constexpr std::string_view beautySection = "LÀM ĐẸP";
    static constexpr std::string_view stabilitySection = "ỔN ĐỊNH";
    static constexpr std::string_view saturation = "Độ bão hoà";
    static constexpr std::string_view tint = "Sắc thái";
    static constexpr std::string_view shadows = "Vùng tối";
    static constexpr std::string_view reset = "Đặt lại";
    static constexpr std::string_view solidColor = "Màu trơn";
    static constexpr std::string_view blue = "Xanh dương";
    static constexpr std::string_view performance = "Hiệu năng";
    static constexpr std::string_view balanced = "Cân bằng";
    static constexpr std::string_view virtualCamera = "Camera ảo";
    static constexpr std::string_view device = "Thiết bị";
    static constexpr std::string_view automatic = "Tự động";
    static constexpr std::string_view nvidiaRtx = "NVIDIA RTX";
    static constexpr std::string_view notAssigned = "chưa gắn";
    static constexpr std::string_view off = "TẮT";

    static constexpr std::string_view ndiDownloadAddress = "https://ndi.video/tools/";
    /// Shown when the NDI runtime is missing.
    static constexpr std::string_view ndiMissing =
        "Máy này chưa có NDI — cài NDI Tools tại https://ndi.video/tools/.";
    /// The hint appended when both NDI and Syphon are missing.
    static constexpr std::string_view ndiAndSyphonMissing =
        "cài NDI Tools (https://ndi.video/tools/) hoặc cài lại Veltrin bằng cmake --install để có Syphon.";
};

}  // namespace veltrin
