/*
 * Publishes frames to a network sender through the ndb_ bridge calls. Every field is read and
 * written under m_lock, while the slow work (waiting for the GPU, sending) runs on m_sendQueue
 * without it. sendAsync() raises m_sending and the queued job lowers it, which keeps one frame in
 * flight. start(), stop() and the destructor all go through shutDownSender().
 */
#include "video/NDIOutput.h"

#include <climits>
#include <cmath>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "video/BuildFeatures.h"
#include "video/NDIBridge.h"

namespace veltrin {

NDIOutput::NDIOutput() : m_sendQueue("com.ordwell.veltrin.ndi.send") {}

NDIOutput::~NDIOutput() { shutDownSender(); }

bool NDIOutput::isRunning() const {
    std::lock_guard guard(m_lock);
    return m_sender != nullptr;
}

void NDIOutput::shutDownSender() {
    void* old = nullptr;
    {
        std::lock_guard guard(m_lock);
        old = std::exchange(m_sender, nullptr);
    }
    // Must run with m_lock released: the queued job takes that lock to clear m_sending, so
    // draining under it would deadlock. With m_sender already null, sendAsync() queues nothing new
    // behind the drain.
    m_sendQueue.sync([] {});  // every send queued before has finished with the old sender
    ndb_sender_destroy(old);
}

void NDIOutput::start(const std::string& name) {
    shutDownSender();
    if (!ndb_load()) {
        const char* reason = ndb_last_error();
        throw OutputError(OutputError::Kind::ndiUnavailable,
                          BuildFeatures::translatedReason(reason ? reason : Texts::ndiNotFound));
    }
    void* sender = ndb_sender_create(name.c_str());
    if (!sender) {
        throw OutputError(OutputError::Kind::createFailed,
                          formatText(Localization::shared().string("nguồn NDI '%@'"), {name}));
    }
    {
        std::lock_guard guard(m_lock);
        m_sender = sender;
    }
    SystemLog::write("nguồn NDI '" + name + "' đã lên");
}

void NDIOutput::stop() { shutDownSender(); }

void NDIOutput::sendAsync(PixelBufferRef pixelBuffer, CommandBufferRef after) {
    std::lock_guard guard(m_lock);
    if (!m_sender) return;
    // Tested before the receiver count, so a frame offered during a send counts as skipped, while
    // one offered with no sender or no receivers does not.
    if (m_sending) {
        ++m_skippedFrames;
        return;
    }
    if (ndb_sender_connections(m_sender) == 0) return;
    m_sending = true;
    const auto [numerator, denominator] = rational(m_frameRate);
    // Sender, rate and alpha choice are captured by value under the lock: a setter called later
    // affects the next frame, not this one.
    m_sendQueue.async([this, sender = m_sender, numerator, denominator, unpremultiply = m_unpremultiply,
                       frame = std::move(pixelBuffer), after = std::move(after)] {
        if (after) after->waitUntilCompleted();
        // Only BGRA crosses the wire; the runtime takes int sizes.
        if (frame && frame->format() == PixelFormat::bgra && frame->bytesPerRow() <= size_t(INT_MAX)) {
            ndb_sender_send_bgra(sender, frame->data(), frame->width(), frame->height(), int(frame->bytesPerRow()),
                                 numerator, denominator, unpremultiply);
        }
        // The destructor drains this queue before the output goes, so `this` is alive here.
        std::lock_guard done(m_lock);
        // Reached for a rejected frame too; otherwise one wrong format would leave m_sending set
        // and every later frame would be dropped.
        m_sending = false;
    });
}

bool NDIOutput::hasReceivers() const {
    std::lock_guard guard(m_lock);
    return m_sender && !m_sending && ndb_sender_connections(m_sender) != 0;
}

OutputState NDIOutput::liveState() const {
    std::lock_guard guard(m_lock);
    // Unlike hasReceivers(), this ignores m_sending, so the state does not flip to waiting during
    // each send.
    const bool receivers = m_sender && ndb_sender_connections(m_sender) != 0;
    return {receivers ? OutputState::Kind::sending : OutputState::Kind::waiting, {}};
}

void NDIOutput::setUnpremultiply(bool on) {
    std::lock_guard guard(m_lock);
    m_unpremultiply = on;
}

bool NDIOutput::unpremultiply() const {
    std::lock_guard guard(m_lock);
    return m_unpremultiply;
}

void NDIOutput::setFrameRate(double fps) {
    std::lock_guard guard(m_lock);
    m_frameRate = fps;
}

double NDIOutput::frameRate() const {
    std::lock_guard guard(m_lock);
    return m_frameRate;
}

int NDIOutput::skippedFrames() const {
    std::lock_guard guard(m_lock);
    return m_skippedFrames;
}

std::pair<int32_t, int32_t> NDIOutput::rational(double fps) {
    static constexpr struct {
        double rate;
        int32_t numerator;
    } broadcast[] = {{23.976, 24000}, {29.97, 30000}, {59.94, 60000}, {119.88, 120000}};
    for (const auto& row : broadcast) {
        // The tolerance must stay below 0.024, the gap between 23.976 and 24: 24 misses the row
        // and becomes 24000/1000, while 23.98 still gives 24000/1001.
        if (std::fabs(fps - row.rate) < 0.02) return {row.numerator, 1001};
    }
    // NaN fails every comparison and lands here too; the product is checked before the cast.
    const double thousandths = std::round(fps * 1000);
    // A tiny positive rate also falls back: 0.0004 rounds to 0 thousandths.
    if (!(thousandths >= 1 && thousandths <= double(INT32_MAX))) return {60000, 1001};
    return {int32_t(thousandths), 1000};
}

}  // namespace veltrin
