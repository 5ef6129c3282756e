/*
 * Keeps one Entry per source key and moves frames and failures from its VideoSource to the
 * subscribers. subscribe() joins an existing entry or opens a new one; the source's callbacks then
 * arrive in fanOutFrame() and fanOutFailure(), which copy the subscriber list and call the
 * handlers unlocked. Three locks share the work: m_lock for the map and entry fields, an entry's
 * control for starts and stops, a subscriber's callLock for its handlers. control is taken before
 * m_lock, and m_lock is released before a callLock is taken. Closing first erases the entry from
 * the map, then stops its source outside m_lock.
 */
#include "video/SharedSourceRegistry.h"

#include <algorithm>

#include "base/SystemLog.h"
#include "pipeline/FrameArrival.h"
#include "video/SourceCapabilities.h"

namespace veltrin {

namespace {

std::string quotedName(const SourceDescriptor& descriptor) { return "\"" + descriptor.displayName + "\""; }

// A camera preference names a format only through its size or rate; a pixel code alone
// leaves the running format alone.
bool isExplicit(const FormatPreference& preference) {
    return preference.width || preference.height || preference.frameRate;
}

}  // namespace

// One channel's handlers for one source. callLock is held while either handler runs, so
// retire() returns only once no call is under way; it is recursive so that a handler may
// unsubscribe itself.
struct SharedSourceRegistry::Subscriber {
    Subscriber(FrameHandler frame, FailureHandler failure) : onFrame(std::move(frame)), onFailure(std::move(failure)) {}

    // The fan-out works on a copied subscriber list, so this can be reached after the subscriber
    // has left the map. The retired check under callLock is what keeps such a late frame from the
    // handler.
    void frame(const PixelBufferRef& buffer, double presentationTime) {
        std::lock_guard guard(callLock);
        if (!retired && onFrame) onFrame(buffer, presentationTime);
    }
    void failure(const std::exception_ptr& error) {
        std::lock_guard guard(callLock);
        if (!retired && onFailure) onFailure(error);
    }

    const FrameHandler onFrame;
    const FailureHandler onFailure;
    std::recursive_mutex callLock;
    bool retired = false;  // guarded by callLock
};

struct SharedSourceRegistry::Entry {
    // An entry begins as starting and becomes open or failed once. open() erases a failing entry
    // under the same lock that sets failed, so that state is seen by threads that already hold the
    // entry while waiting in subscribe().
    enum class State { starting, open, failed };

    SourceDescriptor descriptor;
    std::mutex control;  // serialises start(), stop() and format restarts of the source

    // Guarded by the registry lock.
    std::shared_ptr<VideoSource> source;  // set once, before the first start()
    FormatPreference formatPreference;
    // Keyed by subscriber, so one id has one slot: subscribing again under the same id replaces
    // the handlers and leaves the count as it was.
    std::map<Uuid, std::shared_ptr<Subscriber>> subscribers;
    /// When the last frame's hand-out began or ended (or the source opened).
    double lastFrame = 0;
    /// Frames being handed out now: on a busy machine a subscriber's handler may hold the
    /// source's thread for seconds, and a source in the middle of a delivery is not silent.
    int deliveriesUnderWay = 0;
    State state = State::starting;
    std::exception_ptr startError;
};

SharedSourceRegistry& SharedSourceRegistry::shared() {
    // Lives for the whole process: sources and queued closes may still refer to it at exit.
    static auto* registry = new std::shared_ptr<SharedSourceRegistry>(create({
        Clock::system(),
        std::make_shared<SerialQueue>("video.sources.utility", Clock::system()),
        makeVideoSource,
        {},
    }));
    return **registry;
}

// The constructor is private, so std::make_shared cannot reach it. The registry must be owned by a
// shared_ptr, because open() and unsubscribe() hand out weak_from_this().
std::shared_ptr<SharedSourceRegistry> SharedSourceRegistry::create(Dependencies dependencies) {
    return std::shared_ptr<SharedSourceRegistry>(new SharedSourceRegistry(std::move(dependencies)));
}

SharedSourceRegistry::SharedSourceRegistry(Dependencies dependencies) : m_dependencies(std::move(dependencies)) {}

// The map is swapped out first so that no stop() runs under m_lock. Callbacks that arrive now fail
// to lock their weak reference to the registry and drop their frame. Stops already queued hold
// their entry, not the registry, and stay valid.
SharedSourceRegistry::~SharedSourceRegistry() {
    std::map<std::string, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard guard(m_lock);
        entries.swap(m_entries);
    }
    for (auto& [key, entry] : entries) {
        std::lock_guard control(entry->control);
        if (entry->source) entry->source->stop();
    }
}

