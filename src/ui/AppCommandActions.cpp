// What the menu items do beyond a single call: presets, reset and copy of the tuning, the
// output modes, the all-channel switches, the documents and the diagnostics report.
#include "ui/AppCommands.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

#include "base/Paths.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/StatsStore.h"
#include "matte/PersonSegmenters.h"
#include "pipeline/SyncClock.h"
#include "ui/CommandDialogs.h"
#include "ui/StateAccess.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

/// The position of the selected channel in the document, if one is selected and listed.
std::optional<size_t> selectedPosition(const AppState& state) {
    // Nothing selected, an empty list and a selected id that the list no longer holds all end as
    // nullopt, so callers need one check. With three channels and the last one selected the result
    // is 2.
    if (!state.selectedChannelID) return std::nullopt;
    const auto& channels = state.settings.channels;
    const auto found = std::find_if(channels.begin(), channels.end(),
                                    [&](const ChannelSettings& c) { return c.id == *state.selectedChannelID; });
    // end() has to be caught before the subtraction: in a list of 3 it would give 3, one past the
    // last valid index.
    if (found == channels.end()) return std::nullopt;
    return size_t(found - channels.begin());
}

// Hands out a copy, not a reference into the list, so a caller can keep using it after withState
// has returned and the document has moved on.
std::optional<ChannelSettings> selectedChannel(const AppState& state) {
    const auto position = selectedPosition(state);
    if (!position) return std::nullopt;
    return state.settings.channels[*position];
}

/// The tuning that "copy to all channels" carries over; every other field stays the target's.
void copyTuning(const ChannelSettings& from, ChannelSettings& to) {
    // Field by field on purpose of selection: a new tuning field is carried over only once it gets
    // a line here. The id, name, matteEnabled and colorGrade are not in the list, so each target
    // keeps its own.
    to.modelFileName = from.modelFileName;
    to.quality = from.quality;
    to.threshold = from.threshold;
    to.transitionWidth = from.transitionWidth;
    to.alphaGamma = from.alphaGamma;
    to.erodeRadius = from.erodeRadius;
    to.featherSigma = from.featherSigma;
    to.guidedUpsample = from.guidedUpsample;
    to.guidedSigmaRange = from.guidedSigmaRange;
    to.guidedRadius = from.guidedRadius;
    to.temporalStrength = from.temporalStrength;
    to.motionBreak = from.motionBreak;
    to.spillStrength = from.spillStrength;
    to.spillRadius = from.spillRadius;
    to.backgroundMode = from.backgroundMode;
    to.blurSigma = from.blurSigma;
}

// Labels for the report's source list. The first three are the same in every language, the last
// two go through the lookup. The switch has no default, so a compiler can warn when a kind is
// added; a value outside the enum falls through to an empty label.
std::string kindLabel(SourceKind kind) {
    switch (kind) {
    case SourceKind::avfoundation: return "Camera / Capture";
    case SourceKind::ndi: return "NDI";
    case SourceKind::syphon: return "PipeWire";
    case SourceKind::media: return lookedUp("Ảnh / Clip");
    case SourceKind::screen: return lookedUp("Màn hình");
    }
    return {};
}

}  // namespace

bool AppCommands::confirmQuit() {
    // Quitting from the menu closes the window as well: one answer covers both.
    if (m_quitConfirmed) return true;
    // A filled result is the reason the save failed and goes into the message below; an empty one
    // means there is nothing left to ask. The dialog opens after withState has returned, not
    // inside its callback.
    const auto unsaved = withState(*m_state, [](AppState& s) { return s.saveBeforeQuit(); });
    if (!unsaved) return m_quitConfirmed = true;
    TwoButtonAlert alert;
    alert.title = translated("Cấu hình chưa được lưu");
    alert.message = translated("Không lưu được cấu hình: %@. Nếu thoát bây giờ, các thay đổi mới nhất sẽ mất.", {*unsaved});
    alert.acceptButton = translated("Thoát");
    alert.cancelButton = translated("Huỷ");
    alert.cancelIsDefault = true;  // quitting loses the latest changes: never by a stray Return
    // Only a yes lasts. After a cancel the flag stays false, so the next attempt to quit saves
    // again and, if that fails, asks again.
    m_quitConfirmed = m_environment.dialogs->alert(alert);
    return m_quitConfirmed;
}

