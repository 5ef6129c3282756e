/*
 * Hands a channel's pictures to one SYBServer, which exists from a successful start() until
 * stop(). That pointer is the state the work-queue calls share: while it is null, send() and
 * offerSize() do nothing and liveState() answers with a default state. The atomic running flag is
 * kept beside it so that other threads can ask without touching the pointer.
 */
#include "video/SyphonOutput.h"

#include "base/SystemLog.h"
#include "base/Utf8.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "video/BuildFeatures.h"
#include "video/framesharing/SYBServer.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

SyphonOutput::SyphonOutput() = default;
SyphonOutput::~SyphonOutput() { stop(); }

void SyphonOutput::start(const std::string& name) {
    // Drops an earlier server first, so a throw further down leaves the output stopped with no
    // server behind it.
    stop();
    if (!SYBSyphon::loadFramework()) {
        std::string reason = SYBSyphon::lastError().value_or("");
        if (reason.empty()) reason = Texts::frameSharingNotFound;
        throw OutputError(OutputError::Kind::syphonUnavailable, BuildFeatures::translatedReason(reason));
    }
    m_server = SYBServer::create(name);
    if (!m_server) {
        // A name that is not UTF-8 is refused; it is not echoed into the message.
        std::string what = "PipeWire stream '" + (isValidUtf8(name) ? name : "?") + "'";
        // Without a daemon the stream cannot exist at all: say so, it is what the user can mend.
        if (SYBServer::createFailure() == SYBServer::Status::noDaemon) what += " (" + lostDaemonText() + ")";
        throw OutputError(OutputError::Kind::createFailed, what);
    }
    m_running = true;
    SystemLog::write("Syphon server '" + name + "' đã lên");
}

void SyphonOutput::stop() {
    // The flag falls before the teardown, so other threads already read false while the server is
    // being stopped. Without a server nothing else happens, which lets start() and the destructor
    // call this unconditionally.
    m_running = false;
    if (m_server) m_server->stop();
    m_server.reset();
}

void SyphonOutput::send(const PixelBuffer& frame) {
    if (m_server) m_server->publish(frame, m_flipVertically);
}

OutputState SyphonOutput::liveState() const {
    if (!m_server) return {};
    switch (m_server->status()) {
        case SYBServer::Status::sending: return {OutputState::Kind::sending, {}};
        case SYBServer::Status::waiting: return {};
        case SYBServer::Status::noDaemon: return OutputState::notSending(lostDaemonText());
        case SYBServer::Status::refused:
            return OutputState::notSending(Localization::shared().string("PipeWire từ chối stream này"));
        // This status does not tell whether anyone receives, so the link check after the switch
        // decides between sending and waiting.
        case SYBServer::Status::stopped: break;
    }
    return {hasClients() ? OutputState::Kind::sending : OutputState::Kind::waiting, {}};
}

std::string SyphonOutput::lostDaemonText() { return Localization::shared().string("mất kết nối với PipeWire"); }

bool SyphonOutput::hasClients() const { return m_server && m_server->hasClients(); }

void SyphonOutput::offerSize(int width, int height) {
    if (m_server) m_server->offerSize(width, height);
}

}  // namespace veltrin
