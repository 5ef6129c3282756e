#pragma once
// Keeps a show machine awake while channels run: the desktop's inhibition of idle sleep and
// screen blanking, asked of org.freedesktop.ScreenSaver on the session bus (Inhibit and
// UnInhibit), else of logind on the system bus (Inhibit "idle:sleep", held by the file
// descriptor it returns). An inhibition belongs to the connection or descriptor that asked
// for it, so the holder keeps either open until it lets go; a process that dies lets go
// with it.
//
// Threads: setWanted() is called from any thread and returns at once; the bus calls, which
// may take up to their time-out, run on the inhibitor's own queue. The destructor releases
// what is held and waits for the queue.
//
// Errors: when neither service answers the machine may sleep; that is written once per
// process to the system and diagnostics logs, and every later want asks again (a desktop
// session may start after Veltrin).

#include <memory>
#include <mutex>

namespace veltrin {

class SerialQueue;

class IdleInhibitor {
public:
    enum class Holder { none, screenSaver, login };

    IdleInhibitor();
    ~IdleInhibitor();
    IdleInhibitor(const IdleInhibitor&) = delete;
    IdleInhibitor& operator=(const IdleInhibitor&) = delete;

    /// Holds the inhibition while `wanted`, releases it otherwise. [[thread_safe]]
    void setWanted(bool wanted);
    /// Which service holds the inhibition now. [[thread_safe]]
    Holder holder() const;
    /// Returns once every earlier setWanted() has been carried out.
    void flush();

    struct Held;

private:
    void reconcile();

    std::shared_ptr<SerialQueue> m_queue;
    mutable std::mutex m_lock;
    bool m_wanted = false;             // guarded by m_lock
    Holder m_holder = Holder::none;    // guarded by m_lock; written on m_queue
    std::unique_ptr<Held> m_held;      // m_queue only
};

}  // namespace veltrin
