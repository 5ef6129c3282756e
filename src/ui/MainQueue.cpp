#include "ui/MainQueue.h"

#include <QCoreApplication>
#include <deque>
#include <mutex>

namespace veltrin::ui {
namespace {

// The work waits here and Qt's event carries no data, only the order to run the oldest item.
// Qt's posted events are thread-safe, but Qt is not built with ThreadSanitizer, so its locks
// do not show; handing the work over under a lock of our own shows that it was written
// before it runs. Each post adds one item and one event, so the items run in posting order.
std::mutex g_pendingLock;
std::deque<std::function<void()>> g_pending;

}  // namespace

void MainQueue::post(std::function<void()> work) {
    QCoreApplication* const application = QCoreApplication::instance();
    if (!application) return;  // no event loop to run it on
    {
        std::lock_guard guard(g_pendingLock);
        g_pending.push_back(std::move(work));
    }
    // Posting to the application object is thread-safe; the call runs where it lives.
    QMetaObject::invokeMethod(
        application,
        [] {
            std::function<void()> next;
            {
                std::lock_guard guard(g_pendingLock);
                if (g_pending.empty()) return;
                next = std::move(g_pending.front());
                g_pending.pop_front();
            }
            if (next) next();
        },
        Qt::QueuedConnection);
}

ObserverRegistration MainQueue::observe(NotificationCenter& center, const std::string& name, QObject* context,
                                        std::function<void(const Notification&)> callback) {
    const auto id = center.addObserver(name, bind<const Notification&>(context, std::move(callback)));
    return ObserverRegistration(center, id);
}

}  // namespace veltrin::ui