void AppCommands::savePresetWithPrompt() {
    // The channel is copied before the prompt opens. The preset therefore gets the tuning of that
    // moment, even if the channel is edited, deselected or removed while the name is being typed.
    const auto channel = withState(*m_state, [](AppState& s) { return selectedChannel(s); });
    if (!channel) return;
    const QString name = qs(channel->name);
    TextPrompt prompt;
    prompt.title = translated("Lưu preset");
    prompt.message = translated("Đặt tên cho bộ tham số của %@.", {channel->name});
    prompt.initialText = name;
    prompt.acceptButton = translated("Lưu");
    prompt.cancelButton = translated("Huỷ");
    const auto answer = m_environment.dialogs->askText(prompt);
    if (!answer) return;
    // "  Studio  " is saved as "Studio". A name made of spaces alone becomes empty and saves
    // nothing, the same outcome as cancelling.
    const std::string trimmed = answer->trimmed().toStdString();
    if (trimmed.empty()) return;
    withState(*m_state, [&](AppState& s) { s.savePreset(*channel, trimmed); });
}

void AppCommands::applyPreset(const std::string& name) {
    // The selection is read when the item is clicked, not when the menu was built, and in the same
    // callback that applies the preset, so check and use see the same channel.
    withState(*m_state, [&](AppState& s) {
        if (s.selectedChannelID) s.applyPreset(name, *s.selectedChannelID);
    });
}

void AppCommands::resetSelectedChannel() {
    withState(*m_state, [](AppState& s) {
        // The position is valid only while the list stays as it is, so it is looked up and used
        // within this one callback and never kept.
        const auto position = selectedPosition(s);
        if (!position) return;
        ChannelSettings copy = s.settings.channels[*position];
        copy.resetMatte();
        copy.colorGrade = ColorGrade{};
        // The edited copy goes into the document first and is then handed to updateChannel, so
        // both hold the same values.
        s.settings.channels[*position] = copy;
        s.updateChannel(copy);
        s.setToast(formatText(lookedUp("Đã đặt lại %@."), {copy.name}));
    });
}

void AppCommands::copySettingsToAll() {
    withState(*m_state, [](AppState& s) {
        // The source is a copy as well, so writing to the list in the loop cannot change what the
        // later channels receive.
        const auto source = selectedChannel(s);
        if (!source) return;
        for (size_t i = 0; i < s.settings.channels.size(); ++i) {
            ChannelSettings entry = s.settings.channels[i];
            if (entry.id == source->id) continue;
            copyTuning(*source, entry);
            s.settings.channels[i] = entry;
            s.updateChannel(entry);
        }
        // The source was found in this list, so there is at least one entry and the unsigned
        // size() - 1 does not wrap: with 4 channels the message counts 3, leaving out the source.
        s.setToast(formatText(lookedUpCount("Đã chép tham số sang %@ camera.", s.settings.channels.size() - 1),
                               {s.settings.channels.size() - 1}));
    });
}

void AppCommands::setBackgroundMode(BackgroundMode mode) {
    withState(*m_state, [mode](AppState& s) {
        // The view menu's items are enabled whether or not a channel is selected, so this check is
        // what makes a click without a selection do nothing.
        const auto position = selectedPosition(s);
        if (!position) return;
        ChannelSettings entry = s.settings.channels[*position];
        entry.backgroundMode = mode;
        s.updateChannel(entry);
    });
}

// Works on the state it is given and does not call withState itself: the caller must already be
// inside such a call, as toggleAll is.
void AppCommands::toggleAllChannels(AppState& state) {
    state.globalMatteEnabled = !state.globalMatteEnabled;
    const bool on = state.globalMatteEnabled;
    // Every channel ends with the global value, whatever it had; running channels get the one
    // field, so their sources and outputs go on uninterrupted.
    for (ChannelSettings& channel : state.settings.channels) {
        channel.matteEnabled = on;
        // Without a manager, or for a channel the manager does not have, only the document
        // changes.
        if (!state.manager) continue;
        if (auto running = state.manager->channel(channel.id)) running->setMatteEnabled(on);
    }
    // Saved and announced once, after the loop, so listeners see all channels with the new value
    // rather than a half-switched list.
    state.persist();
    state.changed.callAll();
}

void AppCommands::toggleAll() { withState(*m_state, [](AppState& s) { toggleAllChannels(s); }); }

void AppCommands::togglePanic() { withState(*m_state, [](AppState& s) { s.togglePanic(); }); }

void AppCommands::toggleSyncAllCameras() {
    withState(*m_state, [](AppState& s) {
        s.settings.syncAllCameras = !s.settings.syncAllCameras;
        // The shared clock gets the value just stored, not a toggle of its own, so the two cannot
        // drift apart.
        SyncClock::shared().setShared(s.settings.syncAllCameras);
        // Saved like every other edit, so the choice survives a restart without a later edit.
        s.persist();
        s.changed.callAll();
    });
}

