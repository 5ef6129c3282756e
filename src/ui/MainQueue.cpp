#include "ui/MainQueue.h"

#include <QCoreApplication>

namespace veltrin::ui {

void MainQueue::post(std::function<void()> work) {
    // Posting to the application object is thread-safe; the call runs where it lives.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

ObserverRegistration MainQueue::observe(NotificationCenter& center, const std::string& name, QObject* context,
                                        std::function<void(const Notification&)> callback) {
    const auto id = center.addObserver(name, bind<const Notification&>(context, std::move(callback)));
    return ObserverRegistration(center, id);
}

}  // namespace veltrin::ui
