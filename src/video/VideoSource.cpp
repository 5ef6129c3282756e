/*
 * Runs a source's frame and failure handlers outside the lock while keeping count of them, so that
 * closing can wait. A delivery copies the handler pointer and raises m_deliveriesUnderWay in one
 * locked step, calls the handler unlocked, then lowers the count under the lock. closeDelivery()
 * clears m_deliveryOpen, which turns later deliveries away, and waits on m_deliveriesDone.
 */
#include "video/VideoSource.h"

namespace veltrin {

// One delivery under way on this thread; the scopes of nested deliveries (a handler of one
// source that drives another) form a chain, so closeDelivery() can tell whether it was called
// from inside one of its own source's handlers.
class VideoSource::DeliveryScope {
public:
    explicit DeliveryScope(const VideoSource* source) : m_source(source), m_outer(t_innermost) {
        t_innermost = this;
    }
    ~DeliveryScope() { t_innermost = m_outer; }

    // Walks this thread's chain from the innermost scope outwards. If a handler of A drives B and
    // B's handler drives A again, the result is 2 for A and 1 for B.
    static int onThisThread(const VideoSource* source) {
        int count = 0;
        for (const DeliveryScope* scope = t_innermost; scope; scope = scope->m_outer) {
            if (scope->m_source == source) ++count;
        }
        return count;
    }

private:
    static thread_local const DeliveryScope* t_innermost;
    const VideoSource* m_source;
    const DeliveryScope* m_outer;
};

thread_local const VideoSource::DeliveryScope* VideoSource::DeliveryScope::t_innermost = nullptr;

void VideoSource::setOnFrame(FrameHandler handler) {
    // An empty function becomes a null pointer, so a delivery need only test the pointer.
    auto shared = handler ? std::make_shared<const FrameHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(m_handlerLock);
    m_onFrame = std::move(shared);
}

void VideoSource::setOnFailure(FailureHandler handler) {
    auto shared = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(m_handlerLock);
    m_onFailure = std::move(shared);
}

void VideoSource::deliverFrame(const PixelBufferRef& frame, double presentationTime) {
    std::shared_ptr<const FrameHandler> handler;
    {
        std::lock_guard guard(m_handlerLock);
        if (!m_deliveryOpen || !m_onFrame) return;
        // This copy keeps the handler alive while it runs, even if setOnFrame() replaces it
        // meanwhile.
        handler = m_onFrame;
        ++m_deliveriesUnderWay;
    }
    {
        DeliveryScope scope(this);
        (*handler)(frame, presentationTime);
    }
    std::lock_guard guard(m_handlerLock);
    if (--m_deliveriesUnderWay == 0) m_deliveriesDone.notify_all();
}

void VideoSource::deliverFailure(const std::exception_ptr& error) {
    std::shared_ptr<const FailureHandler> handler;
    {
        std::lock_guard guard(m_handlerLock);
        if (!m_deliveryOpen || !m_onFailure) return;
        handler = m_onFailure;
        ++m_deliveriesUnderWay;
    }
    {
        DeliveryScope scope(this);
        (*handler)(error);
    }
    std::lock_guard guard(m_handlerLock);
    if (--m_deliveriesUnderWay == 0) m_deliveriesDone.notify_all();
}

void VideoSource::openDelivery() {
    std::lock_guard guard(m_handlerLock);
    m_deliveryOpen = true;
}

void VideoSource::closeDelivery() {
    // The chain is thread-local, so this must be counted on the calling thread: 0 outside this
    // source's handlers.
    const int own = DeliveryScope::onThisThread(this);
    std::unique_lock guard(m_handlerLock);
    m_deliveryOpen = false;
    m_deliveriesDone.wait(guard, [&] { return m_deliveriesUnderWay <= own; });
}

}  // namespace veltrin
