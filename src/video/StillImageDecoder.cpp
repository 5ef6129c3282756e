/*
 * Decodes one picture file into a pixel buffer, or gives the reason why not. decodeStillImage()
 * first checks the file's status and the remembered refusals, then decodeKnownFile() reads the
 * bytes, checks the header and picks a decoder by format. The OpenCV and libheif paths meet in
 * fromMat(), which makes the premultiplied BGRA buffer; a GIF goes to the video reader, whose
 * first frame is returned as it is. The outcome then updates the refusals, which are shared by all
 * callers under their own lock.
 */
#include "video/StillImageDecoder.h"

#include <libheif/heif.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ flags only
#include <opencv2/imgproc.hpp>

#include "base/FileIO.h"
#include "matte/PictureCodecs.h"
#include "video/PictureHeader.h"
#include "video/VideoFileReader.h"

namespace veltrin {

namespace {

// The limits are the video reader's own, so stills and video files are held to the same size.
constexpr int maxWidth = VideoFileReader::maxWidth;
constexpr int maxHeight = VideoFileReader::maxHeight;

// Larger files are refused unread: a picture within the size limit fits in far less.
constexpr size_t maxFileBytes = size_t(256) << 20;

StillImage refused(std::string reason) { return {nullptr, std::move(reason), false}; }

std::string sizeRefusal(int width, int height) {
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) + " above " +
           std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
}

/// Copies an 8-bit picture of 1, 3 or 4 channels (BGR order) into a new BGRA buffer,
/// premultiplying a picture that has alpha.
StillImage fromMat(cv::Mat picture) {
    if (picture.empty()) return refused("the picture could not be decoded");
    // Measured again after decoding, because an EXIF quarter turn swaps the width and height that
    // the header gave.
    if (picture.cols > maxWidth || picture.rows > maxHeight) return refused(sizeRefusal(picture.cols, picture.rows));
    if (picture.depth() != CV_8U) {
        cv::Mat eight;
        // 65535 / 257 is exactly 255, so 16-bit white stays white. Other depths are taken as 0 to
        // 1 and multiplied by 255; convertTo clamps what falls outside the byte range.
        picture.convertTo(eight, CV_8U, picture.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
        picture = eight;
    }
    cv::Mat bgra;
    switch (picture.channels()) {
        case 1: cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA); break;
        // Multiplies the colour channels by alpha: a value of 200 at alpha 128 becomes about 100.
        // Callers must therefore pass straight alpha.
        case 4: cv::cvtColor(picture, bgra, cv::COLOR_RGBA2mRGBA); break;  // alpha is the 4th either way
        default: return refused("unsupported number of colour channels");
    }
    PixelBufferRef buffer = PixelBuffer::create(bgra.cols, bgra.rows, PixelFormat::bgra);
    if (!buffer) return refused("out of memory");
    // Copied row by row, since the two pictures may pad their rows differently.
    for (int y = 0; y < bgra.rows; ++y) std::memcpy(buffer->row(y), bgra.ptr(y), size_t(bgra.cols) * 4);
    return {buffer, {}, false};
}

StillImage decodeWithOpenCV(std::string_view bytes, PictureHeader::Format format) {
    // JPEG from cameras needs its EXIF turn, which only the colour mode applies; the other
    // formats may carry alpha, which only the unchanged mode keeps.
    const bool jpeg = format == PictureHeader::Format::jpeg;
    try {
        // The Mat is a view of the bytes, not a copy, so they must outlive it. The cast to int
        // holds because readFile is given a limit of 268435456 bytes.
        const cv::Mat encoded(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
        const cv::Mat picture = PictureCodecs::decode(encoded, jpeg ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
        // An empty result may mean that the decoder library did not load, which gets its own
        // reason; otherwise fromMat() refuses the empty picture.
        if (picture.empty()) {
            if (std::optional<std::string> missing = PictureCodecs::loadError()) return refused("no picture decoder: " + *missing);
        }
        return fromMat(picture);
    } catch (const cv::Exception& error) {
        return refused("the picture could not be decoded");
    }
}

StillImage decodeWithLibheif(std::string_view bytes) {
    // The context keeps pointing into `bytes`, which the caller holds until this function returns.
    // The owners are released in reverse order: image, handle, context.
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return refused("out of memory");
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok) {
        return refused("not a readable HEIF file");
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle) {
        return refused("no picture in the HEIF file");
    }
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle,
                                                                                 heif_image_handle_release);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return refused("no picture size in the HEIF file");
    // decodeKnownFile() leaves the HEIF size check to this function, so it has to come before
    // heif_decode_image allocates the picture.
    if (width > maxWidth || height > maxHeight) return refused(sizeRefusal(width, height));
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
            heif_error_Ok ||
        !rawImage) {
        return refused("the HEIF picture could not be decoded");
    }
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    // A row needs four bytes per pixel, so a width of 101 needs a stride of at least 404; a larger
    // stride is padding, which the Mat below steps over.
    if (!pixels || decodedWidth <= 0 || decodedHeight <= 0 || stride < decodedWidth * 4) {
        return refused("the HEIF picture could not be decoded");
    }
    const cv::Mat rgba(decodedHeight, decodedWidth, CV_8UC4, const_cast<uint8_t*>(pixels), size_t(stride));
    cv::Mat bgra;
    // Swaps red and blue into a new buffer and leaves alpha straight, since fromMat()
    // premultiplies afterwards.
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    return fromMat(bgra);
}

