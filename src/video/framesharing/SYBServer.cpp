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
    const vfs_frame shared{frame.data(), frame.width(), frame.height(), int32_t(frame.bytesPerRow()),
                           flipped ? 1 : 0, 0};
    std::lock_guard guard(m_lock);
    return m_server && m_backend->server_publish(m_server, &shared) == 0;
}

bool SYBServer::hasClients() const {
    std::lock_guard guard(m_lock);
    return m_server && m_backend->server_has_clients && m_backend->server_has_clients(m_server) != 0;
}

void SYBServer::stop() {
    std::lock_guard guard(m_lock);
    if (m_server) m_backend->server_destroy(m_server);
    m_server = nullptr;
}

}  // namespace veltrin
