#pragma once
// The process-wide owner of every running video source. A device, sender, server or file is
// opened once however many channels show it: each channel subscribes to a SourceDescriptor
// with its own frame and failure handlers, and the registry fans every frame out to all of
// them, stamped with one arrival time (FrameArrival) so every channel sees the same time.
//
// Lifecycle of one source key: absent -> starting (the first subscribe starts the source) ->
// open (shared by any number of subscribers) -> idle (none left; a close is due 60 s later)
// -> absent (closed when idle, when the source fails, or when dropped as silent). A subscribe
// while idle reopens nothing. A channel that joins while the first start is still running
// waits for it and, when it fails, receives the same error.
//
// Camera formats: the latest explicit preference wins; a shared camera that cannot run a new
// preference goes back to the previous one and the caller learns it through formatOverridden.
// Restarts of one source are serialised, so two channels asking at once cannot interleave
// their stops and starts.
//
// Threads: every public call is [[thread_safe]]. The registry lock is held only for map work,
// never while a source starts or stops, never while a handler runs. Frame handlers run on the
// source's delivery thread; failure handlers on the thread that noticed the failure (for a
// drop of a silent source, the caller's). Once unsubscribe() or dropForReconnect() has
// returned, the caller's handlers are never called again; a handler may unsubscribe itself,
// but must not wait for another thread that is unsubscribing it.
//
// Time and work: the clock, the utility queue (background stops and the 60 s grace closes)
// and the factory that makes sources are injected, so tests drive every timing rule.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "base/Uuid.h"
#include "video/VideoSource.h"
#include "video/VideoSourceFactory.h"
#include "video/model/ActiveFormat.h"
#include "video/model/FormatPreference.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

class SharedSourceRegistry : public std::enable_shared_from_this<SharedSourceRegistry> {
public:
    /// Makes the source for a descriptor, not started; throws SourceError when the kind has
    /// no source here (deviceNotFound for a screen).
    using SourceFactory = std::function<std::shared_ptr<VideoSource>(const SourceDescriptor&, const SourceOptions&)>;
    /// True when the camera may be opened; false makes subscribe throw cameraNotAuthorized.
    using CameraAccess = std::function<bool(const SourceDescriptor&)>;
    using FrameHandler = VideoSource::FrameHandler;
    using FailureHandler = VideoSource::FailureHandler;

    struct Dependencies {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SerialQueue> utilityQueue;  ///< background stops and grace closes
        SourceFactory factory;
        CameraAccess cameraAccess;  ///< empty: always allowed (the camera's start() decides)
    };

    struct Subscription {
        int subscriberCount = 0;         ///< subscribers after this call, the caller included
        bool formatOverridden = false;   ///< a new explicit format failed; the previous one runs
        FormatPreference formatPreference;  ///< what the source runs with now
    };

    struct ActiveSource {
        std::string id;
        int count = 0;
        bool operator==(const ActiveSource&) const = default;
    };

    /// Seconds a source stays open after its last subscriber left.
    static constexpr double graceDelay = 60;

    /// The process's registry: system clock, its own utility queue, the production factory.
    static SharedSourceRegistry& shared();
    static std::shared_ptr<SharedSourceRegistry> create(Dependencies dependencies);
    ~SharedSourceRegistry();

    /// Joins (or opens) the source. Throws SourceError::cameraNotAuthorized, the factory's
    /// error, or what the new source's start() threw (also to callers that joined that start).
    Subscription subscribe(const SourceDescriptor& descriptor, const Uuid& subscriber, int64_t maxPixels,
                           const FormatPreference& preference, FrameHandler onFrame, FailureHandler onFailure);
    /// Removes the subscriber's handlers; the last one out leaves the source open for graceDelay.
    void unsubscribe(const SourceDescriptor& descriptor, const Uuid& subscriber);
    /// Removes the subscriber's handlers and, when the source has delivered nothing for more
    /// than `silentFor` seconds and is not handing a frame out now, closes it for good and hands the remaining subscribers
    /// SourceError::disconnected on this thread.
    void dropForReconnect(const SourceDescriptor& descriptor, const Uuid& subscriber, double silentFor);

    std::optional<ActiveFormat> activeFormat(const SourceDescriptor& descriptor) const;
    std::optional<FormatPreference> runningPreference(const SourceDescriptor& descriptor) const;
    /// True while the source is open and hands a frame out now, or its last frame (counted to
    /// the end of its hand-out) or its opening is under `within` s old.
    bool isDelivering(const SourceDescriptor& descriptor, double within) const;
    /// Every open source's key and subscriber count, in key order.
    std::vector<ActiveSource> activeSources() const;

private:
    struct Subscriber;
    struct Entry;

    explicit SharedSourceRegistry(Dependencies dependencies);

    Subscription join(const std::shared_ptr<Entry>& entry, const SourceDescriptor& descriptor, const Uuid& subscriber,
                      int64_t maxPixels, const FormatPreference& preference, std::shared_ptr<Subscriber> handlers);
    Subscription open(const SourceDescriptor& descriptor, const Uuid& subscriber, int64_t maxPixels,
                      const FormatPreference& preference, std::shared_ptr<Subscriber> handlers);
    void fanOutFrame(const std::string& key, const VideoSource* source, const PixelBufferRef& frame,
                     double presentationTime);
    void fanOutFailure(const std::string& key, const VideoSource* source, const std::exception_ptr& error);
    void closeIfUnused(const std::string& key);
    void stopInBackground(std::shared_ptr<Entry> entry);
    static void retire(const std::shared_ptr<Subscriber>& subscriber);

    const Dependencies m_dependencies;

    mutable std::mutex m_lock;  // guards m_entries and the mutable fields of every entry
    std::condition_variable m_startSettled;  // an entry left the starting state
    std::map<std::string, std::shared_ptr<Entry>> m_entries;
};

}  // namespace veltrin
