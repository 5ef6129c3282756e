/*
 * Runs person segmentation on a serial queue and folds the resulting mask into another engine's
 * alpha. start() queues a task that shrinks a large BGRA frame, segments it and stores an 8-bit
 * mask in the Job, whose accessors block until then. The caller passes that mask to a fuse()
 * overload, which changes the alpha in place and then lifts the guide's keep bytes through
 * raiseKeep(). The Worker is shared between the assist and its queued tasks, while the working
 * buffers belong to the fusions alone and carry no lock.
 */
#include "matte/PersonAssist.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Environment.h"
#include "base/FileIO.h"
#include "base/Parallel.h"
#include "base/PixelBufferPool.h"
#include "base/Paths.h"
#include "matte/AssistFusion.h"
#include "matte/MaskOps.h"

namespace veltrin {

namespace {

constexpr const char* queueLabel = "com.ordwell.veltrin.vision";
// Both counts only decide how rows are split for the parallel loops. Every output row is computed
// from its own inputs, so changing a count does not change the result.
constexpr int assistBands = 12;
constexpr int guideBands = 8;

bool isAssistByteMask(const PixelBuffer* buffer) {
    return buffer && buffer->format() == PixelFormat::oneComponent8 && buffer->planeCount() > 0 &&
           buffer->data() != nullptr;
}

// Values at or below edge0 give 0, values at or above edge1 give 1, with a smooth curve between.
// With edges 0.4 and 0.7, byte 140 is 0.549, so t is about 0.497 and the entry about 0.495. edge1
// must differ from edge0, or the division has no meaning.
void fillSmoothstep(std::array<float, 256>& table, float edge0, float edge1) {
    for (int i = 0; i < 256; ++i) {
        const float v = float(i) / 255.0f;
        const float t = std::clamp((v - edge0) / (edge1 - edge0), 0.0f, 1.0f);
        table[size_t(i)] = t * t * (3.0f - 2.0f * t);
    }
}

std::string qualityName(SegmentationQuality quality) {
    switch (quality) {
    case SegmentationQuality::accurate: return "accurate";
    case SegmentationQuality::fast: return "fast";
    case SegmentationQuality::balanced: break;
    }
    // Balanced leaves the switch and lands here, so a value outside the enumeration also gets a
    // valid name. rawValue() ends the same way with "fused".
    return "balanced";
}

std::string lowercased(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::optional<std::filesystem::path> dumpFolderFromEnvironment() {
    auto text = Environment::value("VELTRIN_DUMP");
    if (!text) return std::nullopt;
    // Only a lone "~" or a leading "~/" is expanded, so "~/masks" becomes masks under the home
    // folder. Something like "~other/masks" is taken literally, and a relative path stays relative
    // to the working directory.
    if (*text == "~") return Paths::homeFolder();
    if (text->rfind("~/", 0) == 0) return Paths::homeFolder() / text->substr(2);
    return std::filesystem::path(*text);
}

/// The segmenter's person mask as 'L008': 8-bit masks pass through, float masks are
/// converted, anything else is no mask.
PixelBufferRef byteMask(const PixelBufferRef& mask) {
    if (!mask || mask->planeCount() == 0 || !mask->data()) return nullptr;
    // The same buffer is returned, not a copy, so the job's mask then shares its pixels with the
    // segmenter's result.
    if (mask->format() == PixelFormat::oneComponent8) return mask;
    if (mask->format() != PixelFormat::oneComponent32Float) return nullptr;
    auto converted = PixelBuffer::create(mask->width(), mask->height(), PixelFormat::oneComponent8);
    if (!converted || !MaskOps::copy(*mask, *converted)) return nullptr;
    return converted;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Mode, tables

std::optional<PersonAssist::Mode> PersonAssist::modeFromRawValue(std::string_view raw) {
    if (raw == "rvm") return Mode::rvm;
    if (raw == "vision") return Mode::vision;
    if (raw == "fused") return Mode::fused;
    return std::nullopt;
}

std::string_view PersonAssist::rawValue(Mode mode) {
    switch (mode) {
    case Mode::rvm: return "rvm";
    case Mode::vision: return "vision";
    case Mode::fused: break;
    }
    return "fused";
}

PersonAssist::Tables PersonAssist::Tables::make() {
    Tables tables;
    // In byte terms, fill is 0 up to 101 and 1 from 179, gateNear is 0 up to 7 and 1 from 64, and
    // gateStrong is 0 up to 127 and 1 from 205.
    fillSmoothstep(tables.fill, 0.4f, 0.7f);
    fillSmoothstep(tables.gateNear, 0.03f, 0.25f);
    fillSmoothstep(tables.gateStrong, 0.5f, 0.8f);
    for (size_t i = 0; i < 256; ++i) {
        // Adding 0.5 before the truncating cast rounds to nearest: entry 200 has a gate of about
        // 0.992, which gives 253.48 and is stored as 253.
        tables.strongBytes[i] = uint8_t(std::min(tables.gateStrong[i] * 255.0f + 0.5f, 255.0f));
    }
    return tables;
}

// ---------------------------------------------------------------------------------------
// Job

void PersonAssist::Job::cancel() {
    // This only sets a flag, which the queued task reads once before it starts work. A cancelled
    // job therefore still finishes when its turn comes or its task is dropped, and wait() blocks
    // until then.
    std::lock_guard guard(m_flagLock);
    m_cancelledFlag = true;
}

bool PersonAssist::Job::isCancelled() const {
    std::lock_guard guard(m_flagLock);
    return m_cancelledFlag;
}

void PersonAssist::Job::wait() const {
    std::unique_lock guard(m_groupLock);
    // The predicate covers spurious wake-ups and also lets a caller through at once when the job
    // finished before the wait began.
    m_groupLeft.wait(guard, [&] { return m_finished; });
}

bool PersonAssist::Job::isFinished() const {
    std::lock_guard guard(m_groupLock);
    return m_finished;
}

PixelBufferRef PersonAssist::Job::mask() const {
    wait();
    // Reading without the lock works because wait() has already seen m_finished under it, and
    // finish() never writes the result again after that.
    return m_mask;
}

double PersonAssist::Job::milliseconds() const {
    wait();
    return m_milliseconds;
}

void PersonAssist::Job::finish(PixelBufferRef mask, double milliseconds) {
    std::lock_guard guard(m_groupLock);
    // A job can be finished twice, first by its task and then by the ticket released with that
    // task. This test keeps the late empty result from replacing the real mask.
    if (m_finished) return;
    m_mask = std::move(mask);
    m_milliseconds = milliseconds;
    m_finished = true;
    m_groupLeft.notify_all();
}

// ---------------------------------------------------------------------------------------
// Segmentation on the queue

struct PersonAssist::Worker {
    std::shared_ptr<Clock> clock;
    std::unique_ptr<PersonSegmenter> segmenter;
    std::unique_ptr<PixelBufferPool> inputPool;
    int inputW = 0;
    int inputH = 0;

    /// The frame reduced to at most maximumInputSide on its long side, from a recycled
    /// pool of three; nothing when the frame is small enough, not BGRA, or scaling fails.
    PixelBufferRef smallInput(const PixelBuffer& frame) {
        const int width = frame.width();
        const int height = frame.height();
        if (frame.format() != PixelFormat::bgra || frame.data() == nullptr) return nullptr;
        if (width <= maximumInputSide && height <= maximumInputSide) return nullptr;
        const double scale = double(maximumInputSide) / double(std::max(width, height));
        // Rounds to the nearest pixel, clears the lowest bit to make the side even, and keeps at
        // least 2. For a 1280 × 722 frame the scale is 0.5, so 361 becomes 360 and the result is
        // 640 × 360.
        auto reduced = [scale](int side) { return std::max(int(std::lround(side * scale)) & ~1, 2); };
        const int newWidth = reduced(width);
        const int newHeight = reduced(height);
        // A pool serves one size only, so it is rebuilt when the reduced size changes. No lock is
        // needed because the serial queue runs one task at a time.
        if (!inputPool || inputW != newWidth || inputH != newHeight) {
            inputPool = std::make_unique<PixelBufferPool>(newWidth, newHeight, PixelFormat::bgra, 3);
            inputW = newWidth;
            inputH = newHeight;
        }
        PixelBufferRef buffer = inputPool->acquire();
        if (!buffer) return nullptr;
        try {
            // cv::Mat has no constructor for const pixels, hence the cast; the source is only
            // read. Both matrices wrap existing memory with its own row stride, so nothing is
            // copied here.
            const cv::Mat source(height, width, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
            cv::Mat destination(newHeight, newWidth, CV_8UC4, buffer->data(), buffer->bytesPerRow());
            cv::resize(source, destination, destination.size(), 0, 0, cv::INTER_AREA);
            // cv::resize allocates new memory if the destination does not fit its needs. The
            // pixels would then not be in the pooled buffer, so that case counts as a failure.
            if (destination.data != buffer->data()) return nullptr;
        } catch (const cv::Exception&) {
            return nullptr;
        }
        return buffer;
    }

    // Every path ends in finish(), because waiters would otherwise block. An error or exception
    // leaves the mask null but still reports the elapsed time, which includes shrinking and mask
    // conversion.
    void run(Job& job, const PixelBufferRef& frame) {
        const double start = clock->now();
        PixelBufferRef mask;
        if (segmenter && frame) {
            const PixelBufferRef small = smallInput(*frame);
            Segmentation result;
            try {
                // A null small input does not mean failure: the frame is then segmented at its
                // full size, also when the pool or the scaling failed.
                result = segmenter->segment(small ? *small : *frame, SegmentationRequest{});
            } catch (...) {
                // A backend that throws anyway must not take the queue's thread with it.
                result.error = "segmenter threw";
            }
            if (!result.error) mask = byteMask(result.personMask);
        }
        job.finish(std::move(mask), (clock->now() - start) * 1000.0);
    }
};

namespace {
/// Finishes its job, with no mask, when the queued task is destroyed without having run
/// (the assist and its queue went away first); after a run it changes nothing.
struct JobTicket {
    explicit JobTicket(std::function<void()> onDrop) : drop(std::move(onDrop)) {}
    ~JobTicket() { drop(); }
    std::function<void()> drop;
};

// A missing factory, a throwing factory and one that returns null all look the same to callers,
// which need only test the pointer.
std::unique_ptr<PersonSegmenter> makeSegmenter(const PersonSegmenter::Factory& factory) {
    if (!factory) return nullptr;
    try {
        return factory();
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

PersonAssist::PersonAssist(Mode mode, PersonSegmenter::Factory segmenters)
    : PersonAssist(mode, std::move(segmenters), Options{}) {}

PersonAssist::PersonAssist(Mode mode, PersonSegmenter::Factory segmenters, Options options)
    : m_mode(mode),
      m_tables(Tables::make()),
      m_clock(options.clock ? std::move(options.clock) : Clock::system()),
      m_segmenters(std::move(segmenters)),
      m_worker(std::make_shared<Worker>()),
      m_threeWay(std::make_unique<AssistFusion>()),
      m_queue(std::make_unique<SerialQueue>(queueLabel, m_clock, options.threading)) {
    // The worker is filled in before any task can be queued, so the segmenter can be configured on
    // this thread without racing the queue.
    m_worker->clock = m_clock;
    m_worker->segmenter = makeSegmenter(m_segmenters);
    m_dumpDirectory = dumpFolderFromEnvironment();

    PersonSegmenter* segmenter = m_worker->segmenter.get();
    SegmentationQuality quality = forcedQuality().value_or(SegmentationQuality::balanced);
    if (segmenter) {
        segmenter->setQuality(quality);
        // The level is read back because the segmenter may settle on another one than requested.
        // The reported text and warmUp() then use the level actually in force.
        quality = segmenter->quality();
    }
    m_quality = quality;
    std::string hardware = "auto";
    // The order of the tests matters: when the variable turns the preference off, the segmenter is
    // never asked to use an accelerator.
    if (!Environment::isOff("VELTRIN_VISION_ANE") && segmenter && preferNeuralEngine(*segmenter)) {
        hardware = "Neural Engine";
    }
    {
        std::lock_guard guard(m_statusLock);
        m_qualityText = qualityName(quality);
        m_hardwareNote = hardware;
        m_backendName = segmenter ? segmenter->backendName() : std::string();
    }
    if (m_dumpDirectory) ensureDirectory(*m_dumpDirectory);
}

PersonAssist::~PersonAssist() {
    // The queue goes first (it is declared last): pending jobs are discarded and finish
    // empty, a running one completes while everything it reaches is still here.
    m_queue.reset();
}

std::optional<SegmentationQuality> PersonAssist::forcedQuality() {
    const auto text = Environment::value("VELTRIN_VISION");
    if (!text) return std::nullopt;
    const std::string level = lowercased(*text);
    if (level == "fast") return SegmentationQuality::fast;
    if (level == "balanced") return SegmentationQuality::balanced;
    if (level == "accurate") return SegmentationQuality::accurate;
    return std::nullopt;
}

bool PersonAssist::preferNeuralEngine(PersonSegmenter& segmenter) { return segmenter.preferAccelerator(); }

std::string PersonAssist::qualityText() const {
    std::lock_guard guard(m_statusLock);
    return m_qualityText;
}

std::string PersonAssist::hardwareNote() const {
    std::lock_guard guard(m_statusLock);
    return m_hardwareNote;
}

std::string PersonAssist::backendName() const {
    std::lock_guard guard(m_statusLock);
    return m_backendName;
}

void PersonAssist::warmUp() {
    auto black = PixelBuffer::create(640, 360, PixelFormat::bgra);
    if (!black) return;
    black->fill(0);
    auto segmenter = makeSegmenter(m_segmenters);
    if (!segmenter) return;
    // m_quality is written only by the constructor, so it can be read here while jobs run on the
    // queue.
    segmenter->setQuality(m_quality);
    preferNeuralEngine(*segmenter);
    try {
        segmenter->segment(*black, SegmentationRequest{});
    } catch (...) {
        // A warm-up only loads things; whatever goes wrong shows again on a real frame.
    }
}

PersonAssist::JobRef PersonAssist::start(PixelBufferRef frame) {
    // Job's constructor is private and open to PersonAssist as a friend, which std::make_shared
    // could not use.
    JobRef job(new Job());
    auto ticket = std::make_shared<JobTicket>([job] { job->finish(nullptr, 0.0); });
    // The closure holds the worker, job, ticket and frame, so all four outlive the caller's
    // references. If the queue discards the closure, the ticket's destructor finishes the job;
    // after a normal run that second finish is ignored.
    m_queue->async([worker = m_worker, job, ticket, frame = std::move(frame)] {
        if (job->isCancelled()) {
            job->finish(nullptr, 0.0);
            return;
        }
        worker->run(*job, frame);
    });
    return job;
}

// ---------------------------------------------------------------------------------------
// Fusion

bool PersonAssist::ensureCapacity(int64_t pixels) {
    if (m_capacity >= pixels) return true;
    // The buffers are emptied first so that growing does not copy stale pixels, and the capacity
    // is zeroed so that a failed attempt is not mistaken for usable memory on the next call.
    m_scaled = {};
    m_inner = {};
    m_near = {};
    m_capacity = 0;
    try {
        m_scaled.resize(size_t(pixels));
        m_inner.resize(size_t(pixels));
        m_near.resize(size_t(pixels));
    } catch (const std::bad_alloc&) {
        m_scaled = {};
        m_inner = {};
        m_near = {};
        return false;
    }
    m_capacity = pixels;
    return true;
}

bool PersonAssist::fuse(const PixelBufferRef& intoRef, const PixelBufferRef& visionRef,
                        const PixelBufferRef& guide) {
    if (!isAssistByteMask(intoRef.get()) || !isAssistByteMask(visionRef.get())) return false;
    PixelBuffer& into = *intoRef;
    const int width = into.width();
    const int height = into.height();
    if (width < 9 || height < 9) return false;
    if (!ensureCapacity(int64_t(width) * height)) return false;
    // The mask is dumped before scaling, so the file shows it at the segmenter's own size, even
    // when a later step makes the fusion fail.
    dump(*visionRef);

    uint8_t* scaled = m_scaled.data();
    if (!AssistFusion::scalePlanar(*visionRef, scaled, width, height)) return false;

    const uint8_t* fill = scaled;
    if (m_mode == Mode::vision) {
        // Rows are copied one by one because the alpha has its own row stride, while the working
        // buffer is packed at exactly width bytes per row. The guide later gets this scaled mask
        // as it is, without the fill curve.
        for (int y = 0; y < height; ++y) std::memcpy(into.row(y), scaled + size_t(y) * width, size_t(width));
    } else {
        uint8_t* inner = m_inner.data();
        uint8_t* near = m_near.data();
        // The minimum shrinks the person to a reliable core used for filling, and the maximum
        // widens it into a zone where the engine's alpha may stay. Both run before the alpha is
        // touched, so a failure here leaves it unchanged.
        if (!AssistFusion::minimumFilter(scaled, inner, width, height, 2 * innerRadius + 1) ||
            !AssistFusion::maximumFilter(scaled, near, width, height, 2 * nearRadius + 1)) {
            return false;
        }
        const Tables& t = m_tables;
        forEachBand(height, assistBands, [&](int firstRow, int endRow) {
            for (int y = firstRow; y < endRow; ++y) {
                uint8_t* alpha = into.row(y);
                uint8_t* innerRow = inner + size_t(y) * width;
                const uint8_t* nearRow = near + size_t(y) * width;
                for (int x = 0; x < width; ++x) {
                    const uint8_t a = alpha[x];
                    // Alpha survives if a person is near or if it is strong by itself. With no
                    // person near, an alpha of 100 has gate 0 and vanishes, while 200 has gate
                    // 0.992 and becomes 198.
                    const float gate = std::max(t.gateNear[nearRow[x]], t.gateStrong[a]);
                    const float f = t.fill[innerRow[x]] * 255.0f;
                    // The larger of gated alpha and fill wins, so fusion can fill holes: where the
                    // eroded mask is 179 or more, f is 255 and the pixel becomes opaque whatever
                    // the engine said.
                    alpha[x] = uint8_t(std::min(std::max(float(a) * gate, f) + 0.5f, 255.0f));
                    // The eroded value has been used by now, so its place is reused for the fill
                    // value that raiseKeep() reads after the loop.
                    innerRow[x] = uint8_t(std::min(f + 0.5f, 255.0f));
                }
            }
        });
        fill = inner;
    }
    if (guide) raiseKeep(*guide, fill, width, height);
    return true;
}

bool PersonAssist::fuse(const PixelBufferRef& into, const PixelBufferRef& vision, const PixelBufferRef& veltrin,
                        const PixelBufferRef& guide) {
    if (!isAssistByteMask(into.get()) || !isAssistByteMask(veltrin.get())) return false;
    const int width = into->width();
    const int height = into->height();
    if (width < 9 || height < 9) return false;
    if (!ensureCapacity(int64_t(width) * height)) return false;
    if (vision) dump(*vision);
    // The mode plays no part in this overload. m_inner serves as the fusion's fill output, which
    // raiseKeep() then reads as packed rows of the alpha's width.
    if (!m_threeWay->fuse(*into, vision.get(), *veltrin, m_tables, m_inner.data())) return false;
    if (guide) raiseKeep(*guide, m_inner.data(), width, height);
    return true;
}

void PersonAssist::raiseKeep(PixelBuffer& guide, const uint8_t* fill, int width, int height) {
    if (guide.format() != PixelFormat::twoComponent8 || guide.planeCount() == 0 || !guide.data()) return;
    const int gw = guide.width();
    const int gh = guide.height();
    if (gw <= 0 || gh <= 0 || width <= 0 || height <= 0) return;
    // Rounding up makes the cells cover the whole alpha. A width of 10 over 4 guide columns gives
    // cells of 3, the last holding one pixel; over 6 columns the cells are 2 wide and the sixth
    // column has none.
    const int64_t cellW = std::max((int64_t(width) + gw - 1) / gw, int64_t(1));
    const int64_t cellH = std::max((int64_t(height) + gh - 1) / gh, int64_t(1));
    forEachBand(gh, guideBands, [&](int firstRow, int endRow) {
        // Column maxima over the cell's rows first, then the maximum of each cell's span:
        // both passes run along contiguous bytes.
        std::vector<uint8_t> columnMax(static_cast<size_t>(width));
        for (int i = firstRow; i < endRow; ++i) {
            const int64_t y0 = i * cellH;
            // Because cell sizes are rounded up, trailing guide rows can start past the alpha's
            // end; they keep their old bytes, as do trailing columns below.
            if (y0 >= height) break;
            const int64_t y1 = std::min(y0 + cellH, int64_t(height));
            std::memcpy(columnMax.data(), fill + y0 * width, size_t(width));
            for (int64_t y = y0 + 1; y < y1; ++y) {
                const uint8_t* row = fill + y * width;
                for (int x = 0; x < width; ++x) columnMax[size_t(x)] = std::max(columnMax[size_t(x)], row[x]);
            }
            uint8_t* keep = guide.row(i);
            for (int j = 0; j < gw; ++j) {
                const int64_t x0 = j * cellW;
                if (x0 >= width) break;
                const int64_t x1 = std::min(x0 + cellW, int64_t(width));
                const uint8_t m = *std::max_element(columnMax.begin() + x0, columnMax.begin() + x1);
                // The fill is tripled and capped at 255: a maximum of 84 gives 252, and 85 or more
                // gives 255. The test comes first so the product always fits a byte.
                const uint8_t v = m < 85 ? uint8_t(3 * m) : uint8_t(255);
                // Only the first byte of each guide pair is touched, and taking the maximum means
                // an existing keep value is never lowered.
                keep[2 * j] = std::max(keep[2 * j], v);
            }
        }
    });
}

void PersonAssist::dump(const PixelBuffer& mask) {
    if (!m_dumpDirectory) return;
    // The number advances before the mask is checked, so an empty mask or a file that cannot be
    // opened leaves a gap in the numbering.
    const int64_t index = m_dumpIndex++;
    if (mask.planeCount() == 0 || !mask.data()) return;
    char name[40];
    std::snprintf(name, sizeof name, "v_%05lld.pgm", static_cast<long long>(index));
    std::ofstream out(*m_dumpDirectory / name, std::ios::binary | std::ios::trunc);
    if (!out) return;
    const std::string header =
        "P5\n" + std::to_string(mask.width()) + " " + std::to_string(mask.height()) + "\n255\n";
    out.write(header.data(), std::streamsize(header.size()));
    // Writing each row separately leaves out any padding at the end of the buffer's rows, which
    // PGM data must not contain.
    for (int y = 0; y < mask.height(); ++y) {
        out.write(reinterpret_cast<const char*>(mask.row(y)), mask.width());
    }
}

}  // namespace veltrin
