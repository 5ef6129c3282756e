#include "ui/MainQueue.h"

#include <QCoreApplication>
#include <QPointer>

namespace veltrin::ui {

void MainQueue::post(std::function<void()> work) {
    // Posting to the application object is thread-safe; the call runs where it lives.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

ObserverRegistration MainQueue::observe(NotificationCenter& center, const std::string& name, QObject* context,
                                        std::function<void(const Notification&)> callback) {
    // The guard is made here, on the GUI thread; other threads only copy it, and it is read
    // only on the GUI thread, where the context is destroyed.
    const QPointer<QObject> guard(context);
    const auto id = center.addObserver(name, [guard, callback = std::move(callback)](const Notification& note) {
        post([guard, callback, note] {
            if (guard) callback(note);
        });
    });
    return ObserverRegistration(center, id);
}

}  // namespace veltrin::ui
