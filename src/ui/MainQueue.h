#pragma once
// The GUI thread's queue for the core's change notifications.
//
// The core (channels, application state, statistics) reports changes on whatever thread they
// happen, through NotificationCenter or plain callbacks, and knows nothing of Qt. MainQueue
// carries such a report into Qt's event loop: post() runs work on the GUI thread after the
// events already queued, and observe() re-posts every notification of a name there.
//
// Work bound to a context object is dropped when the object is gone by the time it runs, so a
// view may disappear while reports for it are still on their way.
//
// post() is [[thread_safe]] while the QCoreApplication exists; observe() is called on the
// GUI thread (its callbacks then run there).

#include <QObject>
#include <functional>
#include <string>

#include "base/NotificationCenter.h"

namespace veltrin::ui {

class MainQueue {
public:
    /// Runs `work` on the GUI thread. [[thread_safe]]
    static void post(std::function<void()> work);

    /// Calls `callback` on the GUI thread for every `name` posted to `center`, from any
    /// thread, while `context` lives. The registration removes the observer when destroyed.
    static ObserverRegistration observe(NotificationCenter& center, const std::string& name, QObject* context,
                                        std::function<void(const Notification&)> callback);
};

}  // namespace veltrin::ui
