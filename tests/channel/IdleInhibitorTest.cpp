// The idle inhibition against stand-ins of the desktop's services on a private bus (the test
// runs itself again under dbus-run-session): a ScreenSaver service that hands out cookies, a
// logind whose descriptor must be closed to let go, and no service at all.

#include "channel/IdleInhibitor.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace veltrin {
namespace {

using test::insidePrivateBus;
using test::rerunUnderPrivateBus;

/// A stand-in for org.freedesktop.ScreenSaver and, when asked, org.freedesktop.login1 on the
/// session bus, answering on a thread of its own and recording every call.
class StandInServices {
public:
    // Without a bus connection this returns early, with the failure already reported: no thread
    // runs, and the destructor and calls() still work on the empty object.
    explicit StandInServices(bool screenSaver, bool login) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other libdbus users in this process, so its
        // messages are popped by serve() alone and it may be closed here.
        m_connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        EXPECT_NE(m_connection, nullptr) << (error.message ? error.message : "");
        dbus_error_free(&error);
        if (!m_connection) return;
        // libdbus ends the process by default when a bus connection drops; that would take the
        // whole test run with it.
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
        // The names are owned before the thread starts, so they are on the bus once the
        // constructor returns, and the blocking requests do not compete with serve() for messages.
        if (screenSaver) own("org.freedesktop.ScreenSaver");
        if (login) own("org.freedesktop.login1");
        m_thread = std::thread([this] { serve(); });
    }
    ~StandInServices() {
        // The flag comes first, then the join: serve() wakes from a quiet bus after at most 20 ms
        // and sees it. After the join nothing else uses the connection or m_loginEnd, so both are
        // closed without the lock.
        m_stopping = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_loginEnd >= 0) ::close(m_loginEnd);
        if (m_connection) {
            // libdbus wants a private connection closed before its last reference goes.
            dbus_connection_close(m_connection);
            dbus_connection_unref(m_connection);
        }
    }

    std::vector<std::string> calls() const {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    /// True once the descriptor handed to the inhibitor has been closed by it (all its copies).
    bool loginDescriptorClosed(std::chrono::milliseconds bound) {
        int end = -1;
        {
            // The lock covers only the copy; held across the poll, it would block answer() for the
            // whole bound.
            std::lock_guard guard(m_lock);
            end = m_loginEnd;
        }
        // No login1 Inhibit has been answered yet, so there is nothing to wait for.
        if (end < 0) return false;
        pollfd fd{end, POLLIN, 0};
        // Nothing is ever written to the pipe, so its read end stays silent until the last copy of
        // the write end is closed and then reports POLLHUP. A timeout makes poll() return 0, hence
        // false.
        return ::poll(&fd, 1, int(bound.count())) == 1 && (fd.revents & (POLLHUP | POLLIN));
    }

    static constexpr uint32_t cookie = 4711;

private:
    void own(const char* name) {
        // Without queueing, a name that already has an owner fails the check at once instead of
        // leaving this connection waiting behind that owner.
        EXPECT_EQ(dbus_bus_request_name(m_connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    }

    void serve() {
        while (!m_stopping) {
            // Waits up to 20 ms for traffic and only fills the incoming queue; the inner loop then
            // empties it. Each popped message belongs to the caller, hence the unref.
            dbus_connection_read_write(m_connection, 20);
            while (DBusMessage* message = dbus_connection_pop_message(m_connection)) {
                answer(message);
                dbus_message_unref(message);
            }
        }
    }

    void answer(DBusMessage* message) {
        // The bus also sends signals here, such as NameAcquired after a name request; they take no
        // reply and are not recorded.
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        // Method calls that match no branch below still get this empty reply and are recorded
        // without arguments.
        DBusMessage* reply = dbus_message_new_method_return(message);
        std::string call = std::string(dbus_message_get_interface(message)) + "." + dbus_message_get_member(message);
        if (dbus_message_is_method_call(message, "org.freedesktop.ScreenSaver", "Inhibit")) {
            const char* app = nullptr;
            const char* reason = nullptr;
            // The strings point into the message, so they are copied into the call text before
            // serve() releases it.
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &app, DBUS_TYPE_STRING, &reason, DBUS_TYPE_INVALID);
            call += std::string("(") + app + ", " + reason + ")";
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.ScreenSaver", "UnInhibit")) {
            uint32_t value = 0;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
            call += "(" + std::to_string(value) + ")";
        } else if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) {
            const char* what = nullptr;
            const char* who = nullptr;
            const char* why = nullptr;
            const char* mode = nullptr;
            // The arguments are read in order, so the third has to be fetched although the
            // recorded text leaves it out.
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                  &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
            call += std::string("(") + what + ", " + who + ", " + mode + ")";
            int ends[2];
            EXPECT_EQ(::pipe(ends), 0);
            // The caller gets the write end and the read end stays here. Were the local write end
            // left open, the read end would never report the caller's closing.
            dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
            ::close(ends[1]);  // the message holds its own copy
            // This guard ends with the branch, before the next block locks the same non-recursive
            // mutex.
            std::lock_guard guard(m_lock);
            m_loginEnd = ends[0];
        }
        {
            std::lock_guard guard(m_lock);
            // Recorded before the reply goes out, so a caller that has its answer can already find
            // its call in calls().
            m_calls.push_back(call);
        }
        dbus_connection_send(m_connection, reply, nullptr);
        dbus_connection_flush(m_connection);
        dbus_message_unref(reply);
    }

    DBusConnection* m_connection = nullptr;
    // Set by the destructor's thread while serve() reads it on its own.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;  // guarded by m_lock
    int m_loginEnd = -1;               // guarded by m_lock
};