std::filesystem::path AppCommands::documentPath(const std::string& fileName) {
    std::string stem = fileName;
    // Removes every ".md", wherever it stands, before one is added back: "README" and "README.md"
    // both lead to doc/README.md. Each search starts from the front again, so an ending formed by
    // an erase is found too: "a.m.mdd" becomes "a.md", then "a". Each pass shortens the text by 3,
    // so the loop ends.
    for (size_t at; (at = stem.find(".md")) != std::string::npos;) stem.erase(at, 3);
    return Paths::resourcesFolder() / "doc" / (stem + ".md");
}

void AppCommands::openDoc(const std::string& fileName) {
    const auto path = documentPath(fileName);
    std::error_code ignored;
    // The error_code overload makes a path that cannot be examined count as no file instead of
    // throwing. The opener is tried only for an existing file; a missing file and a failed opening
    // both end in the toast, which shows the name as passed in.
    if (std::filesystem::is_regular_file(path, ignored) && m_environment.dialogs->openPath(path)) return;
    withState(*m_state, [&](AppState& s) {
        s.setToast(formatText(lookedUp("Không tìm thấy %@ — xem trong thư mục project."), {fileName}));
    });
}

// Takes a file as well: the help menu passes the log itself when it exists.
void AppCommands::openFolder(const std::filesystem::path& folder) { m_environment.dialogs->openPath(folder); }

std::string AppCommands::diagnosticsReport(const AppState& state, const StatsStore& stats,
                                           const std::vector<SharedSourceRegistry::ActiveSource>& active) {
    std::string report = std::string(AppState::productName) + " " + version + "\n\n";
    report += formatText(lookedUp("Nguồn tìm thấy: %@\n"), {state.sources.size()});
    for (const SourceDescriptor& source : state.sources)
        report += "  · [" + kindLabel(source.kind) + "] " + source.displayName + "\n";

    std::string models;
    // The separator goes in front of each name but the first, so two models read "a, b" with no
    // comma left at the end.
    for (const MatteModelDescriptor& model : state.models) models += (models.empty() ? "" : ", ") + model.fileName;
    // Without a matte model the person segmenter keys: the report names the one that runs.
    const std::string fallback =
        formatText(lookedUp("không có (dùng %@)"), {PersonSegmenters::title(PersonSegmenters::modelFolder())});
    report += formatText(lookedUp("\nModel: %@\n"), {state.models.empty() ? fallback : models});
    report += formatText(lookedUp("Camera ảo: %@\n\n"), {state.virtualCameraStatus});

    report += formatText(lookedUp("Nguồn đang mở: %@\n"), {active.size()});
    for (const auto& source : active)
        report += formatText(lookedUpCount("  · %@ — %@ kênh dùng chung\n", uint64_t(source.count)), {source.id, source.count});

    report += lookedUp("\nKênh:\n");
    for (const ChannelSettings& channel : state.settings.channels) {
        // A channel without a stats model, or with a model that has no figures yet, is still
        // listed: as 0 fps and disconnected, without output lines.
        const auto model = stats.existingModel(channel.id);
        const std::optional<ChannelStats> figures = model ? model->stats() : std::nullopt;
        report += formatText(lookedUp("  · %@ — %.0f fps, %@\n"),
                             {channel.name, figures ? figures->fps : 0.0,
                              lookedUp(figures && figures->connected ? "kết nối" : "mất kết nối")});
        // Each output the channel asks for, as its last statistics told it.
        if (!figures) continue;
        for (const OutputReport& output : figures->outputs) {
            const char* family = output.family == OutputReport::Family::ndi ? "NDI" : "PipeWire";
            report += "      " + std::string(family) + " '" + output.name + "': " + output.state.text() + "\n";
        }
    }
    return report;
}

void AppCommands::runDiagnostics() {
    // A registry function or stats store given in the environment takes the place of the shared
    // one. The sources are fetched before withState, so that call is not made from inside the
    // state callback.
    const auto active = m_environment.activeSources ? m_environment.activeSources()
                                                    : SharedSourceRegistry::shared().activeSources();
    StatsStore& stats = m_environment.stats ? *m_environment.stats : StatsStore::shared();
    const std::string report = withState(*m_state, [&](AppState& s) { return diagnosticsReport(s, stats, active); });
    TwoButtonAlert alert;
    alert.title = translated("Chẩn đoán hệ thống");
    alert.message = qs(report);
    alert.acceptButton = translated("Sao chép");
    alert.cancelButton = translated("Đóng");
    // The accept button here means copy; closing the dialog leaves the clipboard untouched.
    if (!m_environment.dialogs->alert(alert)) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // The same string the dialog showed, not a freshly built report, so the pasted text matches
    // what was read on screen.
    clipboard->setText(qs(report));
}

}  // namespace veltrin::ui
