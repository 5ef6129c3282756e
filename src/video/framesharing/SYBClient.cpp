#include "video/framesharing/SYBClient.h"

#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

std::unique_ptr<SYBClient> SYBClient::create(const std::string& uuid, FrameHandler handler) {
    const vfs_backend* backend = SYBSyphon::backend();
    if (!backend || !SYBSyphon::descriptionForUUID(uuid)) return nullptr;
    std::unique_ptr<SYBClient> client(new SYBClient(backend, std::move(handler)));
    vfs_client* made = backend->client_create(uuid.c_str(), client->m_handler ? &SYBClient::signal : nullptr,
                                              client.get());
    if (!made) return nullptr;
    std::lock_guard guard(client->m_lock);
    client->m_client = made;
    return client;
}

void SYBClient::signal(void* context) {
    // The handler is fixed at creation and the backend stops signalling before the client is
    // freed, so no lock is needed here (and taking m_lock would wait on a reader's copy).
    static_cast<SYBClient*>(context)->m_handler();
}

bool SYBClient::isValid() const {
    std::lock_guard guard(m_lock);
    return m_client && (!m_backend->client_is_valid || m_backend->client_is_valid(m_client) != 0);
}

bool SYBClient::formatUnreadable() const {
    std::lock_guard guard(m_lock);
    return m_client && m_backend->abi_version >= 2 && m_backend->client_status &&
           m_backend->client_status(m_client) == VFS_CLIENT_UNREADABLE;
}

bool SYBClient::isSound(const vfs_frame& frame) {
    return frame.data && frame.width >= 1 && frame.height >= 1 && frame.width <= VFS_MAX_DIMENSION &&
           frame.height <= VFS_MAX_DIMENSION && int64_t(frame.bytes_per_row) >= int64_t(frame.width) * 4;
}

void SYBClient::stop() {
    std::lock_guard guard(m_lock);
    if (m_client) m_backend->client_destroy(m_client);
    m_client = nullptr;
}

}  // namespace veltrin
