/*
 * Stands in for a real backend with plain C functions that act on one process-wide object, since
 * the table's function pointers have no object of their own. A test fills the directory and
 * switches, code under test creates servers and clients through the table, and push() stores a
 * frame in each matching client before signalling it. The client then collects the frame by lock
 * and unlock. One non-recursive mutex guards the lists and the state of servers and clients, and
 * it stays held between a successful clientLockFrame and clientUnlockFrame.
 */
#pragma once
// An in-process frame-sharing backend for tests: a directory the test fills, servers that
// record what they publish, and clients that receive the frames the test pushes, with their
// signal called on the pushing thread. Install it with SYBSyphon::installForTesting(table()).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video/framesharing/FrameSharingApi.h"

struct vfs_server {
    std::string name;
    int published = 0;
    int flippedFrames = 0;
    // The first width * 4 bytes in memory of the latest published frame, whether or not it was
    // flipped.
    std::vector<uint8_t> lastRow0;
};

struct vfs_client {
    std::string uuid;
    vfs_frame_signal signal = nullptr;
    void* context = nullptr;
    bool valid = true;
    bool unreadable = false;
    std::vector<uint8_t> pixels;
    // Its data pointer refers to `pixels`, so it holds only until the next push refills them.
    vfs_frame frame{};
    // A frame is new while the two differ. After three pushes without a lock they are 3 and 0: the
    // next lock yields the third frame and the one after it yields nothing.
    uint64_t sequence = 0, lockedSequence = 0;
};

namespace veltrin::test {

class FakeFrameSharing {
public:
    struct Entry {
        std::string uuid, name, appName;
    };

    static FakeFrameSharing& shared() {
        static FakeFrameSharing instance;
        return instance;
    }

    // Frees every server and client still listed, so the code under test must have let go of its
    // pointers first; destroying one afterwards would free it twice.
    void reset() {
        std::lock_guard guard(m_lock);
        directory.clear();
        refuseServers = refuseClients = false;
        serversHaveClients = false;
        serverStatus = VFS_SERVER_WAITING;
        createFailureStatus = VFS_SERVER_REFUSED;
        serversCreated = clientsCreated = 0;
        for (auto* client : m_clients) delete client;
        m_clients.clear();
        for (auto* server : m_servers) delete server;
        m_servers.clear();
    }

    /// Pushes a frame to every client of `uuid` and signals them (on this thread).
    void push(const std::string& uuid, int width, int height, int stride, bool flipped, uint8_t seed) {
        std::vector<vfs_client*> signalled;
        {
            std::lock_guard guard(m_lock);
            for (auto* client : m_clients) {
                if (client->uuid != uuid) continue;
                // A negative stride or height counts as zero here and gives an empty buffer, while
                // the frame still reports the values the caller passed.
                client->pixels.assign(size_t(std::max(stride, 0)) * size_t(std::max(height, 0)), 0);
                // The pattern wraps at 256: with seed 10 the bytes begin 10, 17, 24, byte 35 is
                // 255 and byte 36 is 6. Padding beyond the picture's width is filled too.
                for (size_t i = 0; i < client->pixels.size(); ++i) client->pixels[i] = uint8_t(seed + i * 7);
                client->frame = {client->pixels.data(), width, height, stride, flipped ? 1 : 0, ++client->sequence};
                signalled.push_back(client);
            }
        }
        // Signals go out after the lock is released, because a handler may call clientLockFrame at
        // once, which takes the same mutex and would deadlock.
        for (auto* client : signalled)
            if (client->signal) client->signal(client->context);
    }

    // Changes only clients that exist now; one created later for the same uuid starts out valid.
    void setValid(const std::string& uuid, bool valid) {
        std::lock_guard guard(m_lock);
        for (auto* client : m_clients)
            if (client->uuid == uuid) client->valid = valid;
    }

    /// The server `uuid` offers only formats its clients cannot read.
    void setUnreadable(const std::string& uuid) {
        std::lock_guard guard(m_lock);
        for (auto* client : m_clients)
            if (client->uuid == uuid) client->unreadable = true;
    }

    // Falls when a client is destroyed, unlike clientsCreated, so a test can tell a released
    // client from one never made.
    int liveClients() {
        std::lock_guard guard(m_lock);
        return int(m_clients.size());
    }
    // The list is a copy but the servers are not: each pointer lasts until that server is
    // destroyed or reset() runs.
    std::vector<vfs_server*> servers() {
        std::lock_guard guard(m_lock);
        return m_servers;
    }

    static const vfs_backend* table() {
        static const vfs_backend backend = {
            VFS_ABI_VERSION, &listServers, &serverCreate, &serverPublish, &serverHasClients, &serverDestroy,
            &clientCreate,   &clientIsValid, &clientLockFrame, &clientUnlockFrame, &clientDestroy,
            // Servers without the optional status functions, as a backend that cannot tell.
            nullptr,         nullptr,        &clientStatus,
        };
        return &backend;
    }

