#pragma once
// The contract of the channel's outputs (frame sharing and NDI), so that a channel starts,
// renames and stops them alike, and their one error type.
//
// start() (re)publishes under a name: a running output is stopped first, so a rename is a
// stop and a new start. stop() is idempotent; afterwards isRunning() is false. Outputs are
// started, stopped and asked for their liveState() on the owning channel's work queue;
// isRunning() may be read anywhere.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin {

class OutputError : public std::exception {
public:
    enum class Kind {
        syphonUnavailable,  ///< the frame-sharing library could not be loaded; payload: the reason
        ndiUnavailable,     ///< the NDI runtime could not be loaded; payload: the reason
        createFailed,       ///< the server or sender could not be made; payload: what
    };

    OutputError(Kind kind, std::string payload);

    Kind kind() const { return m_kind; }
    const std::string& payload() const { return m_payload; }

    /// The user-facing text in the current interface language. [[thread_safe]]
    std::string description() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    std::string m_payload;
    std::string m_what;
};

/// What an output the channel asks for is doing, as the operator is told.
struct OutputState {
    enum class Kind {
        sending,     ///< somebody receives the pictures
        waiting,     ///< published, nobody receives yet
        notSending,  ///< the pictures go nowhere; `reason` says why
    };
    Kind kind = Kind::waiting;
    /// Why it does not send, in the interface language; empty otherwise.
    std::string reason;

    static OutputState notSending(std::string reason) { return {Kind::notSending, std::move(reason)}; }
    bool operator==(const OutputState&) const = default;

    /// "Đang gửi", "Đang chờ nơi nhận" or "Không gửi — " and the reason, translated. [[thread_safe]]
    std::string text() const;
    /// "sending", "waiting" or "notSending": the word files for other programs carry.
    std::string_view word() const;
};

/// One output a channel asks for, under its published name, and what it does.
struct OutputReport {
    enum class Family { frameSharing, ndi };
    Family family = Family::frameSharing;
    std::string name;
    OutputState state;
    bool operator==(const OutputReport&) const = default;

    /// "frameSharing" or "ndi".
    std::string_view familyWord() const { return family == Family::ndi ? "ndi" : "frameSharing"; }
};

class OutputSink {
public:
    virtual ~OutputSink() = default;

    /// The output currently publishes (it has a server or a sender). [[thread_safe]]
    virtual bool isRunning() const = 0;
    /// Publishes under `name`, replacing a running server or sender. Throws OutputError.
    virtual void start(const std::string& name) = 0;
    virtual void stop() = 0;
    /// While running: whether somebody receives, or why the pictures go nowhere although the
    /// output runs (its daemon went away). An output that cannot tell says waiting. Called
    /// where start() and stop() are.
    virtual OutputState liveState() const { return {}; }
};

}  // namespace veltrin
