#pragma once
// The contract of the channel's outputs (frame sharing and NDI), so that a channel starts,
// renames and stops them alike, and their one error type.
//
// start() (re)publishes under a name: a running output is stopped first, so a rename is a
// stop and a new start. stop() is idempotent; afterwards isRunning() is false. Outputs are
// started and stopped on the owning channel's work queue; isRunning() may be read anywhere.

#include <exception>
#include <string>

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

class OutputSink {
public:
    virtual ~OutputSink() = default;

    /// The output currently publishes (it has a server or a sender). [[thread_safe]]
    virtual bool isRunning() const = 0;
    /// Publishes under `name`, replacing a running server or sender. Throws OutputError.
    virtual void start(const std::string& name) = 0;
    virtual void stop() = 0;
};

}  // namespace veltrin
