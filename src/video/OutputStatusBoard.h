#pragma once
// Publishes, for tools outside the application, which channel outputs are live and how they
// run: "outputs.json" in the settings folder, rewritten once a second with one record per
// channel under its frame-sharing name, which lists each of the channel's outputs with its
// state ("sending", "waiting" or "notSending" with a "reason"); records not renewed for 3 s
// are dropped. Nothing inside Veltrin reads it.
//
// Clock and threads: channels call update() from their work queues (at most every 0.25 s
// each); the first update starts a timer on the board's queue that writes 0.2 s later and
// then every second, on the injected clock. Two map writes under the lock per update; the
// serialisation and the file write run on the queue, outside the lock.
//
// Errors: silent. A missing folder or a full disk leaves the previous file in place and the
// next tick tries again. A name that is not UTF-8 is refused at update() with one log line.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video/OutputSink.h"

namespace veltrin {

class Clock;
class SerialQueue;

class OutputStatusBoard {
public:
    struct Entry {
        double fps = 0;     ///< nominal rate: the source format's, else the measured one snapped
        double out = 0;     ///< measured output rate over the last 2 s
        int width = 0;      ///< output picture size in pixels
        int height = 0;
        bool matte = false; ///< the channel's matte setting is on
        /// Every output the channel asks for, with its state (and why it does not send);
        /// written as "outputs" only when there are any.
        std::vector<OutputReport> outputs{};
        bool operator==(const Entry&) const = default;
    };

    /// What the board runs on; the shared board uses the system clock, its own queue
    /// "com.ordwell.veltrin.status", the settings folder and the system's wall clock.
    struct Environment {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SerialQueue> queue;
        std::function<std::filesystem::path()> file;  ///< where "outputs.json" goes
        std::function<double()> wallClock;            ///< seconds since 1970, for "t"
    };

    static OutputStatusBoard& shared();

    explicit OutputStatusBoard(Environment environment);
    ~OutputStatusBoard();
    OutputStatusBoard(const OutputStatusBoard&) = delete;
    OutputStatusBoard& operator=(const OutputStatusBoard&) = delete;

    /// Records one output; the later record of a name wins. [[thread_safe]]
    void update(const std::string& name, const Entry& entry);

    /// The file's text for `entries` written at wall time `t`: sorted keys, compact, only
    /// finite numbers (a non-finite rate is written as 0).
    static std::string documentText(const std::map<std::string, Entry>& entries, double t);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace veltrin
