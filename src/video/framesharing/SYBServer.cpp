/*
 * Wraps one publishing server of the loaded backend and forwards calls to its function table.
 * create() yields an object only when the backend has made a server; from then on m_lock guards
 * the handle, and stop() sets it to null, which the other member calls test first. Functions from
 * version 2 of the table are used only after a version check.
 */
#include "video/framesharing/SYBServer.h"

#include "base/Utf8.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

std::unique_ptr<SYBServer> SYBServer::create(const std::string& name) {
    const vfs_backend* backend = SYBSyphon::backend();
    if (!backend || name.empty() || !isValidUtf8(name)) return nullptr;
    vfs_server* server = backend->server_create(name.c_str());
    if (!server) return nullptr;
    return std::unique_ptr<SYBServer>(new SYBServer(backend, server));
}

bool SYBServer::publish(const PixelBuffer& frame, bool flipped) {
    if (frame.format() != PixelFormat::bgra) return false;
    // Only describes the picture: the struct points at the frame's own pixels, and no copy is made
    // here.
    const vfs_frame shared{frame.data(), frame.width(), frame.height(), int32_t(frame.bytesPerRow()),
                           flipped ? 1 : 0, 0};
    // Held across the backend call, so stop() cannot destroy the server while it is publishing.
    std::lock_guard guard(m_lock);
    return m_server && m_backend->server_publish(m_server, &shared) == 0;
}

bool SYBServer::hasClients() const {
    std::lock_guard guard(m_lock);
    return m_server && m_backend->server_has_clients && m_backend->server_has_clients(m_server) != 0;
}

namespace {

// A backend's VFS_SERVER_* code.
SYBServer::Status statusFrom(int code) {
    switch (code) {
        case VFS_SERVER_SENDING: return SYBServer::Status::sending;
        case VFS_SERVER_WAITING: return SYBServer::Status::waiting;
        case VFS_SERVER_NO_DAEMON: return SYBServer::Status::noDaemon;
        // Takes VFS_SERVER_REFUSED and also any code not known here.
        default: return SYBServer::Status::refused;
    }
}

// The version is tested first because a version 1 table ends before server_status; reading that
// field would go beyond the table.
bool hasStatus(const vfs_backend* backend) { return backend->abi_version >= 2 && backend->server_status; }

}  // namespace

SYBServer::Status SYBServer::status() const {
    std::lock_guard guard(m_lock);
    if (!m_server) return Status::stopped;
    if (!hasStatus(m_backend)) return Status::stopped;
    return statusFrom(m_backend->server_status(m_server));
}

SYBServer::Status SYBServer::createFailure() {
    const vfs_backend* backend = SYBSyphon::backend();
    if (!backend || !hasStatus(backend)) return Status::refused;
    // There is no server object after a failed create(), so null asks the backend for the reason.
    return backend->server_status(nullptr) == VFS_SERVER_NO_DAEMON ? Status::noDaemon : Status::refused;
}

void SYBServer::offerSize(int width, int height) {
    std::lock_guard guard(m_lock);
    if (m_server && m_backend->abi_version >= 2 && m_backend->server_offer_size)
        m_backend->server_offer_size(m_server, width, height);
}

void SYBServer::stop() {
    std::lock_guard guard(m_lock);
    if (m_server) m_backend->server_destroy(m_server);
    // Clearing the handle makes a second stop(), such as the destructor's after an explicit one,
    // do nothing.
    m_server = nullptr;
}

}  // namespace veltrin
