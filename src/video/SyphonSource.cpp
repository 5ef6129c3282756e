/*
 * Pulls shared frames from a SYBClient, copies each one and delivers the copy to the channel.
 * start() picks a server, connects, then queues a first pull and a repeating idle check; later
 * pulls are queued by the client's signal. Both compare their token with m_generation, which
 * start() and stop() advance, so work left from an earlier connection ends early. When checkIdle()
 * finds the server gone, it puts the identifier on a process-wide dead list, which
 * resolveServerUUID() consults at the next start.
 */
#include "video/SyphonSource.h"

#include <algorithm>
#include <deque>

#include "base/SystemLog.h"
#include "diagnostics/DiagnosticsLog.h"
#include "video/framesharing/SYBClient.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

namespace {

// Shared by the sources of the whole process, hence a lock of its own. The oldest identifier sits
// at the front.
struct DeadList {
    std::mutex lock;  // never taken while a source's state lock is held
    std::deque<std::string> uuids;
};

DeadList& deadList() {
    // Allocated on first use and never freed, so its mutex still exists for a source that is torn
    // down while the process exits.
    static DeadList* instance = new DeadList;
    return *instance;
}

std::string quotedText(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// A null clock becomes the system clock. The queue is built from m_clock because the parameter may
// have been moved from by then, which relies on m_clock being declared before m_frameQueue.
SyphonSource::SyphonSource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock, SerialQueue::Threading threading)
    : VideoSource(std::move(descriptor)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_frameQueue(queueLabel, m_clock, threading) {}

SyphonSource::~SyphonSource() { stop(); }

bool SyphonSource::isRunning() const {
    std::lock_guard guard(m_stateLock);
    return m_isRunning;
}

void SyphonSource::markDead(const std::string& uuid) {
    DeadList& dead = deadList();
    std::lock_guard guard(dead.lock);
    // A known identifier keeps its place, so the list holds no duplicates and the cap counts
    // distinct servers. With 64 held, a new one pushes out the front entry.
    if (std::find(dead.uuids.begin(), dead.uuids.end(), uuid) != dead.uuids.end()) return;
    dead.uuids.push_back(uuid);
    while (dead.uuids.size() > maxDeadUUIDs) dead.uuids.pop_front();
}

bool SyphonSource::isDead(const std::string& uuid) {
    DeadList& dead = deadList();
    std::lock_guard guard(dead.lock);
    return std::find(dead.uuids.begin(), dead.uuids.end(), uuid) != dead.uuids.end();
}

void SyphonSource::forgetDeadForTesting() {
    DeadList& dead = deadList();
    std::lock_guard guard(dead.lock);
    dead.uuids.clear();
}

// Prefers the stored identifier while it is listed and not dead, then the first living server with
// the same label. If neither is found the stored identifier comes back unchanged, and start()
// refuses it if it is dead or else tries to connect.
std::string SyphonSource::resolveServerUUID() const {
    const std::string& wanted = descriptor().identifier;
    const auto servers = SYBSyphon::serverList();
    for (const auto& entry : servers)
        if (entry.uuid == wanted && !isDead(wanted)) return wanted;
    for (const auto& entry : servers) {
        if (isDead(entry.uuid)) continue;
        // An application "Foo" with server "Main" gives "Foo — Main"; with an empty server name
        // the label is just "Foo".
        const std::string label = entry.appName + (entry.name.empty() ? "" : " — " + entry.name);
        if (label == descriptor().displayName && !entry.uuid.empty()) {
            SystemLog::write("Syphon " + quotedText(descriptor().displayName) +
                             " đã khởi động lại — nối vào máy chủ mới.");
            return entry.uuid;
        }
    }
    return wanted;
}

void SyphonSource::start() {
    stop();
    const std::string& name = descriptor().displayName;
    if (!SYBSyphon::loadFramework()) throw SourceError(SourceError::Kind::syphonUnavailable);
    uint64_t token = 0;
    {
        std::lock_guard guard(m_stateLock);
        token = ++m_generation;
        // Counting from now gives the server the full silenceLimit to send its first frame. With
        // the time of an earlier connection left here, the first idle check could report silence
        // at once.
        m_lastFrameTime = m_clock->now();
        m_reportedSilence = false;
    }
    const std::string uuid = resolveServerUUID();
    if (isDead(uuid)) throw SourceError(SourceError::Kind::serverNotFound, name);
    {
        std::lock_guard guard(m_stateLock);
        m_connectedUUID = uuid;
        m_firstFrameLogged = false;
    }
    const std::string shortId = uuid.substr(0, 8);
    openDelivery();
    std::shared_ptr<SYBClient> client =
        SYBClient::create(uuid, [this, token] { m_frameQueue.async([this, token] { pull(token); }); });
    if (!client) {
        DiagnosticsLog::shared().write("[Syphon] cannot connect " + quotedText(name) + " (uuid " + shortId + ")");
        throw SourceError(SourceError::Kind::serverNotFound, name);
    }
    DiagnosticsLog::shared().write("[Syphon] connected " + quotedText(name) + " (uuid " + shortId +
                                   (uuid != descriptor().identifier ? ", re-found by name" : "") + ")");
    {
        std::lock_guard guard(m_stateLock);
        // A pull that the client's signal queued before this point may find m_client null and
        // return; the pull queued below makes up for it.
        m_client = client;
        m_isRunning = true;
    }
    m_frameQueue.async([this, token] { pull(token); });  // a frame the server already holds
    TimerHandle timer = m_frameQueue.repeating(idleCheckInterval, [this, token] { checkIdle(token); });
    std::lock_guard guard(m_stateLock);
    // The generation can move on between creating the timer and storing it. stop() would then have
    // missed this timer, so it is cancelled here instead.
    if (token == m_generation) m_idleTimer = timer;
    else timer.cancel();
}

void SyphonSource::stop() {
    std::shared_ptr<SYBClient> client;
    TimerHandle timer;
    {
        std::lock_guard guard(m_stateLock);
        ++m_generation;
        m_isRunning = false;
        // Client and timer are taken out under the lock but stopped after it is released, so
        // neither call runs while holding the lock that pull() and checkIdle() need.
        client = std::move(m_client);
        m_client.reset();
        timer = std::move(m_idleTimer);
        m_idleTimer = {};
    }
    timer.cancel();
    if (client) client->stop();
    closeDelivery();
}

void SyphonSource::pull(uint64_t token) {
    std::shared_ptr<SYBClient> client;
    {
        std::lock_guard guard(m_stateLock);
        if (token != m_generation || !m_client) return;
        // This copy keeps the client alive through the frame request even if stop() empties
        // m_client meanwhile.
        client = m_client;
    }
    PixelBufferRef frame;
    int width = 0, height = 0;
    bool flipped = false;
    const bool arrived = client->withNewFrame([&](const vfs_frame& shared) {
        width = shared.width;
        height = shared.height;
        flipped = shared.flipped != 0;
        frame = copyFrame(shared);
    });
    if (!arrived) return;
    bool first = false;
    {
        std::lock_guard guard(m_stateLock);
        // Noted even when the copy got no buffer: the server did send, so it must not count as
        // silent. Clearing the flag lets a later silence be reported again.
        m_lastFrameTime = m_clock->now();
        m_reportedSilence = false;
        first = !m_firstFrameLogged;
        m_firstFrameLogged = true;
    }
    if (first)
        DiagnosticsLog::shared().write("[Syphon] first frame " + std::to_string(width) + "x" + std::to_string(height) +
                                       " format BGRA, " + (flipped ? "row-by-row flip" : "row copy"));
    if (!frame) return;  // no buffer to be had: this frame is dropped
    {
        std::lock_guard guard(m_stateLock);
        // The copy ran without the lock, so a stop or restart may have come in since; a frame from
        // the old connection is dropped here.
        if (token != m_generation || !m_client) return;
    }
    // Outside the lock: a handler may stop this source.
    deliverFrame(frame, m_clock->now());
}

// The flip is expressed through the start address and the sign of the stride. For 1080 stored rows
// of 7680 bytes, a flipped frame starts at byte 7680 * 1079 = 8286720 and steps by -7680, so the
// copier needs no flip of its own.
PixelBufferRef SyphonSource::copyFrame(const vfs_frame& shared) {
    // A frame stored bottom row first is read from its last stored row upwards.
    const ptrdiff_t stride = shared.bytes_per_row;
    FrameCopier::Picture picture{shared.width, shared.height, PixelFormat::bgra};
    if (shared.flipped)
        picture.planes[0] = {shared.data + stride * (shared.height - 1), -stride};
    else
        picture.planes[0] = {shared.data, stride};
    return m_copier.copy(picture);
}

void SyphonSource::checkIdle(uint64_t token) {
    std::shared_ptr<SYBClient> client;
    {
        std::lock_guard guard(m_stateLock);
        if (token != m_generation || !m_client) return;
        client = m_client;
    }
    const bool valid = client->isValid();
    // A server whose only formats we cannot read connects and stays silent: said at once.
    const bool unreadable = valid && client->formatUnreadable();
    std::string uuid;
    {
        std::lock_guard guard(m_stateLock);
        // A gap of exactly 5 seconds is still healthy. An invalid or unreadable server is
        // unhealthy however recent its last frame is.
        const bool healthy = valid && !unreadable && m_clock->now() - m_lastFrameTime <= silenceLimit;
        // The flag keeps the repeating check from raising the same failure every second; the next
        // frame or the next start() clears it. The token is compared again because the client was
        // questioned outside the lock.
        if (healthy || m_reportedSilence || token != m_generation) return;
        m_reportedSilence = true;
        uuid = m_connectedUUID;
    }
    const std::string& name = descriptor().displayName;
    if (unreadable) {
        DiagnosticsLog::shared().write("[Syphon] " + quotedText(name) + " offers no format we read");
        deliverFailure(std::make_exception_ptr(SourceError(SourceError::Kind::formatNotSupported, name)));
        return;
    }
    // Only a server that is gone goes on the dead list. A silent one may resume, so its identifier
    // stays open to a reconnect.
    if (!valid) markDead(uuid);
    DiagnosticsLog::shared().write("[Syphon] " + quotedText(name) + " " +
                                   (valid ? "silent " + std::to_string(int(silenceLimit)) + " s" : "server gone") +
                                   ", asking channel to reconnect");
    deliverFailure(std::make_exception_ptr(SourceError(SourceError::Kind::serverNotFound, name)));
}

}  // namespace veltrin