    /// The same backend with server_status, as one that tells what each server is doing.
    static const vfs_backend* tableWithStatus() {
        // Works on the same shared state as table(); switching tables does not clear servers,
        // clients or settings.
        static const vfs_backend backend = {
            VFS_ABI_VERSION, &listServers, &serverCreate, &serverPublish, &serverHasClients, &serverDestroy,
            &clientCreate,   &clientIsValid, &clientLockFrame, &clientUnlockFrame, &clientDestroy,
            nullptr,         &serverStatusOf, &clientStatus,
        };
        return &backend;
    }

    std::vector<Entry> directory;
    bool refuseServers = false;
    bool refuseClients = false;
    bool serversHaveClients = false;
    /// What server_status answers for every server, and for NULL (why a create failed), in
    /// the table that has it (tableWithStatus()).
    int serverStatus = VFS_SERVER_WAITING;
    int createFailureStatus = VFS_SERVER_REFUSED;
    // Counts successful creations since reset(); refused attempts are left out and destruction
    // does not lower it.
    int serversCreated = 0;
    int clientsCreated = 0;

private:
    static int listServers(vfs_server_visitor visit, void* context) {
        auto& fake = shared();
        std::vector<Entry> entries;
        {
            // Copying under the lock lets the visitor run without it, so the visitor may call back
            // into the backend. The strings it receives last only until this function returns.
            std::lock_guard guard(fake.m_lock);
            entries = fake.directory;
        }
        for (const auto& e : entries) visit(context, e.uuid.c_str(), e.name.c_str(), e.appName.c_str());
        return int(entries.size());
    }
    static vfs_server* serverCreate(const char* name) {
        auto& fake = shared();
        std::lock_guard guard(fake.m_lock);
        if (fake.refuseServers) return nullptr;
        ++fake.serversCreated;
        fake.m_servers.push_back(new vfs_server{name, 0, 0, {}});
        return fake.m_servers.back();
    }
    static int serverPublish(vfs_server* server, const vfs_frame* frame) {
        std::lock_guard guard(shared().m_lock);
        ++server->published;
        if (frame->flipped) ++server->flippedFrames;
        // Assumes four bytes per pixel: a width of 64 keeps 256 bytes.
        server->lastRow0.assign(frame->data, frame->data + frame->width * 4);
        return 0;
    }
    static int serverStatusOf(vfs_server* server) {
        std::lock_guard guard(shared().m_lock);
        // NULL asks why a create failed, so it gets the separate failure status.
        return server ? shared().serverStatus : shared().createFailureStatus;
    }
    static int serverHasClients(vfs_server*) {
        std::lock_guard guard(shared().m_lock);
        return shared().serversHaveClients;
    }
    static void serverDestroy(vfs_server* server) {
        auto& fake = shared();
        std::lock_guard guard(fake.m_lock);
        // Unlisting comes before the delete, so neither servers() nor reset() can meet a freed
        // pointer.
        fake.m_servers.erase(std::remove(fake.m_servers.begin(), fake.m_servers.end(), server), fake.m_servers.end());
        delete server;
    }
    static vfs_client* clientCreate(const char* uuid, vfs_frame_signal signal, void* context) {
        auto& fake = shared();
        std::lock_guard guard(fake.m_lock);
        if (fake.refuseClients) return nullptr;
        ++fake.clientsCreated;
        auto* client = new vfs_client;
        client->uuid = uuid;
        client->signal = signal;
        client->context = context;
        fake.m_clients.push_back(client);
        return client;
    }
    static int clientIsValid(vfs_client* client) {
        std::lock_guard guard(shared().m_lock);
        return client->valid;
    }
    static int clientStatus(vfs_client* client) {
        std::lock_guard guard(shared().m_lock);
        // Gone wins over unreadable when both are set.
        if (!client->valid) return VFS_CLIENT_GONE;
        return client->unreadable ? VFS_CLIENT_UNREADABLE : VFS_CLIENT_OK;
    }
    static int clientLockFrame(vfs_client* client, vfs_frame* frame) {
        // Locked by hand because the mutex must outlive this call: until clientUnlockFrame, push()
        // cannot overwrite the pixels the caller is reading. The same thread must unlock, and must
        // make no other backend call in between.
        shared().m_lock.lock();
        if (client->sequence == 0 || client->sequence == client->lockedSequence) {
            // With no new frame the lock is given back here, so a caller that got 0 must not call
            // clientUnlockFrame.
            shared().m_lock.unlock();
            return 0;
        }
        client->lockedSequence = client->sequence;
        *frame = client->frame;
        return 1;
    }
    static void clientUnlockFrame(vfs_client*) { shared().m_lock.unlock(); }
    static void clientDestroy(vfs_client* client) {
        auto& fake = shared();
        std::lock_guard guard(fake.m_lock);
        fake.m_clients.erase(std::remove(fake.m_clients.begin(), fake.m_clients.end(), client), fake.m_clients.end());
        delete client;
    }

    std::mutex m_lock;
    std::vector<vfs_server*> m_servers;
    std::vector<vfs_client*> m_clients;
};

}  // namespace veltrin::test
