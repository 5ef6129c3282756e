#pragma once
// A pulling frame-sharing client of one server, through the loaded backend (SYBSyphon).
//
// The frame handler runs on a thread of the backend whenever the server has published a new
// frame; it must only queue work. It never runs once stop() has returned. withNewFrame() and
// isValid() may be called from any thread; withNewFrame() and stop() exclude each other, so
// a frame being read is never freed under the reader.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "video/framesharing/FrameSharingApi.h"

namespace veltrin {

class SYBClient {
public:
    using FrameHandler = std::function<void()>;

    /// A client of the listed server `uuid`, or null when frame sharing is unavailable, no
    /// listed server has that identifier (no backend client is then made) or the backend
    /// refuses the client.
    static std::unique_ptr<SYBClient> create(const std::string& uuid, FrameHandler handler = {});
    ~SYBClient() { stop(); }
    SYBClient(const SYBClient&) = delete;
    SYBClient& operator=(const SYBClient&) = delete;

    /// False once stopped, or when the server has gone.
    bool isValid() const;
    /// The server offers no picture format the backend can read (its link failed to agree
    /// one); false from a backend that cannot tell.
    bool formatUnreadable() const;

    /// Calls read(frame) with the newest frame when one has arrived since the last call and
    /// it is sound (1 ... VFS_MAX_DIMENSION pixels a side, stride at least width × 4);
    /// returns whether read ran. The frame's rows are valid only during read.
    template <class Read> bool withNewFrame(const Read& read) {
        std::lock_guard guard(m_lock);
        vfs_frame frame{};
        if (!m_client || m_backend->client_lock_frame(m_client, &frame) != 1) return false;
        const bool sound = isSound(frame);
        if (sound) read(static_cast<const vfs_frame&>(frame));
        m_backend->client_unlock_frame(m_client);
        return sound;
    }

    /// Stops and forgets the client.
    void stop();

    static bool isSound(const vfs_frame& frame);

private:
    SYBClient(const vfs_backend* backend, FrameHandler handler) : m_backend(backend), m_handler(std::move(handler)) {}
    static void signal(void* context);

    const vfs_backend* const m_backend;
    const FrameHandler m_handler;
    mutable std::mutex m_lock;  // guards m_client
    vfs_client* m_client = nullptr;
};

}  // namespace veltrin
