#pragma once
// The window's one way to show a text: every user text is a Vietnamese key looked up in the
// interface language at the moment the widget is built or refreshed; texts from users, files
// and the network are only converted. Any thread may look up; the QString forms are for the
// GUI thread's widgets.

#include <QString>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/TextFormat.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"

namespace veltrin::ui {

/// A UTF-8 text (a name, a path, a message already looked up) as a QString, unchanged.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

/// The text of the Vietnamese `key` in the interface language, for a widget.
inline QString translated(std::string_view key) { return qs(lookedUp(key)); }

/// The looked-up format `key` with its placeholders filled (see formatText).
inline QString translated(std::string_view key, std::initializer_list<FormatArg> args) {
    return qs(formatText(lookedUp(key), args));
}

/// The looked-up format `key` in the form its noun takes for `count`, its placeholders filled.
inline QString translatedCount(std::string_view key, uint64_t count, std::initializer_list<FormatArg> args) {
    return qs(formatText(lookedUpCount(key, count), args));
}

}  // namespace veltrin::ui
