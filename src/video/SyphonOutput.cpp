#include "video/SyphonOutput.h"

#include "base/SystemLog.h"
#include "base/Utf8.h"
#include "i18n/Texts.h"
#include "video/BuildFeatures.h"
#include "video/framesharing/SYBServer.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

SyphonOutput::SyphonOutput() = default;
SyphonOutput::~SyphonOutput() { stop(); }

void SyphonOutput::start(const std::string& name) {
    stop();
    if (!SYBSyphon::loadFramework()) {
        std::string reason = SYBSyphon::lastError().value_or("");
        if (reason.empty()) reason = Texts::frameSharingNotFound;
        throw OutputError(OutputError::Kind::syphonUnavailable, BuildFeatures::translatedReason(reason));
    }
    m_server = SYBServer::create(name);
    if (!m_server) {
        // A name that is not UTF-8 is refused; it is not echoed into the message.
        throw OutputError(OutputError::Kind::createFailed, "PipeWire stream '" + (isValidUtf8(name) ? name : "?") + "'");
    }
    m_running = true;
    SystemLog::write("Syphon server '" + name + "' đã lên");
}

void SyphonOutput::stop() {
    m_running = false;
    if (m_server) m_server->stop();
    m_server.reset();
}

void SyphonOutput::send(const PixelBuffer& frame) {
    if (m_server) m_server->publish(frame, m_flipVertically);
}

bool SyphonOutput::hasClients() const { return m_server && m_server->hasClients(); }

void SyphonOutput::offerSize(int width, int height) {
    if (m_server) m_server->offerSize(width, height);
}

}  // namespace veltrin
