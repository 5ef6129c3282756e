#pragma once
// Person segmentation beside another engine, merged into that engine's alpha.
//
// The RVM engine owns one assist. Per frame it starts a segmentation job (start()), does
// its own work meanwhile, waits for the job and then calls one fusion: fuse(alpha, vision,
// guide) with a segmentation mask alone, or fuse(alpha, vision, veltrin, guide) when it has
// the own engine's mask as well. Both change the alpha in place and raise the keep byte of
// the solver's guide where a person is seen.
//
// Threading and lifecycle
// - start() and Job are [[thread_safe]]. Segmentation runs on the assist's own serial
//   queue "com.ordwell.veltrin.vision", one job at a time in submission order; the
//   segmenter is touched only there (warmUp() uses a segmenter of its own).
// - The fusions use working buffers without locks: call them from one thread at a time
//   (the engine's slot queue). Inside, row bands run in parallel on disjoint rows.
// - qualityText(), hardwareNote() and backendName() are [[thread_safe]]; all are fixed by
//   the constructor.
// - Destroying the assist discards the jobs that have not begun; they finish with no mask,
//   so nobody waits on them forever. A job that is running completes first.
//
// Environment, read once by the constructor: "VELTRIN_VISION" (fast, balanced, accurate;
// any case), "VELTRIN_VISION_ANE" ("0": no accelerator preference), "VELTRIN_DUMP" (a folder,
// "~" for the home folder, receiving every segmentation mask fused, as PGM files).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBuffer.h"
#include "base/SerialQueue.h"
#include "matte/PersonSegmenter.h"

namespace veltrin {

class AssistFusion;

class PersonAssist {
public:
    enum class Mode {
        rvm,     ///< the engine makes no assist; an assist in this mode fuses as `fused`
        vision,  ///< fuse(alpha, vision, guide) replaces the alpha by the segmentation
        fused,   ///< fuse(alpha, vision, guide) merges the segmentation into the alpha
    };
    /// Exact, case-sensitive: "rvm", "vision", "fused".
    static std::optional<Mode> modeFromRawValue(std::string_view raw);
    static std::string_view rawValue(Mode mode);

    /// One asynchronous segmentation. The owner may cancel a job that has not begun;
    /// cancelling after that has no effect.
    class Job {
    public:
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        void cancel();
        bool isCancelled() const;

        /// Blocks until the job has finished (or was cancelled before it began). On a
        /// manually driven queue, drain the queue first.
        void wait() const;
        bool isFinished() const;

        /// The person mask ('L008', at the segmenter's size) or null on failure or
        /// cancellation. Waits for the job first.
        PixelBufferRef mask() const;
        /// Time the segmentation took; 0 when it did not run. Waits for the job first.
        double milliseconds() const;

    private:
        friend class PersonAssist;
        Job() = default;
        /// Leaves the group; only the first call counts.
        void finish(PixelBufferRef mask, double milliseconds);

        mutable std::mutex m_groupLock;
        mutable std::condition_variable m_groupLeft;
        bool m_finished = false;
        PixelBufferRef m_mask;
        double m_milliseconds = 0;

        mutable std::mutex m_flagLock;
        bool m_cancelledFlag = false;
    };
    using JobRef = std::shared_ptr<Job>;

    /// The 256-entry lookup tables of the fusions, indexed by an 8-bit value v / 255.
    struct Tables {
        std::array<float, 256> fill{};        ///< smoothstep from 0.4 to 0.7
        std::array<float, 256> gateNear{};    ///< smoothstep from 0.03 to 0.25
        std::array<float, 256> gateStrong{};  ///< smoothstep from 0.5 to 0.8
        std::array<uint8_t, 256> strongBytes{};  ///< gateStrong × 255, rounded
        static Tables make();
    };

    /// Seams for tests: the clock that times jobs, and whether the queue runs on its own
    /// thread or is drained by the caller (queue().runUntilIdle()).
    struct Options {
        std::shared_ptr<Clock> clock;
        SerialQueue::Threading threading = SerialQueue::Threading::ownThread;
    };

    /// Never fails: without a segmenter every job finishes with no mask.
    PersonAssist(Mode mode, PersonSegmenter::Factory segmenters);
    PersonAssist(Mode mode, PersonSegmenter::Factory segmenters, Options options);
    ~PersonAssist();
    PersonAssist(const PersonAssist&) = delete;
    PersonAssist& operator=(const PersonAssist&) = delete;

