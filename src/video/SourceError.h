#pragma once
// The failures of the input layer.
//
// SourceError is what sources, the registry and the channel raise in their own words; its
// description is looked up in the interface language each time it is asked for, so a text
// shown later follows a language change. SourceFailure carries a platform error as it came
// (an errno, an FFmpeg or runtime code, with the library's own text), for failures the input
// layer has no words of its own for.
//
// Both travel through VideoSource::onFailure and out of start() as exceptions; code that
// receives an std::exception_ptr asks sourceError() which case it holds and
// describeSourceFailure() for the text to show.

#include <exception>
#include <optional>
#include <string>

namespace veltrin {

class SourceError : public std::exception {
public:
    enum class Kind {
        deviceNotFound,       ///< payload: the source's display name
        serverNotFound,       ///< payload: display name (for a media file, its file name)
        inUseByAnotherApp,    ///< payload: display name
        portHeld,             ///< payload: display name
        cameraNotAuthorized,  ///< payload: display name (not shown)
        explained,            ///< payload: the whole message, shown as it stands
        cannotAddInput,
        cannotAddOutput,
        runtimeFailure,
        disconnected,
        interrupted,
        ndiUnavailable,
        syphonUnavailable,
        formatNotSupported,   ///< payload: display name; the source sends nothing we can read
    };

    explicit SourceError(Kind kind, std::string payload = {});

    Kind kind() const { return m_kind; }
    const std::string& payload() const { return m_payload; }

    /// The user-facing text in the current interface language. [[thread_safe]]
    std::string description() const;
    /// The description in the language current when the error was made.
    const char* what() const noexcept override { return m_what.c_str(); }

    bool operator==(const SourceError& other) const {
        return m_kind == other.m_kind && m_payload == other.m_payload;
    }

private:
    Kind m_kind;
    std::string m_payload;
    std::string m_what;
};

/// A platform error passed on as it came: which library spoke, its code, and its text.
class SourceFailure : public std::exception {
public:
    SourceFailure(std::string library, int code, std::string text);

    const std::string& library() const { return m_library; }
    int code() const { return m_code; }
    const std::string& text() const { return m_text; }

    /// The library's own text, untranslated (it is the platform's wording).
    const std::string& description() const { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_library;
    int m_code;
    std::string m_text;
};

/// A copy of the SourceError inside `error`, or nothing when it holds something else.
std::optional<SourceError> sourceError(const std::exception_ptr& error);

/// The text to show for any error a source reports: a SourceError's description, a
/// SourceFailure's text, another exception's what(); never empty for a non-null error
/// that is not an empty `explained`.
std::string describeSourceFailure(const std::exception_ptr& error);

}  // namespace veltrin
