#pragma once
// A channel's frame-sharing output: publishes the channel's BGRA pictures as a server that
// other applications on this machine (and PipeWire cameras) can receive.
//
// start(), stop() and send() come from the channel's work queue only; isRunning() may be read
// anywhere. Sending never throws and never waits for a receiver: without a server the frame
// is dropped.

#include <atomic>
#include <memory>
#include <string>

#include "base/PixelBuffer.h"
#include "video/OutputSink.h"

namespace veltrin {

class SYBServer;

class SyphonOutput final : public OutputSink {
public:
    SyphonOutput();
    ~SyphonOutput() override;

    bool isRunning() const override { return m_running.load(); }
    /// Throws OutputError: syphonUnavailable without a backend (the loader's reason),
    /// createFailed when the server is refused.
    void start(const std::string& name) override;
    void stop() override;

    /// Publishes one BGRA picture; the pixels are copied before it returns.
    void send(const PixelBuffer& frame);
    /// What the backend says of the server: a receiver takes the pictures, none does yet, or
    /// its daemon is gone or refused it (then why). A backend that cannot tell is asked
    /// whether a receiver is linked.
    OutputState liveState() const override;
    /// Why a server does not send while no PipeWire daemon answers, translated.
    static std::string lostDaemonText();
    /// Whether a receiver takes the pictures, so that a caller can skip making one nobody
    /// receives. Work queue only, like send().
    bool hasClients() const;
    /// Offers receivers the size of the pictures to come, so that one that connects before a
    /// picture is sent is given that size at once. Work queue only, like send().
    void offerSize(int width, int height);

    /// Publishes the picture upside down. Off unless set: pictures are top-down, as frame
    /// sharing carries them, so the channel leaves it off whatever "syphonFlip" stores.
    void setFlipVertically(bool flip) { m_flipVertically = flip; }
    bool flipVertically() const { return m_flipVertically; }

private:
    std::unique_ptr<SYBServer> m_server;
    std::atomic<bool> m_running{false};
    bool m_flipVertically = false;
};

}  // namespace veltrin
