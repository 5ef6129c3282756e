#pragma once
// Reads the first video track of a local movie file, frame by frame, as BGRA pixel buffers
// in track (presentation) order. The matte benchmark reads its clip through it and the
// media file source plays files with it.
//
// Only local files are opened: the path is handed to the demuxer as a "file:" URL with the
// protocol whitelist "file", so neither the path nor a playlist inside the file can make it
// reach the network or another protocol.
//
// Threading and lifecycle
// - One reader belongs to one thread at a time; it has no lock. Decoding may use the
//   codec's own worker threads, which end with the reader.
// - Frames come from the reader's pool; a frame the caller keeps is simply not reused, so
//   holding frames costs memory, never correctness. Frames outlive the reader.
//
// Errors: open() gives null and a description when the file, its video track or its
// decoder cannot be opened. nextFrame() gives null at the end of the track and after a
// failure that ends reading (error() then says why); a single undecodable packet is
// skipped, as players do.

#include <filesystem>
#include <memory>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

class VideoFileReader {
public:
    /// What the container says of the track, before any frame is decoded.
    struct TrackInfo {
        int width = 0;
        int height = 0;
        /// Frames per second the container announces (average rate, else the base rate);
        /// 0 when it announces none.
        double nominalFrameRate = 0.0;
    };

    /// When the decoder's threads work.
    enum class Decoding {
        /// Following frames are decoded in the background while the caller works on one:
        /// the most frames per second, for playing.
        ahead,
        /// All decoding happens inside nextFrame() (on several threads where the codec
        /// allows), so nothing competes with the caller's own work between two calls: for
        /// measuring that work.
        withinCall,
    };

    /// Opens the file and the decoder of its first video track. Null, with `error` set
    /// (when given), when the file cannot be opened or holds no decodable video track.
    static std::unique_ptr<VideoFileReader> open(const std::filesystem::path& path, std::string* error = nullptr,
                                                 Decoding decoding = Decoding::ahead);

    ~VideoFileReader();
    VideoFileReader(const VideoFileReader&) = delete;
    VideoFileReader& operator=(const VideoFileReader&) = delete;

    const TrackInfo& trackInfo() const;

    /// The next frame ('BGRA', alpha 255), or null once the track has ended or reading
    /// failed. Each call decodes only as far as the next frame.
    PixelBufferRef nextFrame();

    /// Why reading stopped before the end of the track; empty otherwise.
    const std::string& error() const;

    struct Impl;

private:
    explicit VideoFileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
