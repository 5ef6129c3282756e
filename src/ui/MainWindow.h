#pragma once
// The application's only window: the header (logo and name, keying for all channels, the
// outputs-stopped badge, the language menu, the hotkeys button, save / save as / open of the
// show, "Thêm camera"), the banner about missing
// NDI / frame-sharing runtimes, the tile-width slider over the grid of channel cards, the
// settings panel of the selected channel (or its hint), and the toast.
//
// Threads: the widgets live on the GUI thread. The application state lives on its own queue;
// the window reaches it only through its CoreBridge: it draws from the bridge's copy when the
// bridge reports a change, and its writes are queued there without waiting (a removed
// channel's card stays, greyed, until the channel's work has ended). The runtimes are loaded
// once, off the GUI thread, when the window is made; the banner shows their answer when it
// arrives.
//
// The stored tile width is user data: it is clamped to 260…900 (420 when not finite)
// before any layout arithmetic, so a hostile value cannot make a zero or negative column.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Uuid.h"
#include "ui/AppCommands.h"
#include "ui/FittedText.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QGridLayout;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace veltrin {
class AppState;
class UserDefaults;
}

namespace veltrin::ui {

class ChannelCard;
class CoreBridge;
class PreviewSource;
class ToggleAllSwitch;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr double minTileWidth = 260, maxTileWidth = 900, defaultTileWidth = 420;
    static constexpr const char* tileWidthKey = "veltrin.tileWidth";
    static constexpr int toastMilliseconds = 2200;

    struct Environment {
        /// Where the tile width is kept; null: UserDefaults::shared().
        UserDefaults* defaults = nullptr;
        /// Asks before a channel and its tuning are removed; null: a question box.
        std::function<bool(const QString& channelName)> confirmRemove;
        /// Loads the frame-sharing and NDI runtimes (off the GUI thread) and answers whether
        /// each is available; null: the real loaders.
        std::function<std::pair<bool, bool>()> loadRuntimes;
        /// The running channel's picture for a card; null: the channel manager's running channel.
        std::function<std::shared_ptr<const PreviewSource>(const Uuid&)> previewFor;
        /// The settings panel of a channel, filled in by the panel's own code; null: the hint.
        std::function<QWidget*(const Uuid&, QWidget* parent)> makePanel;
        /// Hands the panel shown now another channel, keeping what it holds; false (or null):
        /// a new panel is made for that channel.
        std::function<bool(QWidget* panel, const Uuid&)> showInPanel;
        /// The menu bar's services (dialogs, quitting, …); the window fills in the hotkey
        /// sheet and the removal question it shares with the cards.
        AppCommands::Environment commands;
    };

    MainWindow(std::shared_ptr<AppState> state, Environment environment, QWidget* parent = nullptr);
    ~MainWindow() override;

    static double clampTileWidth(double stored);
    /// Columns of at least `tileWidth` (spacing 12, padding 12) that fit `available` points.
    static int columnCount(double available, double tileWidth);

    /// Flips keying for every channel to the new global value, running channels included.
    void toggleAll();
    std::optional<std::string> hotkeyLabel(const Uuid& id) const;
    /// Reads the state again and rebuilds what changed.
    void refresh();

    double tileWidth() const { return m_tileWidth; }
    void setTileWidth(double width);
    int columns() const { return m_columns; }

    // Parts the tests read.
    ToggleAllSwitch* toggleAllButton() const { return m_toggleAll; }
    QPushButton* addButton() const { return m_add; }
    QLabel* pausedBadge() const { return m_paused; }
    QWidget* banner() const { return m_banner; }
    QLabel* bannerText() const { return m_bannerText; }
    QLabel* hint() const { return m_hint; }
    QLabel* toast() const { return m_toast; }
    QTimer* toastTimer() const { return m_toastTimer; }
    QSlider* tileSlider() const { return m_slider; }
    /// The grid symbol before the tile-size slider.
    QWidget* tileSymbol() const { return m_tileSymbol; }
    QToolButton* languageButton() const { return m_language; }
    ElidedButton* hotkeysButton() const { return m_hotkeys; }
    ElidedButton* saveButton() const { return m_save; }
    ElidedButton* saveAsButton() const { return m_saveAs; }
    ElidedButton* openButton() const { return m_open; }
    QWidget* header() const { return m_header; }
    /// The product and maker names beside the logo; hidden, the logo's tooltip names them.
    QWidget* names() const { return m_names; }
    /// The settings panel of the selected channel, or the hint.
    QStackedWidget* settingsPane() const { return m_side; }
    AppCommands* commands() const { return m_commands; }
    std::vector<ChannelCard*> cards() const;
    /// The toast's time is over: clears it unless another text replaced it meanwhile.
    void expireToast();
    /// Removes a channel after the user confirmed it.
    void requestRemove(const Uuid& id);

    /// The hotkey sheet in a dialog over the window, until "Đóng".
    void openHotkeySheet();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    /// Every time the window comes on screen, sources and models are scanned again.
    void showEvent(QShowEvent* event) override;
    /// Closing the window ends the application: settings that cannot be written are told first.
    void closeEvent(QCloseEvent* event) override;

private:
    template <class F>
    auto onState(F&& work) const;
    QWidget* makeHeader();
    /// Hotkeys, save, save as and open show their symbols alone while the header is short of room.
    void fitHeader();
    QWidget* makeChannelPane();
    void layoutGrid();
    void showToast(const std::optional<std::string>& text);
    void placeToast();
    void retranslate();

    std::shared_ptr<AppState> m_state;
    std::shared_ptr<CoreBridge> m_bridge;
    Environment m_environment;
    double m_tileWidth = defaultTileWidth;
    int m_columns = 1;
    uint64_t m_languageObserver = 0;
    std::thread m_runtimeLoader;
    std::optional<std::pair<bool, bool>> m_runtimes;
    std::optional<std::string> m_shownToast;

    QWidget* m_header = nullptr;
    QWidget* m_logo = nullptr;
    QWidget* m_names = nullptr;
    QWidget* m_divider = nullptr;
    QBoxLayout* m_files = nullptr;
    const QString m_maker = QStringLiteral("Ordwell Team");
    ToggleAllSwitch* m_toggleAll = nullptr;
    QLabel* m_paused = nullptr;
    QToolButton* m_language = nullptr;
    ElidedButton* m_hotkeys = nullptr;
    ElidedButton* m_save = nullptr;
    ElidedButton* m_saveAs = nullptr;
    ElidedButton* m_open = nullptr;
    ElidedButton* m_add = nullptr;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QPushButton* m_bannerDetail = nullptr;
    QWidget* m_tileSymbol = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_sliderLabel = nullptr;
    QWidget* m_gridHost = nullptr;
    QGridLayout* m_grid = nullptr;
    QStackedWidget* m_side = nullptr;
    QLabel* m_hint = nullptr;
    QWidget* m_panel = nullptr;
    std::optional<Uuid> m_panelFor;
    AppCommands* m_commands = nullptr;
    QLabel* m_toast = nullptr;
    QTimer* m_toastTimer = nullptr;
    std::map<Uuid, QPointer<ChannelCard>> m_cards;
};

}  // namespace veltrin::ui