// Opens the file again by path instead of using the bytes already read. An empty reader error
// after a missing frame means the file simply held no picture.
StillImage decodeWithVideoReader(const std::filesystem::path& path) {
    VideoFileReader::OpenError error;
    auto reader = VideoFileReader::open(path, &error, VideoFileReader::Decoding::withinCall, 1);
    if (!reader) return refused(error.text);
    PixelBufferRef frame = reader->nextFrame();
    if (!frame) return refused(reader->error().empty() ? "no picture in the file" : reader->error());
    return {frame, {}, false};
}

// Files refused lately, by path, with what they were when refused: one that has not changed
// since is refused again without being read, however often a channel retries it.
class Refusals {
public:
    // All four fields must match. Replacing a file normally changes its inode, and writing to it
    // in place changes its modification time.
    struct Identity {
        dev_t device;
        ino_t inode;
        off_t size;
        int64_t modifiedNs;
        bool operator==(const Identity&) const = default;
    };

    static Identity of(const struct stat& status) {
        return {status.st_dev, status.st_ino, status.st_size,
                int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    }

    std::optional<std::string> find(const std::string& path, const Identity& identity) {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(path);
        // An entry for a changed file counts as absent; it stays until remember() overwrites it or
        // forget() drops it.
        if (found == m_entries.end() || !(found->second.first == identity)) return std::nullopt;
        return found->second.second;
    }

    void remember(const std::string& path, const Identity& identity, const std::string& reason) {
        std::lock_guard guard(m_lock);
        // Makes room only for a new path. The map is sorted by path, so the entry dropped is the
        // first in that order, not the oldest.
        if (m_entries.size() >= capacity && !m_entries.contains(path)) m_entries.erase(m_entries.begin());
        m_entries[path] = {identity, reason};
    }

    void forget(const std::string& path) {
        std::lock_guard guard(m_lock);
        m_entries.erase(path);
    }

private:
    static constexpr size_t capacity = 64;
    std::mutex m_lock;
    std::map<std::string, std::pair<Identity, std::string>> m_entries;
};

Refusals& refusals() {
    // Never destroyed, so a thread still decoding while the process exits can go on using it.
    static auto* instance = new Refusals;
    return *instance;
}

StillImage decodeKnownFile(const std::filesystem::path& path) {
    const std::optional<std::string> bytes = readFile(path, nullptr, maxFileBytes);
    // errno still belongs to readFile here; a call placed in between could overwrite it.
    if (!bytes) return refused(errno == EFBIG ? "a file larger than 256 MB" : std::strerror(errno));
    const PictureHeader header = PictureHeader::read(*bytes);
    if (!header.problem.empty()) return refused(header.problem);
    using Format = PictureHeader::Format;
    if (header.format != Format::heif) {
        // Sizes are checked before any decoder sees the file: a decoder sizes its picture by
        // the header and allocates it before it reads a single pixel.
        if (header.width <= 0 || header.height <= 0) return refused("no picture size in the file");
        if (header.width > maxWidth || header.height > maxHeight) {
            // Header sizes can exceed an int, so they are capped for the message: 5000000000 is
            // shown as 2147483647.
            return refused(sizeRefusal(int(std::min<int64_t>(header.width, INT32_MAX)),
                                       int(std::min<int64_t>(header.height, INT32_MAX))));
        }
    }
    switch (header.format) {
    case Format::heif: return decodeWithLibheif(*bytes);
    case Format::gif: return decodeWithVideoReader(path);
    default: return decodeWithOpenCV(*bytes, header.format);
    }
}

}  // namespace

StillImage decodeStillImage(const std::filesystem::path& path) {
    struct stat status {};
    // A failed stat is not remembered, as there is no identity to store; a file that appears later
    // is tried at once.
    if (::stat(path.c_str(), &status) != 0) return refused(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return refused("not a regular file");
    // Taken before the file is read: if it changes during decoding, the stored identity is the
    // older one and the next call reads it again.
    const Refusals::Identity identity = Refusals::of(status);
    // The last field is true only here, marking a refusal that was answered from memory.
    if (auto reason = refusals().find(path.string(), identity)) return {nullptr, std::move(*reason), true};
    StillImage image = decodeKnownFile(path);
    if (image.buffer) {
        refusals().forget(path.string());
    } else {
        refusals().remember(path.string(), identity, image.reason);
    }
    return image;
}

}  // namespace veltrin