    Mode mode() const { return m_mode; }

    /// One throw-away segmentation of a black 640 × 360 frame on the caller's thread, with
    /// a segmenter of its own, so the first real frame does not pay for loading.
    void warmUp();

    /// Starts segmenting `frame` (BGRA) on the queue and returns at once. Frames larger
    /// than 640 pixels on either side are reduced to 640 on the long side first.
    JobRef start(PixelBufferRef frame);

    /// Merges a segmentation mask ('L008', any size) into `into` (the engine's 'L008'
    /// alpha, at least 9 × 9, changed in place) and raises `guide`'s keep bytes. False,
    /// with nothing changed, for unsuitable inputs; an unsuitable guide is skipped.
    bool fuse(const PixelBufferRef& into, const PixelBufferRef& vision, const PixelBufferRef& guide);

    /// The three-way fusion of the engine's alpha, the own engine's mask `veltrin` ('L008',
    /// any size) and, when given, a segmentation mask: never below the own engine's mask;
    /// the segmentation only fills people the own engine misses. False, with `into`
    /// untouched, for unsuitable inputs; an unsuitable `vision` counts as none.
    bool fuse(const PixelBufferRef& into, const PixelBufferRef& vision, const PixelBufferRef& veltrin,
              const PixelBufferRef& guide);

    /// "accurate", "balanced" or "fast".
    std::string qualityText() const;
    /// "Neural Engine" when the segmenter runs on an accelerator, "auto" otherwise.
    std::string hardwareNote() const;
    /// The working segmenter's backendName(); empty without a segmenter or a name.
    std::string backendName() const;

    /// The quality "VELTRIN_VISION" forces (compared lower-cased), or nothing.
    static std::optional<SegmentationQuality> forcedQuality();
    /// Asks a segmenter to use an accelerator; true when it will.
    static bool preferNeuralEngine(PersonSegmenter& segmenter);

    const Tables& tables() const { return m_tables; }
    /// The folder receiving mask dumps, when "VELTRIN_DUMP" named one.
    const std::optional<std::filesystem::path>& dumpDirectory() const { return m_dumpDirectory; }
    /// The segmentation queue; tests drain a manual one with runUntilIdle().
    SerialQueue& queue() { return *m_queue; }

    static constexpr int innerRadius = 2;   ///< erosion window 5 × 5
    static constexpr int nearRadius = 24;   ///< dilation window 49 × 49
    /// Frames are reduced to at most this long side before segmentation.
    static constexpr int maximumInputSide = 640;

private:
    struct Worker;

    /// Grows the three working buffers to `pixels`; false when that much cannot be had.
    bool ensureCapacity(int64_t pixels);
    void dump(const PixelBuffer& mask);
    static void raiseKeep(PixelBuffer& guide, const uint8_t* fill, int width, int height);

    const Mode m_mode;
    const Tables m_tables;
    std::shared_ptr<Clock> m_clock;
    PersonSegmenter::Factory m_segmenters;
    /// What queued work touches (segmenter, reduced-input pool) lives here, shared with
    /// the queued tasks, so a task never reaches into a half-destroyed assist.
    std::shared_ptr<Worker> m_worker;

    std::optional<std::filesystem::path> m_dumpDirectory;
    int64_t m_dumpIndex = 0;

    SegmentationQuality m_quality = SegmentationQuality::balanced;  ///< the working segmenter's level

    mutable std::mutex m_statusLock;
    std::string m_hardwareNote = "?";
    std::string m_qualityText = "balanced";
    std::string m_backendName;

    // Working buffers of the fusions, row stride = width; they only grow.
    int64_t m_capacity = 0;
    std::vector<uint8_t> m_scaled;  ///< segmentation mask at the alpha's size
    std::vector<uint8_t> m_inner;   ///< fill values of the last fusion
    std::vector<uint8_t> m_near;    ///< dilated segmentation mask
    std::unique_ptr<AssistFusion> m_threeWay;

    // Last: destroyed first, so a running task finishes before anything it reaches goes.
    std::unique_ptr<SerialQueue> m_queue;
};

}  // namespace veltrin
