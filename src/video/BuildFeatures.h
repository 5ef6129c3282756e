#pragma once
// Texts about optional runtimes that this machine lacks: the frame-sharing backend (frame
// sharing over PipeWire to the user) and the NDI runtime, for the main window's banner and for
// the output switches that cannot send without them.
//
// The loaders give their reasons untranslated; every text here that carries one shows it
// through translatedReason().
//
// syphonDetail() and ndiDetail() report one runtime each: the path it was loaded from, else why
// loading failed, else (no load has completed yet) that there is none; neither starts a load.
// missingHint() asks both loaders (loading them if that has not happened yet).
// Called on the main thread; the bridges' answers it reads are [[thread_safe]].

#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

class BuildFeatures {
public:
    /// "Máy này chưa có …" naming the missing runtimes and what still works; nothing when
    /// both are present.
    static std::optional<std::string> missingHint();
    /// The same for given availabilities (the banner's wording without asking the loaders).
    static std::optional<std::string> missingHint(bool syphonAvailable, bool ndiAvailable);
    /// "Chia sẻ khung hình (PipeWire): " (translated) and the frame-sharing backend's loaded
    /// path, else the loader's last error, else the translation of "chưa có".
    static std::string syphonDetail();
    /// "NDI: " and the loaded path or the loader's reason; the translation of "NDI: chưa có"
    /// when there is neither.
    static std::string ndiDetail();

    /// Why a frame-sharing or NDI output that is switched on cannot send on this machine (its
    /// runtime failed to load), in the words the channel reports on starting it; nothing when
    /// it loaded or no load has completed yet. Neither starts a load.
    static std::optional<std::string> syphonBlocker();
    static std::optional<std::string> ndiBlocker();

    /// A loader's reason (ndb_last_error, SYBSyphon::lastError or loadedPath) in the current
    /// language: each of its " | "-separated notes that has one of the loaders' wordings is
    /// looked up and refilled; the system loader's own texts and paths stay as they are.
    static std::string translatedReason(std::string_view reason);
};

}  // namespace veltrin