// Call this without m_lock. It waits for a handler running on another thread, and that handler may
// itself be calling the registry and waiting for m_lock. Null is accepted, since a first-time join
// replaces nobody.
void SharedSourceRegistry::retire(const std::shared_ptr<Subscriber>& subscriber) {
    if (!subscriber) return;
    std::lock_guard guard(subscriber->callLock);
    subscriber->retired = true;
}

SharedSourceRegistry::Subscription SharedSourceRegistry::subscribe(const SourceDescriptor& descriptor,
                                                                   const Uuid& subscriber, int64_t maxPixels,
                                                                   const FormatPreference& preference,
                                                                   FrameHandler onFrame, FailureHandler onFailure) {
    // Checked before anything is registered, so a refusal leaves no entry behind. An empty
    // cameraAccess skips the check.
    if (descriptor.kind == SourceKind::avfoundation && m_dependencies.cameraAccess &&
        !m_dependencies.cameraAccess(descriptor)) {
        throw SourceError(SourceError::Kind::cameraNotAuthorized, descriptor.displayName);
    }
    auto handlers = std::make_shared<Subscriber>(std::move(onFrame), std::move(onFailure));
    const std::string key = descriptor.id();

    std::unique_lock lock(m_lock);
    for (;;) {
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) break;
        // Held by shared_ptr because the wait below releases m_lock, and a start that fails
        // meanwhile erases the entry from the map.
        const std::shared_ptr<Entry> entry = found->second;
        if (entry->state == Entry::State::starting) {
            // Joining a start that may still fail: wait for its outcome rather than sit
            // subscribed to a source that never delivers.
            m_startSettled.wait(lock, [&] { return entry->state != Entry::State::starting; });
            if (entry->state == Entry::State::failed) std::rethrow_exception(entry->startError);
            // Look the key up again instead of joining the entry waited for: between the end of
            // the start and this thread getting m_lock back, the source may have failed and been
            // removed. In that case the next pass finds no entry and this caller opens the source.
            continue;
        }
        lock.unlock();
        return join(entry, descriptor, subscriber, maxPixels, preference, std::move(handlers));
    }
    lock.unlock();
    return open(descriptor, subscriber, maxPixels, preference, std::move(handlers));
}

SharedSourceRegistry::Subscription SharedSourceRegistry::join(const std::shared_ptr<Entry>& entry,
                                                              const SourceDescriptor& descriptor,
                                                              const Uuid& subscriber, int64_t maxPixels,
                                                              const FormatPreference& preference,
                                                              std::shared_ptr<Subscriber> handlers) {
    const std::string key = descriptor.id();
    std::shared_ptr<Subscriber> replaced;
    Subscription subscription;
    {
        std::lock_guard guard(m_lock);
        // For a new id, operator[] creates a null slot, so the exchange yields null and the count
        // grows by one. For a known id it yields the old handlers, which are retired after m_lock
        // is released.
        auto& slot = entry->subscribers[subscriber];
        replaced = std::exchange(slot, std::move(handlers));
        subscription = {int(entry->subscribers.size()), false, entry->formatPreference};
    }
    retire(replaced);
    // A restart interrupts all channels on the source, so it is made just for a camera, an
    // explicit size or rate, and a preference that differs from the running one.
    if (descriptor.kind != SourceKind::avfoundation || !isExplicit(preference) ||
        preference == subscription.formatPreference) {
        return subscription;
    }

    // The latest explicit choice wins: restart the shared camera with it, one restart at a time.
    std::lock_guard control(entry->control);
    FormatPreference previous;
    std::shared_ptr<VideoSource> source;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        // Closed meanwhile (it failed or went silent): the caller has heard of it already.
        if (found == m_entries.end() || found->second != entry) return subscription;
        // Read again now that control is held: another channel may have finished its own restart
        // while this one waited. If that restart already chose the same format, a second one is
        // needless.
        previous = entry->formatPreference;
        if (previous == preference) return {subscription.subscriberCount, false, previous};
        // Published before the restart, so runningPreference() reports the new choice while the
        // camera is still changing over. A failed start puts the old value back below.
        entry->formatPreference = preference;
        source = entry->source;
    }
    SystemLog::write(quotedName(descriptor) + " đổi " + summary(previous) + " → " + summary(preference) +
                     " theo lựa chọn mới nhất.");
    // m_lock is not held from here on. Starting a device can take long, and fanOutFrame() needs
    // that lock for the frames of all other sources.
    source->setCaptureFormat(preference, maxPixels);
    source->stop();
    try {
        source->start();
        return {subscription.subscriberCount, false, preference};
    } catch (...) {
        SystemLog::write(quotedName(descriptor) + " không chạy được " + summary(preference) + ": " +
                         describeSourceFailure(std::current_exception()) + " — giữ " + summary(previous) + ".");
    }
    {
        std::lock_guard guard(m_lock);
        entry->formatPreference = previous;
    }
    // The same set, stop, start sequence with the old format. stop() follows a start() that has
    // just thrown, so a VideoSource must accept stop() while it is not running.
    source->setCaptureFormat(previous, maxPixels);
    source->stop();
    try {
        source->start();
    } catch (...) {
        // The previous format no longer starts either: the channel's watchdog notices the silence.
    }
    // Reached whether or not the fallback started; the caller stays subscribed either way. For
    // example, a camera at 30 Hz asked for 60 Hz that cannot start it returns true together with
    // the 30 Hz preference.
    return {subscription.subscriberCount, true, previous};
}

