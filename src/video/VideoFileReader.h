#pragma once
// Reads the first video track of a local movie file, frame by frame, as BGRA pixel buffers
// in track (presentation) order. The matte benchmark reads its clip through it and the
// media file source plays files with it.
//
// Only what a local file holds is read, so a hostile file can neither hang the reader nor
// make it grow without bound:
// - the path is opened here, without waiting, and only a regular file is read (a FIFO,
//   device or folder is refused); the demuxer reads that one descriptor, never a protocol,
//   so no name, playlist or reference inside the file reaches the network or another file;
// - only containers that hold their own media are read (no playlist or concatenation
//   script, no image-sequence pattern);
// - pictures above maxWidth × maxHeight are refused, decoding ahead holds at most about
//   decodeAheadBytes of pictures, and one packet may take at most maxPacketBytes of the file.
//
// Threading and lifecycle
// - One reader belongs to one thread at a time; it has no lock. Decoding may use the
//   codec's own worker threads, which end with the reader.
// - Frames come from the reader's pool; a frame the caller keeps is simply not reused, so
//   holding frames costs memory, never correctness. Frames outlive the reader.
//
// Errors: open() gives null and an OpenError (its kind, for a caller's own wording, and a
// short English reason that names no path) when the file, its video track or its decoder
// cannot be opened. nextFrame() gives null at the end of the track and after a failure
// that ends reading; error() then says why, also when the file ends before the frames its
// container announces. A single undecodable packet is skipped, as players do.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

class PixelBufferPool;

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

    static constexpr int maxWidth = 8192;
    static constexpr int maxHeight = 8192;
    static constexpr int64_t decodeAheadBytes = int64_t(512) << 20;
    static constexpr int64_t maxPacketBytes = int64_t(128) << 20;

    /// Why open() refused a file.
    struct OpenError {
        enum class Kind {
            cannotOpen,         ///< missing, no permission, a symbolic link loop…
            notRegularFile,     ///< a folder, FIFO, socket or device
            unsupportedFormat,  ///< not a container that holds its own media
            noVideoTrack,       ///< audio only, or no track at all
            noDecoder,
            pictureTooLarge,    ///< above maxWidth × maxHeight, or no size can be read
            unreadable,         ///< the container or decoder failed while opening
        };
        Kind kind = Kind::cannotOpen;
        std::string text;
    };

    /// The name of the codec's worker threads, whichever thread opens the file.
    static constexpr const char* codecThreadName = "media.codec";

    /// Opens the file and the decoder of its first video track. Null, with `error` filled
    /// (when given), when the file is refused.
    /// `decoderThreads` caps the codec's worker threads (0: as many as the machine has, within
    /// the decoding-ahead budget); a player that runs beside others keeps it small.
    static std::unique_ptr<VideoFileReader> open(const std::filesystem::path& path, OpenError* error = nullptr,
                                                 Decoding decoding = Decoding::ahead, int decoderThreads = 0);

    ~VideoFileReader();
    VideoFileReader(const VideoFileReader&) = delete;
    VideoFileReader& operator=(const VideoFileReader&) = delete;

    const TrackInfo& trackInfo() const;

    /// The next frame ('BGRA', alpha 255), or null once the track has ended or reading
    /// failed. Each call decodes only as far as the next frame.
    PixelBufferRef nextFrame();
    /// Seconds on the track's own timeline of the frame nextFrame() returned last (the
    /// decoder's best guess of its presentation time); NaN when the file gives none.
    double presentationTime() const;

    /// Why reading stopped before the end of the track; empty otherwise.
    const std::string& error() const;

    /// Starts the track again at its first frame on the file already open, keeping the
    /// decoder, its threads and its pictures: a looping player's next pass without opening
    /// the file anew. Only for a track that ended cleanly in a container whose seek lands
    /// exactly on the first frame (QuickTime and MP4); false otherwise, the reader unchanged,
    /// and the caller opens the file again.
    bool rewind();

    /// The pool the frames come from (null before the first frame). A player that reads the
    /// same file again hands it to the next reader with useFramePool(), so looping does not
    /// allocate and fault in every picture again; a pool of another size is replaced.
    std::shared_ptr<PixelBufferPool> framePool() const;
    void useFramePool(std::shared_ptr<PixelBufferPool> pool);

    struct Impl;

private:
    explicit VideoFileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
