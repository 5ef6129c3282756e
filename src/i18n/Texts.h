#pragma once
// Keys whose Vietnamese wording is fixed here, once: short labels, the two texts that carry
// the NDI vendor's download address and the runtime loaders' reasons. Callers pass these constants to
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

    // Why the NDI runtime or the frame-sharing backend did not load. The loaders keep these
    // untranslated (the self test prints them as they are); the window shows them through
    // BuildFeatures::translatedReason, which knows every form listed here.
    static constexpr std::string_view ndiNotFound = "không tìm thấy libndi.so.6 hay libndi.so.5";
    static constexpr std::string_view ndiInitializeFailed = "NDIlib_initialize thất bại (CPU không hỗ trợ?)";
    /// Filled with the function's name.
    static constexpr std::string_view missingFunction = "thiếu hàm %@";
    static constexpr std::string_view frameSharingNotFound = "không tìm thấy libveltrin-framesharing.so";
    /// Filled with the backend's path.
    static constexpr std::string_view oldFrameSharingBackend =
        "%@: bản cũ, không có vfs_backend_v1 (cần giao diện bản 1+)";
    /// Stands for the path when the backend was already in the process.
    static constexpr std::string_view preloaded = "(đã nạp sẵn)";
};

}  // namespace veltrin
