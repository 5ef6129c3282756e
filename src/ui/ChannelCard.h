#pragma once
// One channel's tile in the main window's grid: the live preview with its status header
// (health dot, name, "GỐC" while keying is off), the LED-zone outline on the selected card,
// the message layer that says why there is no picture, and the footer (keying switch, hotkey,
// show-unkeyed badge, statistics line, remove).
//
// A press anywhere on an unselected card, its controls included, selects it; the control
// still does its own action. Names and error texts come from users and the network, so every
// label is plain text, never Qt's rich-text guess.
//
// Threads: GUI thread only. The statistics are the bridge's GUI-side copy (CoreBridge.h).

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings/ChannelSettings.h"
#include "ui/CardStatusLine.h"
#include "ui/CoreBridge.h"
#include "ui/FittedText.h"
#include "ui/Theme.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace veltrin::ui {

class EffectToggle;
class PreviewSource;
class PreviewSurface;

class ChannelCard : public TileFrame {
    Q_OBJECT
public:
    struct Inputs {
        std::function<ChannelSettings()> settings;                  ///< required
        std::function<void(const ChannelSettings&)> setSettings;    ///< required
        std::shared_ptr<ChannelFigures> statsModel;                 ///< required
        /// The running channel's picture; null while it is not running (or does not offer one).
        std::shared_ptr<const PreviewSource> preview;
        /// Asks the running channel to retry now; null without a running channel.
        std::function<void()> retry;
        /// Shows the unkeyed picture in this preview only; null without a running channel.
        std::function<void(bool)> setPreviewOriginal;
        bool selected = false;
        std::function<void()> onSelect;
        std::function<void()> onRemove;
        std::optional<std::string> hotkeyLabel;
    };

    explicit ChannelCard(Inputs inputs, QWidget* parent = nullptr);
    ~ChannelCard() override;

    /// Reads the settings and the statistics again.
    void refresh();
    bool showOriginal() const { return m_showOriginal; }
    bool isSelectedCard() const { return m_inputs.selected; }
    void setSelection(bool selected);
    const std::optional<std::string>& hotkeyText() const { return m_inputs.hotkeyLabel; }
    void setHotkeyText(std::optional<std::string> label);

    // Parts the tests read.
    ElidedLabel* nameLabel() const { return m_name; }
    QLabel* keyingOffBadge() const { return m_keyingOff; }
    ElidedLabel* statusLine() const { return m_status; }
    QLabel* messageBar() const { return m_message; }
    QWidget* problemPanel() const { return m_problem; }
    QLabel* problemTitle() const { return m_problemTitle; }
    QLabel* problemSource() const { return m_problemSource; }
    /// The camera notice's crossed-out camera.
    QWidget* problemSymbol() const { return m_problemSymbol; }
    QLabel* problemText() const { return m_problemText; }
    QPushButton* problemButton() const { return m_problemButton; }
    QWidget* ledZoneOutline() const { return m_ledZone; }
    QPushButton* originalButton() const { return m_original; }
    QToolButton* removeButton() const { return m_remove; }
    EffectToggle* keyingSwitch() const { return m_keying; }
    ElidedLabel* hotkey() const { return m_hotkey; }
    /// The dot's colour: good at 50 fps and more, warn at 24 and more, bad otherwise.
    QColor dotColour() const;

    /// The LED zone's outline rectangle inside a preview of `size` (never narrower than 1).
    static QRectF ledZoneRect(const ChannelSettings& settings, QSizeF size);
    /// The preview's height at `width`: 16:9.
    static int previewHeight(int width);

    PreviewSurface* preview() const { return m_preview; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitPreview();
    class LedZoneOutline;
    void watchPresses(QObject* object);
    void layoutOverlays();
    /// Shows `text` in `label`, cut with "…" where it would wrap onto more than `maxLines`
    /// lines at `width`; true when it shows whole.
    static bool fitLines(QLabel* label, const QString& text, int width, int maxLines);
    void fitNotice(int width);
    static constexpr int noticePadding = 12;
    void flipOriginal();

    Inputs m_inputs;
    bool m_showOriginal = false;
    PreviewSurface* m_preview = nullptr;
    QWidget* m_header = nullptr;
    QLabel* m_dot = nullptr;
    ElidedLabel* m_name = nullptr;
    QLabel* m_keyingOff = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_problem = nullptr;
    QWidget* m_problemSymbol = nullptr;
    QLabel* m_problemTitle = nullptr;
    QLabel* m_problemSource = nullptr;
    QLabel* m_problemText = nullptr;
    QPushButton* m_problemButton = nullptr;
    QWidget* m_ledZone = nullptr;
    EffectToggle* m_keying = nullptr;
    ElidedLabel* m_hotkey = nullptr;
    QPushButton* m_original = nullptr;
    ElidedLabel* m_status = nullptr;
    QToolButton* m_remove = nullptr;
    std::function<void()> m_problemAction;
    /// The band's whole text, and the camera notice's (empty while the notice is not shown).
    QString m_messageText;
    QString m_noticeText;
};

}  // namespace veltrin::ui