SharedSourceRegistry::Subscription SharedSourceRegistry::open(const SourceDescriptor& descriptor,
                                                              const Uuid& subscriber, int64_t maxPixels,
                                                              const FormatPreference& preference,
                                                              std::shared_ptr<Subscriber> handlers) {
    const std::string key = descriptor.id();
    auto entry = std::make_shared<Entry>();
    entry->descriptor = descriptor;
    entry->formatPreference = preference;
    // In place before start(), so a frame delivered while the source is still starting already has
    // a receiver.
    entry->subscribers.emplace(subscriber, std::move(handlers));
    // Counting silence from the opening gives a new source time for its first frame. With zero
    // here, isDelivering() would report it as silent at once.
    entry->lastFrame = m_dependencies.clock->now();
    {
        std::lock_guard guard(m_lock);
        m_entries[key] = entry;
    }

    try {
        // Held across the factory call and start(). A failure reported during the start queues a
        // stop, and that stop waits here until start() has returned.
        std::lock_guard control(entry->control);
        std::shared_ptr<VideoSource> source = m_dependencies.factory(descriptor, {preference, maxPixels});
        if (!source) throw SourceError(SourceError::Kind::deviceNotFound, descriptor.displayName);
        {
            std::lock_guard guard(m_lock);
            // Must precede start(): the fan-out compares the sender with entry->source and drops
            // the frames of a source that is not stored yet.
            entry->source = source;
        }
        // The source keeps these callbacks, so a strong reference to itself would form a cycle
        // that keeps it alive, and one to the registry would let a source prolong the registry's
        // life.
        const std::weak_ptr<SharedSourceRegistry> weakSelf = weak_from_this();
        const std::weak_ptr<VideoSource> weakSource = source;
        source->setOnFrame([weakSelf, weakSource, key](const PixelBufferRef& frame, double presentationTime) {
            const auto self = weakSelf.lock();
            const auto source = weakSource.lock();
            if (self && source) self->fanOutFrame(key, source.get(), frame, presentationTime);
        });
        source->setOnFailure([weakSelf, weakSource, key](const std::exception_ptr& error) {
            const auto self = weakSelf.lock();
            const auto source = weakSource.lock();
            if (self && source) self->fanOutFailure(key, source.get(), error);
        });
        source->start();
    } catch (...) {
        std::shared_ptr<Subscriber> first;
        {
            std::lock_guard guard(m_lock);
            const auto found = m_entries.find(key);
            // Erased before the waiters wake, so that a retry finds the key absent. The comparison
            // spares an entry that has since taken the same key.
            if (found != m_entries.end() && found->second == entry) m_entries.erase(found);
            entry->state = Entry::State::failed;
            entry->startError = std::current_exception();
            const auto mine = entry->subscribers.find(subscriber);
            if (mine != entry->subscribers.end()) first = mine->second;
            entry->subscribers.clear();
        }
        m_startSettled.notify_all();
        // The caller learns of the failure through the exception, so its handlers are retired and
        // its failure handler is not called for it. Threads waiting in subscribe() rethrow the
        // same exception from startError.
        retire(first);
        throw;
    }
    {
        std::lock_guard guard(m_lock);
        entry->state = Entry::State::open;
    }
    m_startSettled.notify_all();
    SystemLog::write("mở nguồn " + quotedName(descriptor) + " " + summary(preference) + ".");
    return {1, false, preference};
}

