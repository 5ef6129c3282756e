/*
 * Carries the save, save-as and open commands from the choice of a path to the toast that reports
 * the outcome. ShowDocument holds the current show's path, which decides where panels start and
 * whether a plain save needs one; it is set again only after a package was written or read, so a
 * cancelled panel or a thrown error leaves it alone. Saving writes a copy of the state's settings,
 * while opening pushes the loaded ones into the state, then the channel manager and hotkeys, then
 * the settings document.
 */
#include "settings/ShowActions.h"

#include <exception>

#include "base/Paths.h"
#include "base/TextFormat.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"
#include "settings/SettingsStore.h"
#include "settings/ShowDocument.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {


/// Where the panels open: beside the current show, else on the Desktop.
fs::path startFolder() {
    const auto current = ShowDocument::currentURL();
    return current ? current->parent_path() : Paths::desktopFolder();
}

/// The document as a show keeps it: sources that safe mode set aside come back on the
/// channels that still have none.
AppSettings showSettings(const ShowAppState& state) {
    // A copy, so the sources put back below reach the package without changing the running
    // configuration.
    AppSettings settings = state.settings();
    for (const auto& [id, source] : state.sourcesSetAside()) {
        for (ChannelSettings& channel : settings.channels) {
            // A source the channel has gained since then wins over the one set aside, and an id
            // that matches no channel is dropped.
            if (channel.id == id && !channel.source) channel.source = source;
        }
    }
    return settings;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

}  // namespace

// Takes its sequence number at the call, so a delayed save stamped earlier is skipped once this
// one is written.
void ShowAppState::saveSettings() { SettingsStore::save(settings()); }

void ShowActions::save(ShowAppState& state, ShowFilePanels& panels, bool forceNew) {
    const auto current = ShowDocument::currentURL();
    fs::path target;
    if (!forceNew && current) {
        target = *current;
    } else {
        ShowSavePanelRequest request;
        request.title = forceNew ? Localization::shared().string("Lưu thành…") : Localization::shared().string("Lưu");
        request.suggestedName = current ? current->filename().string() : Localization::shared().string("Show mới") + ".veltrin";
        request.startFolder = startFolder();
        request.message = Localization::shared().string("Gói show mang theo cấu hình và toàn bộ ảnh/clip đã thêm.");
        const auto chosen = panels.runSavePanel(request);
        if (!chosen || chosen->empty()) return;
        target = ShowDocument::packageURL(*chosen);
    }

    ShowSaveReport report;
    try {
        report = ShowDocument::save(showSettings(state), target);
    } catch (const std::exception& error) {
        state.setToast(Localization::shared().string("Lưu lỗi:") + " " + error.what());
        return;
    }
    // Comes before the check for uncopied media because the package exists either way: the next
    // plain save goes to the same target without a panel.
    ShowDocument::setCurrentURL(target);
    if (!report.uncopiedMedia.empty()) {
        // The package is in place, but it does not carry everything: say so instead of "saved".
        std::vector<std::string> names;
        for (const auto& file : report.uncopiedMedia) names.push_back(file.filename().string());
        state.setToast(Localization::shared().string("Lưu lỗi:") + " " +
                       formatText(Localization::shared().string("Không chép được vào gói show: %@"), {joinedNames(names)}));
        return;
    }
    state.setToast(Localization::shared().string("Đã lưu") + " " + target.filename().string());
}

void ShowActions::open(ShowAppState& state, ShowChannelManager* manager, ShowFilePanels& panels) {
    ShowOpenPanelRequest request;
    request.title = Localization::shared().string("Mở…");
    request.startFolder = startFolder();
    request.message = Localization::shared().string("Chọn gói .veltrin");
    const auto chosen = panels.runOpenPanel(request);
    if (!chosen || chosen->empty()) return;
    const fs::path url = ShowDocument::normalizedURL(*chosen);

    OpenedShow opened;
    try {
        // Loading finishes before any state is touched, so a package that throws here leaves the
        // running show as it was.
        opened = ShowDocument::load(url);
    } catch (const std::exception& error) {
        state.setToast(Localization::shared().string("Mở lỗi:") + " " + error.what());
        return;
    }

    const AppSettings& loaded = opened.settings;
    state.setSettings(loaded);
    state.setSyncClockShared(loaded.syncAllCameras);
    // Follows setSettings() because the id belongs to one of the new channels; a show without
    // channels clears the selection.
    state.setSelectedChannelID(loaded.channels.empty() ? std::nullopt
                                                       : std::optional<Uuid>(loaded.channels.front().id));
    if (manager) {
        manager->syncChannels(loaded.channels);
        manager->hotkeys().apply(loaded.hotkeys, loaded.channels.size());
    }
    // A delayed save still pending stems from edits made before the opening, so it is dropped
    // before the new settings are written.
    state.cancelPersistTask();
    // The opened show is also the configuration of the next start.
    state.saveSettings();
    // Any other folder (the settings folder, say) is opened but never saved back into.
    ShowDocument::setCurrentURL(url);

    std::string toast = Localization::shared().string("Đã mở") + " " + url.filename().string();
    // Both notes can apply to one opening, so they are appended to a single toast, each after its
    // own dash.
    if (opened.mediaLeftOut > 0) {
        toast += " — " + formatText(lookedUpCount("%@ file media trong gói không được thêm vào thư viện.", opened.mediaLeftOut),
                                    {opened.mediaLeftOut});
    }
    if (!opened.refusedMedia.empty()) {
        toast +=
            " — " + formatText(Localization::shared().string("bỏ qua nguồn media ngoài gói: %@"), {joinedNames(opened.refusedMedia)});
    }
    state.setToast(toast);
}

}  // namespace veltrin
