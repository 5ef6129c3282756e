#pragma once
// The GUI thread's queue for the core's change notifications.
//
// The core (channels, application state, statistics) reports changes on whatever thread they
// happen, through NotificationCenter or plain callbacks, and knows nothing of Qt. MainQueue
// carries such a report into Qt's event loop: post() runs work on the GUI thread after the
// events already queued, bind() turns a GUI-thread callback into one any thread may call
// (for the core's CallbackList signals), and observe() re-posts every notification of a name.
//
// Work bound to a context object is dropped when the object is gone by the time it runs, so a
// view may disappear while reports for it are still on their way.
//
// post() and the callbacks bind() returns are [[thread_safe]] while the QCoreApplication
// exists; bind() and observe() are called on the GUI thread (their callbacks then run there).

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <type_traits>

#include "base/NotificationCenter.h"

namespace veltrin::ui {

class MainQueue {
public:
    /// Runs `work` on the GUI thread. [[thread_safe]]
    static void post(std::function<void()> work);

    /// A callback that any thread may call: each call is carried, with copies of its
    /// arguments, to `callback` on the GUI thread while `context` lives. The argument types
    /// are named: bind<int, std::string>(this, ...).
    template <class... Args>
    static std::function<void(Args...)> bind(QObject* context,
                                             std::type_identity_t<std::function<void(Args...)>> callback) {
        // The guard is made here, on the GUI thread; other threads only copy it, and it is
        // read only on the GUI thread, where the context is destroyed.
        const QPointer<QObject> guard(context);
        return [guard, callback = std::move(callback)](Args... args) {
            post([guard, callback, args...] {
                if (guard) callback(args...);
            });
        };
    }

    /// Calls `callback` on the GUI thread for every `name` posted to `center`, from any
    /// thread, while `context` lives. The registration removes the observer when destroyed.
    static ObserverRegistration observe(NotificationCenter& center, const std::string& name, QObject* context,
                                        std::function<void(const Notification&)> callback);
};

}  // namespace veltrin::ui
