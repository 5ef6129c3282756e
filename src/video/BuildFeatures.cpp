/*
 * Composes the translated sentences shown when frame sharing or NDI cannot be used. Most of them
 * rest on translatedReason(), which splits a loader's reason into notes, passes each through
 * translatedNote() and joins the results again. Wordings with a value inside are recognised by
 * valueFilling(), which takes the value out so that it can go into the translated wording. The
 * detail and blocker texts read a bridge's loaded path and last error, and a loaded path wins over
 * an error. No state is kept here.
 */
#include "video/BuildFeatures.h"

#include <vector>

#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "video/NDIBridge.h"
#include "video/OutputSink.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

namespace {

// The one value that fills `format` (holding one "%@") to give `text`, if it does.
std::optional<std::string_view> valueFilling(std::string_view format, std::string_view text) {
    // The format must hold the slot: without one, npos + 2 would wrap round to 1 and cut the
    // format in the wrong place.
    const size_t slot = format.find("%@");
    const std::string_view before = format.substr(0, slot), after = format.substr(slot + 2);
    // The length test keeps the two ends from sharing characters: "aba" starts with "ab" and ends
    // with "ba", yet cannot fill "ab%@ba". It also keeps the subtraction below from wrapping.
    if (text.size() < before.size() + after.size() || !text.starts_with(before) || !text.ends_with(after)) {
        return std::nullopt;
    }
    return text.substr(before.size(), text.size() - before.size() - after.size());
}

std::string translatedNote(std::string_view note) {
    const Localization& texts = Localization::shared();
    for (std::string_view fixed : {Texts::ndiNotFound, Texts::ndiInitializeFailed, Texts::frameSharingNotFound,
                                   Texts::preloaded}) {
        // The untranslated wording is both what the loader reports and the key of its translation.
        if (note == fixed) return texts.string(fixed);
    }
    for (std::string_view format : {Texts::missingFunction, Texts::oldFrameSharingBackend}) {
        if (auto value = valueFilling(format, note)) return formatText(texts.string(format), {std::string(*value)});
    }
    return std::string(note);
}

}  // namespace

std::string BuildFeatures::translatedReason(std::string_view reason) {
    constexpr std::string_view separator = " | ";
    std::string text;
    // With "a | b" the first pass takes "a" and moves start to 4, the second finds no separator,
    // takes "b" and returns. An empty reason passes through as one empty note.
    for (size_t start = 0;;) {
        const size_t end = reason.find(separator, start);
        text += translatedNote(reason.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return text;
        text += separator;
        start = end + separator.size();
    }
}

std::optional<std::string> BuildFeatures::missingHint() {
    const bool syphon = SYBSyphon::isAvailable();
    return missingHint(syphon, ndb_load());
}

std::optional<std::string> BuildFeatures::missingHint(bool syphonAvailable, bool ndiAvailable) {
    if (syphonAvailable && ndiAvailable) return std::nullopt;
    const Localization& texts = Localization::shared();
    std::string names;
    if (!syphonAvailable) names = texts.string("chia sẻ khung hình qua PipeWire");
    if (!ndiAvailable) names += (names.empty() ? "" : texts.string(" và ")) + "NDI";
    std::string hint = formatText(texts.string("Máy này chưa có %@ — "), {names});
    // Both present has returned above, so this branch means that NDI alone is missing.
    if (syphonAvailable) {
        hint += texts.string(
            "hình chỉ tới được các chương trình trên máy này, qua chia sẻ khung hình PipeWire (khi PipeWire đang "
            "chạy); không gửi hình qua mạng được.");
    } else if (ndiAvailable) {
        hint += texts.string(
            "hình vẫn đi qua mạng bằng NDI; các chương trình trên máy này không nhận được hình qua PipeWire.");
    } else {
        hint += texts.string(
            "không có hình nào ra khỏi Veltrin: cài NDI SDK cho Linux (libndi.so.6) hoặc cài lại Veltrin kèm "
            "libveltrin-framesharing.so (chia sẻ khung hình qua PipeWire).");
    }
    return hint;
}

std::string BuildFeatures::syphonDetail() {
    const Localization& texts = Localization::shared();
    const std::string lead = texts.string("Chia sẻ khung hình (PipeWire)") + ": ";
    if (auto path = SYBSyphon::loadedPath()) return lead + translatedReason(*path);
    if (auto error = SYBSyphon::lastError()) return lead + translatedReason(*error);
    return lead + texts.string("chưa có");
}

std::optional<std::string> BuildFeatures::syphonBlocker() {
    const auto error = SYBSyphon::lastError();
    if (SYBSyphon::loadedPath() || !error) return std::nullopt;
    return OutputError(OutputError::Kind::syphonUnavailable, translatedReason(*error)).description();
}

std::optional<std::string> BuildFeatures::ndiBlocker() {
    const char* error = ndb_last_error();
    // The null test must come before translatedReason(), whose string_view cannot be made from a
    // null pointer.
    if (ndb_loaded_path() || !error) return std::nullopt;
    return OutputError(OutputError::Kind::ndiUnavailable, translatedReason(error)).description();
}

std::string BuildFeatures::ndiDetail() {
    if (const char* path = ndb_loaded_path()) return std::string("NDI: ") + path;
    if (const char* error = ndb_last_error()) return "NDI: " + translatedReason(error);
    return Localization::shared().string("NDI: chưa có");
}

}  // namespace veltrin