class IdleInhibitorTest : public ::testing::Test {
protected:
    test::PathsRedirect paths;
};

TEST_F(IdleInhibitorTest, TheScreenSaverServiceHoldsItWhileWantedAndOnceOnly) {
    // The outer run only starts the inner one and passes on its result; the body below runs where
    // the variable is set.
    if (!std::getenv(insidePrivateBus)) {
        EXPECT_TRUE(rerunUnderPrivateBus());
        return;
    }
    // logind is offered as well, so the list of calls at the end also shows that it was not asked.
    StandInServices services(/*screenSaver=*/true, /*login=*/true);
    IdleInhibitor inhibitor;
    inhibitor.setWanted(true);
    // A repeated wish must not ask the service again: the list below holds a single Inhibit.
    inhibitor.setWanted(true);
    inhibitor.flush();
    EXPECT_EQ(inhibitor.holder(), IdleInhibitor::Holder::screenSaver);
    inhibitor.setWanted(false);
    inhibitor.flush();
    EXPECT_EQ(inhibitor.holder(), IdleInhibitor::Holder::none);
    EXPECT_EQ(services.calls(), (std::vector<std::string>{
                                    "org.freedesktop.ScreenSaver.Inhibit(Veltrin, Veltrin real-time video)",
                                    "org.freedesktop.ScreenSaver.UnInhibit(4711)"}));
}

TEST_F(IdleInhibitorTest, WithoutAScreenSaverLogindHoldsItUntilItsDescriptorIsClosed) {
    if (!std::getenv(insidePrivateBus)) {
        EXPECT_TRUE(rerunUnderPrivateBus());
        return;
    }
    // The private bus stands in for the system bus too.
    test::ScopedEnvironment system("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    StandInServices services(/*screenSaver=*/false, /*login=*/true);
    {
        // The inhibitor is destroyed while still wanted, so it is its destructor that has to close
        // the descriptor.
        IdleInhibitor inhibitor;
        inhibitor.setWanted(true);
        inhibitor.flush();
        EXPECT_EQ(inhibitor.holder(), IdleInhibitor::Holder::login);
        EXPECT_EQ(services.calls(),
                  (std::vector<std::string>{"org.freedesktop.login1.Manager.Inhibit(idle:sleep, Veltrin, block)"}));
        // A bound of 0 looks once without waiting. The recorded call above shows that a descriptor
        // was handed out, so false here means it is still open.
        EXPECT_FALSE(services.loginDescriptorClosed(std::chrono::milliseconds(0)));
    }  // the inhibitor's end lets go
    EXPECT_TRUE(services.loginDescriptorClosed(test::waitBound)) << "not closed: " << test::waitBoundText();
}

TEST_F(IdleInhibitorTest, WithNoServiceTheMachineMaySleepAndThatIsLoggedOnce) {
    // Both addresses lead nowhere, so this test needs no private bus and does not run itself
    // again.
    test::ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-no-bus");
    test::ScopedEnvironment system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-no-bus");
    test::LogCapture log;
    IdleInhibitor inhibitor;
    for (int round = 0; round < 2; ++round) {
        inhibitor.setWanted(true);
        inhibitor.flush();
        EXPECT_EQ(inhibitor.holder(), IdleInhibitor::Holder::none);
        // Dropping the wish makes the second round a new attempt rather than a repeat, so the
        // single log line covers two failures.
        inhibitor.setWanted(false);
    }
    inhibitor.flush();
    EXPECT_EQ(log.linesContaining("idle inhibition unavailable"), 1u);
}

}  // namespace
}  // namespace veltrin
