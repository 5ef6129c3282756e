#pragma once
// Short video clips made for a test with the ffmpeg command-line tool, in a folder the test
// owns. Frame n of a clip is a flat grey of luma 16 + 20·n (so frames tell their order);
// the lossless codec keeps that exact.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace veltrin::test {

struct ClipSpec {
    int width = 64;
    int height = 48;
    int frames = 10;
    std::string rate = "25";
    std::string extension = "mkv";
    std::string codec = "ffv1";
};

inline std::filesystem::path makeClip(const std::filesystem::path& folder, const std::string& name,
                                      const ClipSpec& spec = {}) {
    const std::filesystem::path file = folder / (name + "." + spec.extension);
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'nullsrc=s=" + std::to_string(spec.width) + "x" +
        std::to_string(spec.height) + ":r=" + spec.rate + ",format=gray,geq=lum=16+20*N' -frames:v " +
        std::to_string(spec.frames) + " -pix_fmt yuv420p -c:v " + spec.codec + " '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + file.string());
    return file;
}

/// A faststart MP4 of ten frames (its index first, so it announces every frame), cut after
/// the number of bytes `keep` chooses from the whole file's bytes.
inline std::filesystem::path makeCutClip(const std::filesystem::path& folder, const std::string& name,
                                         const std::function<size_t(const std::string&)>& keep) {
    const auto whole =
        makeClip(folder, name + "-whole", {.frames = 10, .extension = "mp4", .codec = "libx264 -g 1 -movflags +faststart"});
    std::ifstream in(whole, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto file = folder / (name + ".mp4");
    std::ofstream(file, std::ios::binary) << data.substr(0, keep(data));
    return file;
}

/// Where the index of a makeCutClip file ends: keeping only that much leaves no frame.
inline size_t indexOnly(const std::string& data) { return data.find("mdat") + 4; }

}  // namespace veltrin::test