void SharedSourceRegistry::fanOutFrame(const std::string& key, const VideoSource* source, const PixelBufferRef& frame,
                                       double presentationTime) {
    const double arrival = m_dependencies.clock->now();
    // Copied under the lock and called after it, so that a handler can subscribe or unsubscribe
    // without deadlock and a slow one does not block other sources.
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        // A frame from an old source object of a key reopened since is dropped.
        if (found == m_entries.end() || found->second->source.get() != source) return;
        entry = found->second;
        entry->lastFrame = arrival;
        ++entry->deliveriesUnderWay;
        subscribers.reserve(entry->subscribers.size());
        for (const auto& [id, subscriber] : entry->subscribers) subscribers.push_back(subscriber);
    }
    {
        FrameArrival::Scope stamp(arrival);
        for (const auto& subscriber : subscribers) subscriber->frame(frame, presentationTime);
    }
    const double handedOut = m_dependencies.clock->now();
    std::lock_guard guard(m_lock);
    // Silence counts from the end of the hand-out. If a frame arrives at 100 s and a handler holds
    // it until 103 s, the source has been silent for 1 s at 104 s, not 4. The maximum keeps the
    // time from moving backwards when deliveries overlap. The entry is held by shared_ptr, so this
    // also works when it has left the map meanwhile.
    entry->lastFrame = std::max(entry->lastFrame, handedOut);
    --entry->deliveriesUnderWay;
}

// The entry is removed on the first failure, so a repeated report from the same source finds
// nothing and reaches nobody.
void SharedSourceRegistry::fanOutFailure(const std::string& key, const VideoSource* source,
                                         const std::exception_ptr& error) {
    std::shared_ptr<Entry> removed;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second->source.get() == source) {
            removed = found->second;
            m_entries.erase(found);
            for (const auto& [id, subscriber] : removed->subscribers) subscribers.push_back(subscriber);
        }
    }
    // Not stopped directly: a source may report its failure from inside start(), while that thread
    // holds control, and locking control again would deadlock.
    if (removed) stopInBackground(removed);
    for (const auto& subscriber : subscribers) subscriber->failure(error);
}

void SharedSourceRegistry::unsubscribe(const SourceDescriptor& descriptor, const Uuid& subscriber) {
    const std::string key = descriptor.id();
    std::shared_ptr<Subscriber> removed;
    size_t remaining = 0;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) return;
        auto& subscribers = found->second->subscribers;
        const auto mine = subscribers.find(subscriber);
        if (mine != subscribers.end()) {
            removed = mine->second;
            subscribers.erase(mine);
        }
        remaining = subscribers.size();
    }
    retire(removed);
    if (remaining > 0) {
        SystemLog::write("còn " + std::to_string(remaining) + " kênh dùng " + quotedName(descriptor) + ", giữ nguồn mở.");
        return;
    }
    const std::weak_ptr<SharedSourceRegistry> weakSelf = weak_from_this();
    // The close is decided when the delay ends, not now. If the last channel leaves at 10 s,
    // closeIfUnused() runs at 70 s and does nothing when a channel has come back by then.
    m_dependencies.utilityQueue->asyncAfter(graceDelay, [weakSelf, key] {
        if (const auto self = weakSelf.lock()) self->closeIfUnused(key);
    });
    SystemLog::write(quotedName(descriptor) + " không còn kênh dùng — giữ mở 60 giây.");
}

