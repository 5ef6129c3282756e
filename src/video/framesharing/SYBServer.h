#pragma once
// A publishing frame-sharing server, through the loaded backend (SYBSyphon). Used from one
// channel's work queue; hasClients() may be asked from anywhere.

#include <memory>
#include <mutex>
#include <string>

#include "base/PixelBuffer.h"
#include "video/framesharing/FrameSharingApi.h"

namespace veltrin {

class SYBServer {
public:
    /// A server named `name`, or null when frame sharing is unavailable, the name is empty or
    /// not UTF-8, or the backend refuses the server.
    static std::unique_ptr<SYBServer> create(const std::string& name);
    ~SYBServer() { stop(); }
    SYBServer(const SYBServer&) = delete;
    SYBServer& operator=(const SYBServer&) = delete;

    /// Publishes the whole BGRA picture; `flipped` says its rows are stored bottom-up. Other
    /// formats and stopped servers drop the frame, and so does the backend while no client is
    /// linked (nothing is copied then). Copies the pixels before it returns; true when the
    /// frame was taken.
    bool publish(const PixelBuffer& frame, bool flipped);
    /// A client is linked and receiving; false again once the last one has left.
    bool hasClients() const;

    enum class Status {
        sending,   ///< a client takes the frames
        waiting,   ///< published, no client linked
        noDaemon,  ///< the sharing service is gone; published again when it returns
        refused,   ///< the sharing service refused the server
        stopped,   ///< stopped, or a backend that cannot tell (then as the frames go)
    };
    /// What the server is doing now; [[thread_safe]].
    Status status() const;
    /// Why the last create() gave null: noDaemon or refused.
    static Status createFailure();
    /// Offers clients the size of the pictures to come, so that one connecting before the
    /// first picture (or before the next after a size change) is given that size at once.
    void offerSize(int width, int height);
    /// Stops and forgets the server; afterwards every call is a no-op.
    void stop();

private:
    SYBServer(const vfs_backend* backend, vfs_server* server) : m_backend(backend), m_server(server) {}

    const vfs_backend* const m_backend;
    mutable std::mutex m_lock;  // guards m_server against a stop during a publish
    vfs_server* m_server;
};

}  // namespace veltrin
