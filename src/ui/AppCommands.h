#pragma once
// The window's menu bar and what its items do.
//
// The bar is inside the window. Its menus: "Tệp" (channels, the shared-delay switch, presets,
// shows, the settings and model folders, "Thoát"), "Sửa" (reset, copy the tuning to all
// channels, rescan), "Hiển thị" (what the selected channel outputs, full screen), "Kênh"
// (one item per channel, keying for all, the emergency stop, virtual cameras), "Cửa sổ"
// (the hotkey sheet) and "Trợ giúp" (documents, the diagnostics report, the log). Keys follow
// the desktop's habits: Ctrl where a Mac would use Command, Alt for Option, Meta for Control,
// plus Shift where that would land on a key the desktop keeps for itself (shortcut()).
//
// The menus are built again whenever the application state publishes a change or the
// interface language changes, but only when what they show changed; an item's action reads
// the state when it runs, never what the menu was built from. A rebuild asked for while an
// action runs (its dialog may run a nested event loop) waits until the action returns, so no
// menu disappears under its own item.
//
// Names typed by users or announced over the network (channels, presets, sources) are shown
// as written: "&" in a menu title stays "&", every alert shows plain text.
//
// Threads: the widgets and the actions run on the GUI thread. The application state lives on
// its own main queue: every read and write goes through that queue's sync(), and its change
// callback is carried to the GUI thread (MainQueue). Dialogs never run inside sync().

#include <QObject>
#include <QKeySequence>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "settings/BackgroundMode.h"
#include "video/SharedSourceRegistry.h"

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace veltrin {
class AppState;
class StatsStore;
}

namespace veltrin::ui {

class CommandDialogs;
class CoreBridge;

class AppCommands : public QObject {
    Q_OBJECT
public:
    static constexpr const char* version = "1.0.0";

    struct Environment {
        /// The modal questions, file panels and the desktop's opener; null: the Qt ones.
        std::shared_ptr<CommandDialogs> dialogs;
        /// The open shared sources; null: SharedSourceRegistry::shared().
        std::function<std::vector<SharedSourceRegistry::ActiveSource>()> activeSources;
        /// The channels' live figures; null: StatsStore::shared().
        StatsStore* stats = nullptr;
        /// Opens the hotkey sheet; null: the item does nothing.
        std::function<void()> showHotkeys;
        /// Removes a channel (the window asks first); null: removed at once.
        std::function<void(const Uuid&)> removeChannel;
        /// Ends the application like closing its window; null: QCoreApplication::quit().
        std::function<void()> quit;
    };

    /// Builds the bar for `window`, whose full screen the bar toggles.
    AppCommands(std::shared_ptr<AppState> state, Environment environment, QWidget* window);
    ~AppCommands() override;

    QMenuBar* menuBar() const { return m_bar; }

    /// The key of a Mac shortcut on this desktop: Command is Ctrl, Option is Alt, Control is
    /// Meta; a combination the desktop keeps (Ctrl+Alt with Esc, Del, T, F1…F12 or an arrow)
    /// gets Shift as well.
    static QKeySequence shortcut(Qt::KeyboardModifiers macModifiers, Qt::Key key);
    /// A name as a menu shows it: "&" doubled, so it is no mnemonic.
    static QString menuText(const std::string& name);

    // Operations of the menu items (also called by tests). Each reads the state when it runs
    // and does nothing when it needs a selected channel and none is.
    void savePresetWithPrompt();
    void resetSelectedChannel();
    void copySettingsToAll();
    void setBackgroundMode(BackgroundMode mode);
    void toggleAll();
    void togglePanic();
    void openDoc(const std::string& fileName);
    void runDiagnostics();
    void toggleSyncAllCameras();
    /// Before the application ends: writes the settings that wait; when they still cannot be
    /// written, says so and asks. True when the application may end.
    bool confirmQuit();
    /// Saves the show package: to its file, or to a new one the user names (`forceNew`).
    void saveShow(bool forceNew);
    void openShow();

    /// Flips keying for every channel to the new global value: in the document, and in the
    /// running channels' settings as one field (no restart), then the delayed save. The
    /// window's switch and the menu item both do this. Main queue only.
    static void toggleAllChannels(AppState& state);
    /// The diagnostics report. Main queue only (it reads the state and the live figures).
    static std::string diagnosticsReport(const AppState& state, const StatsStore& stats,
                                         const std::vector<SharedSourceRegistry::ActiveSource>& active);
    /// Where a project document is looked for: the resources' "doc" folder, never a folder
    /// above the executable.
    static std::filesystem::path documentPath(const std::string& fileName);

    /// Builds the menus again now if what they show changed.
    void refresh();

private:
    struct Shown;
    /// Runs one item's action; rebuilds asked for meanwhile happen after it.
    void run(const std::function<void()>& action);
    Shown readShown() const;
    void build(const Shown& shown);
    void buildFileMenu(const Shown& shown);
    void buildEditMenu(const Shown& shown);
    void buildViewMenu();
    void buildChannelMenu(const Shown& shown);
    void buildWindowMenu();
    void buildHelpMenu();
    /// Adds an item whose action goes through run().
    QAction* addItem(QMenu* menu, const QString& title, std::function<void()> action,
                     const QKeySequence& keys = {}, bool enabled = true);
    void applyPreset(const std::string& name);
    void openFolder(const std::filesystem::path& folder);

    std::shared_ptr<AppState> m_state;
    std::shared_ptr<CoreBridge> m_bridge;
    Environment m_environment;
    QWidget* m_window;
    QMenuBar* m_bar;
    std::unique_ptr<Shown> m_shown;
    uint64_t m_languageObserver = 0;
    int m_running = 0;
    bool m_refreshWanted = false;
    bool m_quitConfirmed = false;
};

}  // namespace veltrin::ui
