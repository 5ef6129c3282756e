/*
 * Turns a wish to stay awake into a held D-Bus inhibition. setWanted() records the latest wish
 * under the lock and queues reconcile(), which compares it with what Held has and then acquires or
 * releases. The screen saver service is asked first, logind only when that fails. Bus calls run on
 * the queue outside the lock, and the resulting holder is published under it for holder() to read.
 */
#include "channel/IdleInhibitor.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "channel/SessionBus.h"
#include "diagnostics/DiagnosticsLog.h"

namespace veltrin {

namespace {

constexpr const char* applicationName = "Veltrin";
constexpr const char* inhibitReason = "Veltrin real-time video";
// A desktop that answers at all answers at once; a hung one must not hold the queue long.
constexpr int callTimeoutMs = 2000;

constexpr const char* screenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* loginName = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginInterface = "org.freedesktop.login1.Manager";

/// Sends `message` (consumed) and gives the reply, or null with the reason in `whyNot`.
DBusMessage* call(DBusConnection* connection, DBusMessage* message, std::string& whyNot) {
    if (!message) {
        whyNot = "out of memory";
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, callTimeoutMs, &error);
    // Sending leaves our reference in place, so it is dropped here whether or not a reply came.
    dbus_message_unref(message);
    if (!reply) {
        whyNot = error.message ? error.message : "?";
        dbus_error_free(&error);
    }
    return reply;
}

}  // namespace

// At most one of session and loginFd is set, and holder says which. They are filled in only after
// a service has agreed, so a failed attempt leaves nothing to release.
struct IdleInhibitor::Held {
    Holder holder = Holder::none;
    DBusConnection* session = nullptr;  // screenSaver: the connection the inhibition is tied to
    uint32_t cookie = 0;
    int loginFd = -1;  // login: the descriptor that holds the inhibition

    ~Held() { release(); }

    // UnInhibit needs the cookie and the connection that got it, so it goes out before the close.
    // Its failure is ignored because closing the connection ends the inhibition too. Each resource
    // is reset once given up, so a second call, such as the destructor's, does nothing.
    void release() {
        if (session) {
            std::string ignored;
            DBusMessage* message =
                dbus_message_new_method_call(screenSaverName, screenSaverPath, screenSaverName, "UnInhibit");
            if (message) dbus_message_append_args(message, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
            if (DBusMessage* reply = call(session, message, ignored)) dbus_message_unref(reply);
            closeBus(session);
            session = nullptr;
        }
        if (loginFd >= 0) {
            ::close(loginFd);
            loginFd = -1;
        }
        holder = Holder::none;
    }

    bool inhibitScreenSaver(std::string& whyNot) {
        DBusConnection* connection = openSessionBus(whyNot);
        if (!connection) return false;
        DBusMessage* message = dbus_message_new_method_call(screenSaverName, screenSaverPath, screenSaverName, "Inhibit");
        const char* app = applicationName;
        const char* reason = inhibitReason;
        if (message) {
            dbus_message_append_args(message, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &reason, DBUS_TYPE_INVALID);
        }
        DBusMessage* reply = call(connection, message, whyNot);
        uint32_t answer = 0;
        // A reply of another type fails here and gets its own message below; without a reply,
        // call() has already filled whyNot.
        const bool ok = reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &answer, DBUS_TYPE_INVALID);
        if (reply && !ok) whyNot = "Inhibit answered without a cookie";
        if (reply) dbus_message_unref(reply);
        if (!ok) {
            closeBus(connection);
            return false;
        }
        session = connection;
        cookie = answer;
        holder = Holder::screenSaver;
        return true;
    }

    bool inhibitLogin(std::string& whyNot) {
        DBusConnection* connection = openSystemBus(whyNot);
        if (!connection) return false;
        DBusMessage* message = dbus_message_new_method_call(loginName, loginPath, loginInterface, "Inhibit");
        const char* what = "idle:sleep";
        const char* who = applicationName;
        const char* why = inhibitReason;
        const char* mode = "block";
        if (message) {
            dbus_message_append_args(message, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                     DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        }
        DBusMessage* reply = call(connection, message, whyNot);
        int fd = -1;
        // libdbus hands out a duplicate of the descriptor, so it stays open after the reply is
        // freed and release() has to close it.
        const bool ok = reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
        if (reply && !ok) whyNot = "Inhibit answered without a descriptor";
        if (reply) dbus_message_unref(reply);
        // The descriptor holds the inhibition on its own; the connection is not needed.
        closeBus(connection);
        if (!ok) return false;
        loginFd = fd;
        holder = Holder::login;
        return true;
    }
};

IdleInhibitor::IdleInhibitor()
    : m_queue(std::make_shared<SerialQueue>("com.ordwell.veltrin.idle-inhibitor")), m_held(std::make_unique<Held>()) {}

IdleInhibitor::~IdleInhibitor() {
    // Queued tasks hold a bare this: the last one must finish before the members go.
    setWanted(false);
    flush();
}

void IdleInhibitor::setWanted(bool wanted) {
    {
        std::lock_guard guard(m_lock);
        m_wanted = wanted;
    }
    // The task reads the wish when it runs, not when queued: with nothing held, true then false
    // before it starts leaves both tasks seeing false, and no bus call is made.
    m_queue->async([this] { reconcile(); });
}

IdleInhibitor::Holder IdleInhibitor::holder() const {
    std::lock_guard guard(m_lock);
    return m_holder;
}

// The queue runs tasks in order, so once an empty one is done the earlier ones are too.
void IdleInhibitor::flush() { m_queue->sync([] {}); }

void IdleInhibitor::reconcile() {
    bool wanted = false;
    {
        std::lock_guard guard(m_lock);
        wanted = m_wanted;
    }
    Held& held = *m_held;
    // With login holding and wanted true, both sides are true and nothing is asked again. After a
    // failed attempt holder is still none, so the next setWanted(true) tries again.
    if (wanted == (held.holder != Holder::none)) return;
    if (!wanted) {
        held.release();
        SystemLog::write("thôi giữ máy thức");
    } else {
        std::string screenSaverWhy, loginWhy;
        if (held.inhibitScreenSaver(screenSaverWhy)) {
            SystemLog::write("giữ máy thức qua org.freedesktop.ScreenSaver");
        } else if (held.inhibitLogin(loginWhy)) {
            SystemLog::write("giữ máy thức qua org.freedesktop.login1 (idle:sleep)");
        } else {
            static std::once_flag logged;
            std::call_once(logged, [&] {
                const std::string line = "idle inhibition unavailable, the machine may sleep or blank its screen: " +
                                         std::string(screenSaverName) + ": " + screenSaverWhy + "; " + loginName +
                                         ": " + loginWhy;
                SystemLog::write(line);
                DiagnosticsLog::shared().write(line);
            });
        }
    }
    // Taken after the bus calls, so holder() does not wait for them and gives the previous holder
    // meanwhile.
    std::lock_guard guard(m_lock);
    m_holder = held.holder;
}

}  // namespace veltrin
