// The menus of the bar; the actions behind the items are in AppCommandActions.cpp.
#include "ui/AppCommands.h"

#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "base/Paths.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "matte/ModelCatalog.h"
#include "settings/SettingsStore.h"
#include "ui/AppStateShows.h"
#include "ui/CommandDialogs.h"
#include "ui/CoreBridge.h"
#include "ui/MainQueue.h"
#include "ui/StateAccess.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

// Mac key names for the arguments of shortcut(): command stands for Ctrl and option for Alt, so
// command | option with Key_S comes out as Ctrl+Alt+S.
constexpr Qt::KeyboardModifiers command = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers option = Qt::AltModifier;
constexpr Qt::KeyboardModifiers shift = Qt::ShiftModifier;

}  // namespace

/// What the menus show; they are built again only when it changes.
struct AppCommands::Shown {
    // Id and name in document order. The place in this list gives a channel its number and digit
    // key, so a reorder or a rename also counts as a change.
    std::vector<std::pair<Uuid, std::string>> channels;
    std::optional<Uuid> selected;
    std::vector<std::string> presets;
    bool syncAllCameras = false;
    bool globalMatteEnabled = true;
    bool outputsPaused = false;
    // Titles are translated while the menus are built, so a new language must make the comparison
    // fail even when nothing in the state has changed.
    std::string language;
    // A field added here joins the comparison by itself, but it has to be filled in readShown too,
    // or its changes go unnoticed.
    bool operator==(const Shown&) const = default;
};

// The bridge is made from m_state because the parameter is empty after the move; this relies on
// m_state being declared before m_bridge. The window is the parent of both this object and the
// menu bar, so it deletes them.
AppCommands::AppCommands(std::shared_ptr<AppState> state, Environment environment, QWidget* window)
    : QObject(window), m_state(std::move(state)), m_bridge(CoreBridge::of(m_state)), m_environment(std::move(environment)), m_window(window),
      m_bar(new QMenuBar(window)) {
    // The actions use dialogs without a null check, so the default has to be in place before an
    // item can be triggered.
    if (!m_environment.dialogs) m_environment.dialogs = makeQtCommandDialogs(window);
    // Posted: a change published while an item's action runs must not rebuild its menu then.
    connect(m_bridge.get(), &CoreBridge::stateChanged, this, &AppCommands::refresh);
    m_languageObserver = Localization::shared().addObserver(MainQueue::bind<AppLanguage>(this, [this](AppLanguage) {
        refresh();
    }));
    // m_shown is still empty here, so this first call builds the menus without comparing.
    refresh();
}

AppCommands::~AppCommands() {
    // The shared Localization does not belong to this object and keeps its own observer list, so
    // the entry is taken out by the token from addObserver.
    Localization::shared().removeObserver(m_languageObserver);
}

QKeySequence AppCommands::shortcut(Qt::KeyboardModifiers macModifiers, Qt::Key key) {
    Qt::KeyboardModifiers keys;
    if (macModifiers & Qt::ControlModifier) keys |= Qt::ControlModifier;
    if (macModifiers & Qt::AltModifier) keys |= Qt::AltModifier;
    if (macModifiers & Qt::ShiftModifier) keys |= Qt::ShiftModifier;
    if (macModifiers & Qt::MetaModifier) keys |= Qt::MetaModifier;
    // Ctrl+Alt with one of the keys below gets Shift added, since Linux desktops and consoles
    // commonly use such combinations themselves, Ctrl+Alt+F1 for one. So command | option with
    // Key_Escape becomes Ctrl+Alt+Shift+Escape, while Key_B stays Ctrl+Alt+B. Without both
    // modifiers nothing is added: command with an arrow key stays Ctrl+arrow.
    const bool ctrlAlt = (keys & Qt::ControlModifier) && (keys & Qt::AltModifier);
    const bool kept = key == Qt::Key_Escape || key == Qt::Key_Delete || key == Qt::Key_T ||
                      (key >= Qt::Key_F1 && key <= Qt::Key_F12) || key == Qt::Key_Left || key == Qt::Key_Right ||
                      key == Qt::Key_Up || key == Qt::Key_Down;
    if (ctrlAlt && kept) keys |= Qt::ShiftModifier;
    return QKeySequence(QKeyCombination(keys, key));
}