void SharedSourceRegistry::closeIfUnused(const std::string& key) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        if (found == m_entries.end() || !found->second->subscribers.empty() ||
            found->second->state != Entry::State::open) {
            return;
        }
        entry = found->second;
        // Out of the map before the stop, so a subscribe that arrives meanwhile opens a new entry
        // instead of joining a source that is about to stop.
        m_entries.erase(found);
    }
    {
        std::lock_guard control(entry->control);
        // No null check is needed: open() stores the source before it sets the open state required
        // above.
        entry->source->stop();
    }
    SystemLog::write("đóng nguồn " + quotedName(entry->descriptor) + ".");
}

void SharedSourceRegistry::dropForReconnect(const SourceDescriptor& descriptor, const Uuid& subscriber,
                                            double silentFor) {
    const std::string key = descriptor.id();
    std::shared_ptr<Subscriber> removed;
    std::shared_ptr<Entry> closed;
    std::vector<std::shared_ptr<Subscriber>> others;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) return;
        const std::shared_ptr<Entry> entry = found->second;
        const auto mine = entry->subscribers.find(subscriber);
        if (mine != entry->subscribers.end()) {
            removed = mine->second;
            entry->subscribers.erase(mine);
        }
        // A source still starting is left to open(), and one inside a handler is busy rather than
        // silent. The comparison is strict: with silentFor 5 and a last frame at 100 s, the source
        // stays at 105 s and is closed just after. The caller's own subscription is gone in either
        // case.
        if (entry->state == Entry::State::open && entry->deliveriesUnderWay == 0 &&
            m_dependencies.clock->now() - entry->lastFrame > silentFor) {
            closed = entry;
            m_entries.erase(found);
            // The caller was erased above, so it is not among those who are told of the
            // disconnect.
            for (const auto& [id, other] : entry->subscribers) others.push_back(other);
        }
    }
    retire(removed);
    if (!closed) return;
    stopInBackground(closed);
    SystemLog::write(quotedName(descriptor) + " im lặng — đóng hẳn để mở lại thiết bị.");
    const auto error = std::make_exception_ptr(SourceError(SourceError::Kind::disconnected));
    for (const auto& other : others) other->failure(error);
}

void SharedSourceRegistry::stopInBackground(std::shared_ptr<Entry> entry) {
    // The job owns the entry and so keeps the source alive until it has stopped. It waits for
    // control, so a format restart under way finishes first.
    m_dependencies.utilityQueue->async([entry = std::move(entry)] {
        std::lock_guard control(entry->control);
        if (entry->source) entry->source->stop();
    });
}

std::optional<ActiveFormat> SharedSourceRegistry::activeFormat(const SourceDescriptor& descriptor) const {
    std::shared_ptr<VideoSource> source;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(descriptor.id());
        if (found == m_entries.end()) return std::nullopt;
        // Copied so that the source is queried without m_lock. It is null while the factory is
        // still making it.
        source = found->second->source;
    }
    if (!source) return std::nullopt;
    switch (descriptor.kind) {
        case SourceKind::avfoundation:
            return source->activeFormat();
        case SourceKind::media: {
            const auto format = source->activeFormat();
            // Written as a negation so that NaN is rejected along with rates of 1 Hz and below. A
            // media source reports its rate alone; the zero size makes label() show a dash.
            if (!format || !(format->frameRate > 1.0)) return std::nullopt;
            return ActiveFormat{0, 0, "", format->frameRate, true};
        }
        default:
            return std::nullopt;
    }
}

std::optional<FormatPreference> SharedSourceRegistry::runningPreference(const SourceDescriptor& descriptor) const {
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(descriptor.id());
    if (found == m_entries.end()) return std::nullopt;
    return found->second->formatPreference;
}

bool SharedSourceRegistry::isDelivering(const SourceDescriptor& descriptor, double within) const {
    // Read before the lock, so a frame may be recorded in between. The age is then negative and
    // still counts as under `within`.
    const double now = m_dependencies.clock->now();
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(descriptor.id());
    if (found == m_entries.end()) return false;
    return found->second->deliveriesUnderWay > 0 || now - found->second->lastFrame < within;
}

std::vector<SharedSourceRegistry::ActiveSource> SharedSourceRegistry::activeSources() const {
    std::lock_guard guard(m_lock);
    std::vector<ActiveSource> sources;
    sources.reserve(m_entries.size());
    // A source in its grace period has no subscribers and is listed with a count of 0.
    for (const auto& [key, entry] : m_entries) sources.push_back({key, int(entry->subscribers.size())});
    return sources;
}

}  // namespace veltrin