QString AppCommands::menuText(const std::string& name) {
    // Qt takes a single & in a menu title as the mark of a mnemonic and hides it. Doubled, a
    // channel called "Cam & Mic" shows as written. Needed for names that users choose, such as
    // presets and channels.
    return qs(name).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

AppCommands::Shown AppCommands::readShown() const {
    // The state's fields are read in one callback, so they belong to the same moment. The language
    // comes from Localization instead and is added afterwards.
    Shown shown = withState(*m_state, [](AppState& s) {
        Shown read;
        for (const auto& channel : s.settings.channels) read.channels.emplace_back(channel.id, channel.name);
        read.selected = s.selectedChannelID;
        read.presets = s.presets;
        read.syncAllCameras = s.settings.syncAllCameras;
        read.globalMatteEnabled = s.globalMatteEnabled;
        read.outputsPaused = s.outputsPaused;
        return read;
    });
    shown.language = std::string(Localization::shared().language().rawValue());
    return shown;
}

void AppCommands::refresh() {
    // An action can open a dialog, and posted changes may arrive while it is open. Rebuilding then
    // would discard the menu whose item is still running, so the wish is only noted and run()
    // carries it out.
    if (m_running > 0) {
        m_refreshWanted = true;
        return;
    }
    Shown shown = readShown();
    // Many state changes do not touch what the menus show; those stop here and leave the present
    // menus, and one that may be open, alone.
    if (m_shown && *m_shown == shown) return;
    build(shown);
    // Stored only after build has read it, because the move empties the local value.
    m_shown = std::make_unique<Shown>(std::move(shown));
}

void AppCommands::saveShow(bool forceNew) {
    // When a menu item calls this, run() is already active and this call nests: the count goes 1,
    // 2, 1, 0, and a postponed rebuild waits for the outermost action.
    run([this, forceNew] {
        AppStateShows shows(m_state);
        ShowActions::save(shows, *m_environment.dialogs, forceNew);
    });
}

void AppCommands::openShow() {
    run([this] {
        AppStateShows shows(m_state);
        const auto manager = ManagerShows::ofState(m_state);
        ShowActions::open(shows, manager.get(), *m_environment.dialogs);
    });
}

void AppCommands::run(const std::function<void()>& action) {
    ++m_running;
    action();
    // The decrement stands first in the condition, so it takes place whether or not a refresh is
    // wanted. The mark is cleared before refresh() is called, so a wish noted from then on is not
    // wiped out.
    if (--m_running == 0 && m_refreshWanted) {
        m_refreshWanted = false;
        refresh();
    }
}

QAction* AppCommands::addItem(QMenu* menu, const QString& title, std::function<void()> action, const QKeySequence& keys,
                              bool enabled) {
    QAction* item = menu->addAction(title);
    item->setShortcut(keys);
    item->setEnabled(enabled);
    // Every item made here runs through run(), which is what holds back a rebuild during its
    // action; an item connected directly would lose that. With this as the context, the connection
    // ends with either object.
    connect(item, &QAction::triggered, this, [this, action = std::move(action)] { run(action); });
    return item;
}

void AppCommands::build(const Shown& shown) {
    // The old menus go after the events now queued: one of them may still be closing.
    for (QMenu* menu : m_bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) menu->deleteLater();
    m_bar->clear();
    buildFileMenu(shown);
    buildEditMenu(shown);
    buildViewMenu();
    buildChannelMenu(shown);
    buildWindowMenu();
    buildHelpMenu();
}

void AppCommands::buildFileMenu(const Shown& shown) {
    QMenu* menu = m_bar->addMenu(translated("Tệp"));
    // The enabled states are fixed while building. They stay right because selection and channel
    // list are part of Shown, so a change in either brings a rebuild.
    const bool selected = shown.selected.has_value();
    addItem(menu, translated("Thêm camera"), [this] { withState(*m_state, [](AppState& s) { s.addChannel(); }); },
            shortcut(command, Qt::Key_N), shown.channels.size() < AppState::maxChannels);
    addItem(
        menu, translated("Đóng camera đang chọn"),
        [this] {
            // Asks for the selection again at the click instead of trusting the built menu. A
            // removeChannel from the environment replaces the direct removal and is called outside
            // withState.
            const auto id = withState(*m_state, [](AppState& s) { return s.selectedChannelID; });
            if (!id) return;
            if (m_environment.removeChannel) {
                m_environment.removeChannel(*id);
            } else {
                withState(*m_state, [&](AppState& s) { s.removeChannel(*id); });
            }
        },
        shortcut(command | shift, Qt::Key_W), selected);
    menu->addSeparator();
    QAction* sync = addItem(menu, translated("Mọi camera cùng độ trễ"), [this] { toggleSyncAllCameras(); });
    sync->setCheckable(true);
    // Qt flips the mark of a checkable item by itself on a click; the value from Shown ties it to
    // the stored setting again at each rebuild.
    sync->setChecked(shown.syncAllCameras);

    menu->addSeparator();
    addItem(menu, translated("Lưu preset cho camera đang chọn…"), [this] { savePresetWithPrompt(); },
            shortcut(command | option, Qt::Key_S), selected);
    QMenu* presets = menu->addMenu(translated("Áp preset"));
    presets->setEnabled(selected);
    // The placeholder is a plain disabled row, so it needs no action and bypasses addItem.
    if (shown.presets.empty()) {
        presets->addAction(translated("Chưa có preset nào"))->setEnabled(false);
    } else {
        // The name is captured by value: the list it comes from is a local of refresh() and is
        // moved away long before a click.
        for (const std::string& name : shown.presets) addItem(presets, menuText(name), [this, name] { applyPreset(name); });
    }
    menu->addSeparator();
    addItem(menu, translated("Lưu"), [this] { saveShow(false); }, shortcut(command, Qt::Key_S));
    addItem(menu, translated("Lưu thành…"), [this] { saveShow(true); }, shortcut(command | shift, Qt::Key_S));
    addItem(menu, translated("Mở…"), [this] { openShow(); }, shortcut(command, Qt::Key_O));
    menu->addSeparator();
    addItem(menu, translated("Mở thư mục cấu hình"), [this] { openFolder(SettingsStore::directory()); });
    addItem(menu, translated("Mở thư mục model"), [this] {
        const auto folder = ModelCatalog::userModelsFolder();
        std::error_code ignored;  // an uncreatable folder is reported by the opener instead
        std::filesystem::create_directories(folder, ignored);
        openFolder(folder);
    });
    menu->addSeparator();
    addItem(menu, translated("Thoát"), [this] {
        // A cancelled question ends the action here, before either way of quitting is reached.
        if (!confirmQuit()) return;
        if (m_environment.quit) {
            m_environment.quit();
        } else {
            QCoreApplication::quit();
        }
    }, shortcut(command, Qt::Key_Q));
}

void AppCommands::buildEditMenu(const Shown& shown) {
    QMenu* menu = m_bar->addMenu(translated("Sửa"));
    const bool selected = shown.selected.has_value();
    menu->addSeparator();
    addItem(menu, translated("Đặt lại tham số camera đang chọn"), [this] { resetSelectedChannel(); }, {}, selected);
    // Needs a second channel, since the copy skips the selected one and would have no target.
    addItem(menu, translated("Sao chép tham số sang tất cả camera"), [this] { copySettingsToAll(); }, {},
            selected && shown.channels.size() >= 2);
    addItem(menu, translated("Quét lại nguồn vào"), [this] { withState(*m_state, [](AppState& s) { s.rescanSources(); }); },
            shortcut(command, Qt::Key_R));
}

void AppCommands::buildViewMenu() {
    QMenu* menu = m_bar->addMenu(translated("Hiển thị"));
    // These three items write the background mode into the selected channel's settings; they are
    // not a view option of the window alone. Nothing in this menu depends on Shown, which is why
    // it is not passed in.
    addItem(menu, translated("Xem mask"), [this] { setBackgroundMode(BackgroundMode::maskOnly); },
            shortcut(command | shift, Qt::Key_M));
    addItem(menu, translated("Xem ảnh gốc"), [this] { setBackgroundMode(BackgroundMode::passthrough); },
            shortcut(command | shift, Qt::Key_G));
    addItem(menu, translated("Xem nền trong suốt"), [this] { setBackgroundMode(BackgroundMode::alpha); },
            shortcut(command | shift, Qt::Key_A));
    menu->addSeparator();
    menu->addSeparator();
    addItem(menu, translated("Toàn màn hình"), [this] {
        // window() climbs from the given widget to its top-level window, the one whose full-screen
        // state counts.
        QWidget* window = m_window ? m_window->window() : nullptr;
        if (!window) return;
        if (window->isFullScreen()) {
            window->showNormal();
        } else {
            window->showFullScreen();
        }
    }, QKeySequence(Qt::Key_F11));
    menu->addSeparator();
}

void AppCommands::buildChannelMenu(const Shown& shown) {
    QMenu* menu = m_bar->addMenu(translated("Kênh"));
    for (size_t i = 0; i < shown.channels.size(); ++i) {
        // The id is captured rather than the position, so a click picks the intended channel even
        // if the list has shifted since the menu was built.
        const Uuid id = shown.channels[i].first;
        // Numbers start at 1 while i starts at 0: i = 0 gives "1. name" with Ctrl+1, i = 8 gives
        // Ctrl+9, and i = 9 gives "10. name" without a key.
        const std::string title = std::to_string(i + 1) + ". " + shown.channels[i].second;
        // Positions past 9 have no digit key of their own.
        const QKeySequence keys = i < 9 ? shortcut(command, Qt::Key(Qt::Key_1 + int(i))) : QKeySequence();
        addItem(menu, menuText(title), [this, id] {
            withState(*m_state, [&](AppState& s) {
                s.selectedChannelID = id;
                s.changed.callAll();
            });
        }, keys);
    }
    menu->addSeparator();
    // The title names what the click will do, not the present state: while the global switch is
    // on, it offers to turn it off. The pause item below follows the same rule.
    addItem(menu, translated(shown.globalMatteEnabled ? "Tắt tách nền tất cả" : "Bật tách nền tất cả"),
            [this] { toggleAll(); }, shortcut(command | option, Qt::Key_B));
    addItem(menu, translated(shown.outputsPaused ? "Chạy lại output" : "Dừng khẩn cấp mọi output"),
            [this] { togglePanic(); }, shortcut(command | option, Qt::Key_Escape));
    menu->addSeparator();
    addItem(menu, translated("Kết nối lại camera ảo"), [this] {
        withState(*m_state, [](AppState& s) {
            // There may be no manager, in which case the click does nothing.
            if (s.manager) s.manager->connectVirtualCameras();
        });
    });
}

void AppCommands::buildWindowMenu() {
    QMenu* menu = m_bar->addMenu(translated("Cửa sổ"));
    addItem(menu, translated("Hiện bảng phím tắt"), [this] {
        // The hook is optional; without one the item stays in the menu but has no effect.
        if (m_environment.showHotkeys) m_environment.showHotkeys();
    }, shortcut(command, Qt::Key_Comma));
}

void AppCommands::buildHelpMenu() {
    QMenu* menu = m_bar->addMenu(translated("Trợ giúp"));
    // The names may keep their ending, as documentPath strips it and adds it back.
    addItem(menu, translated("Hướng dẫn Veltrin (README)"), [this] { openDoc("README.md"); });
    addItem(menu, translated("Hướng dẫn build (BUILD.md)"), [this] { openDoc("BUILD.md"); });
    menu->addSeparator();
    addItem(menu, translated("Chẩn đoán hệ thống…"), [this] { runDiagnostics(); });
    addItem(menu, translated("Mở log chẩn đoán (diag.log)"), [this] {
        const auto log = Paths::logFolder() / DiagnosticsLog::currentFileName;
        // Before a log has been written there is no file to open, so the folder that would hold it
        // is shown instead.
        openFolder(std::filesystem::exists(log) ? log : Paths::logFolder());
    });
    menu->addSeparator();
}

}  // namespace veltrin::ui
