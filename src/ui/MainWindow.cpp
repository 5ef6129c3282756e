/*
 * Lays out the main window (header, banner, card grid, settings pane, toast) and keeps it in step
 * with the application state. Channel changes go round in one direction: a click writes to the
 * state through the bridge, the bridge reports with stateChanged, and refresh() redraws from the
 * bridge's copy. The constructor builds the widgets, then retranslate() gives them their texts and
 * refresh() their values, so both need the widgets made first. A thread loads the optional
 * runtimes and posts the result back. fitHeader(), layoutGrid() and placeToast() depend on the
 * window's size and run again on each resize.
 */
#include "ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>

#include "base/SerialQueue.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"
#include "channel/AppState.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HotkeyManager.h"
#include "i18n/Localization.h"
#include "ui/ChannelCard.h"
#include "ui/AppAppearance.h"
#include "ui/ChannelPreviewSource.h"
#include "ui/HotkeySheet.h"
#include "ui/ToggleAllSwitch.h"
#include "ui/MainQueue.h"
#include "ui/CoreBridge.h"
#include "video/BuildFeatures.h"
#include "video/NDIBridge.h"
#include "video/framesharing/SYBSyphon.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

constexpr int gridSpacing = 12;
constexpr int gridPadding = 12;

/// The application's mark, 34 × 34: a person on the green rounded square of its icon.
class Logo : public QWidget {
public:
    explicit Logo(QWidget* parent) : QWidget(parent) { setFixedSize(34, 34); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The figure is drawn in 128 units and scaled to the widget: at 34 pixels the factor is
        // about 0.27, and the corner radius of 24 becomes about 6.4.
        painter.scale(width() / 128.0, height() / 128.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x8a, 0x4c));
        painter.drawRoundedRect(QRectF(0, 0, 128, 128), 24, 24);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QPointF(64, 42), 18, 18);
        QPainterPath body;
        body.moveTo(30, 112);
        body.cubicTo(30, 88, 45, 72, 64, 72);
        body.cubicTo(83, 72, 98, 88, 98, 112);
        body.closeSubpath();
        painter.drawPath(body);
    }
};

enum class Symbol { keyboard, save, saveAs, folder };

/// The header buttons' symbols, drawn in the buttons' secondary text colour: a keyboard, a
/// tray taking an arrow, the same before a second tray, a folder.
QIcon headerSymbol(Symbol symbol) {
    constexpr int side = 16;
    constexpr qreal density = 2;
    // Twice the pixels for the same size: the pixmap is 32 × 32, and the ratio set before painting
    // lets the code below draw in 16 × 16 units.
    QPixmap pixmap(int(side * density), int(side * density));
    pixmap.setDevicePixelRatio(density);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::textSecondary(), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // Takes an offset and a scale so that save and save as share one drawing. The tray is open at
    // the top, between x = 5 and x = 11, where the arrow comes in.
    const auto trayWithArrow = [&](qreal x, qreal y, qreal scale) {
        const auto at = [&](qreal px, qreal py) { return QPointF(x + px * scale, y + py * scale); };
        QPainterPath tray;
        tray.moveTo(at(5, 5.5));
        tray.lineTo(at(2.5, 5.5));
        tray.lineTo(at(2.5, 14.5));
        tray.lineTo(at(13.5, 14.5));
        tray.lineTo(at(13.5, 5.5));
        tray.lineTo(at(11, 5.5));
        painter.drawPath(tray);
        painter.drawLine(at(8, 1.5), at(8, 10.5));
        painter.drawPolyline(QPolygonF({at(5.5, 8), at(8, 10.5), at(10.5, 8)}));
    };
    switch (symbol) {
        case Symbol::keyboard:
            painter.drawRoundedRect(QRectF(1, 3.5, 14, 9), 1.5, 1.5);
            painter.setPen(QPen(Theme::textSecondary(), 1.3, Qt::SolidLine, Qt::RoundCap));
            for (qreal x : {4.0, 6.7, 9.3, 12.0})
                for (qreal y : {6.0, 8.2}) painter.drawPoint(QPointF(x, y));
            painter.drawLine(QPointF(5, 10.4), QPointF(11, 10.4));
            break;
        case Symbol::save:
            trayWithArrow(0, 0, 1);
            break;
        case Symbol::saveAs:
            // At 0.8 the tray ends at 10.8 across and 11.6 down, which leaves the right and lower
            // edges free for the second tray's corner at (14.8, 15.2).
            trayWithArrow(0, 0, 0.8);
            painter.drawPolyline(QPolygonF({QPointF(4, 15.2), QPointF(14.8, 15.2), QPointF(14.8, 7)}));
            break;
        case Symbol::folder: {
            QPainterPath folder;
            folder.moveTo(1.5, 3.5);
            folder.lineTo(6, 3.5);
            folder.lineTo(7.5, 5);
            folder.lineTo(14.5, 5);
            folder.lineTo(14.5, 13);
            folder.lineTo(1.5, 13);
            folder.closeSubpath();
            painter.drawPath(folder);
            break;
        }
    }
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

/// The tile-size row's symbol: four rounded squares in a two-by-two grid, in the secondary
/// text colour, as tall as 10-point text.
class GridSymbol : public QWidget {
public:
    explicit GridSymbol(QWidget* parent) : QWidget(parent) { setFixedSize(13, 13); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::textSecondary(), 1.2));
        painter.setBrush(Qt::NoBrush);
        const qreal cell = 5;
        // Each axis adds up to 13: margin 1, square 5, gap 1, square 5, margin 1.
        for (const QPointF corner : {QPointF(1, 1), QPointF(7, 1), QPointF(1, 7), QPointF(7, 7)})
            painter.drawRoundedRect(QRectF(corner, QSizeF(cell, cell)), 1.2, 1.2);
    }
};

// Called on the loader thread, not the GUI thread. The order of the pair, sharing and then ndi, is
// the order in which the constructor's callback and missingHint() take the two.
std::pair<bool, bool> loadRealRuntimes() {
    const bool sharing = SYBSyphon::isAvailable();
    const bool ndi = ndb_load();
    return {sharing, ndi};
}

}  // namespace

// Runs work against the state through the bridge and gives back its result, for callers that need
// an answer before going on, such as the channel's name in requestRemove().
template <class F>
auto MainWindow::onState(F&& work) const {
    return m_bridge->read(std::forward<F>(work));
}

double MainWindow::clampTileWidth(double stored) {
    // std::clamp passes NaN through, because every comparison with it is false, so a stored value
    // that is no finite number is replaced before the clamp.
    if (!std::isfinite(stored)) return defaultTileWidth;
    return std::clamp(stored, minTileWidth, maxTileWidth);
}

// A row of n tiles needs n widths and n - 1 gaps, so one gap is added to the room before dividing.
// With 1000 available and a tile of 300, inner is 976 and (976 + 12) / (300 + 12) is about 3.17:
// three columns. Too little room for one tile, or a width that is not finite, still gives one
// column, so layoutGrid() can divide by the result.
int MainWindow::columnCount(double available, double tileWidth) {
    const double tile = clampTileWidth(tileWidth);
    const double inner = available - 2 * gridPadding;
    if (!std::isfinite(inner) || inner < tile) return 1;
    return std::max(1, int(std::floor((inner + gridSpacing) / (tile + gridSpacing))));
}

MainWindow::MainWindow(std::shared_ptr<AppState> state, Environment environment, QWidget* parent)
    : QWidget(parent), m_state(std::move(state)), m_bridge(CoreBridge::of(m_state)), m_environment(std::move(environment)) {
    // The two entries used while building are filled in here; the others are tested for null where
    // they are used.
    if (!m_environment.defaults) m_environment.defaults = &UserDefaults::shared();
    if (!m_environment.loadRuntimes) m_environment.loadRuntimes = loadRealRuntimes;
    m_tileWidth = clampTileWidth(m_environment.defaults->number(tileWidthKey).value_or(defaultTileWidth));

    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) applyAppAppearance(*application);
    setMinimumSize(1000, 680);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::background());
    palette.setColor(QPalette::WindowText, Theme::textPrimary());
    palette.setColor(QPalette::ButtonText, Theme::textPrimary());
    palette.setColor(QPalette::Button, Theme::panelHigh());
    palette.setColor(QPalette::Base, Theme::panel());
    palette.setColor(QPalette::Text, Theme::textPrimary());
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    // A copy, so that the two actions needing this window can be filled in. The header built above
    // already has buttons that call m_commands, but they use it only when clicked, after the
    // assignment below.
    AppCommands::Environment commands = m_environment.commands;
    if (!commands.showHotkeys) commands.showHotkeys = [this] { openHotkeySheet(); };
    if (!commands.removeChannel) commands.removeChannel = [this](const Uuid& id) { requestRemove(id); };
    m_commands = new AppCommands(m_state, std::move(commands), this);
    column->setMenuBar(m_commands->menuBar());

    m_banner = new QWidget(this);
    m_banner->setObjectName("banner");
    m_banner->setAttribute(Qt::WA_StyledBackground);
    // arg() replaces every place of the lowest number left, so the red, green and blue given once
    // serve both the fill and the border.
    const QColor bad = Theme::bad();
    m_banner->setStyleSheet(QStringLiteral("#banner{background:rgba(%1,%2,%3,0.22);border-bottom:1px solid rgba(%1,%2,%3,0.5);}"
                                           "#banner QLabel, #banner QPushButton{color:%4;}")
                                .arg(bad.red()).arg(bad.green()).arg(bad.blue()).arg(bad.name()));
    auto* bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(16, 8, 16, 8);
    bannerRow->setSpacing(10);
    bannerRow->addWidget(new QLabel(QStringLiteral("⚠"), m_banner));
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setTextFormat(Qt::PlainText);
    m_bannerText->setWordWrap(true);
    bannerRow->addWidget(m_bannerText, 1);
    m_bannerDetail = new QPushButton(m_banner);
    m_bannerDetail->setFlat(true);
    bannerRow->addWidget(m_bannerDetail);
    connect(m_bannerDetail, &QPushButton::clicked, this, [this] {
        const std::string detail = BuildFeatures::syphonDetail() + "  ·  " + BuildFeatures::ndiDetail();
        m_bridge->write([detail](AppState& state) { state.setToast(detail); });
    });
    m_banner->hide();
    column->addWidget(m_banner);

    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background:%1;").arg(Theme::stroke().name()));
    column->addWidget(divider);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(makeChannelPane());
    m_side = new QStackedWidget(split);
    m_side->setMinimumWidth(320);
    m_side->setMaximumWidth(420);
    m_hint = new QLabel(m_side);
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setStyleSheet(QStringLiteral("color:%1;").arg(Theme::textSecondary().name()));
    m_side->addWidget(m_hint);
    split->addWidget(m_side);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    // The settings pane starts at its widest, where its labels need the fewest second lines;
    // the grid takes the rest.
    split->setSizes({1000, 420});
    column->addWidget(split, 1);

    // A child of the window outside its layout, so it floats over the panes; placeToast()
    // positions it by hand.
    m_toast = new QLabel(this);
    m_toast->setTextFormat(Qt::PlainText);
    m_toast->setStyleSheet(QStringLiteral("color:%1;background:%2;border:1px solid rgba(%3,%4,%5,0.6);"
                                          "border-radius:16px;padding:10px 16px;font-size:12pt;font-weight:500;")
                               .arg(Theme::textPrimary().name(), Theme::panelHigh().name())
                               .arg(Theme::accent().red()).arg(Theme::accent().green()).arg(Theme::accent().blue()));
    m_toast->hide();
    m_toastTimer = new QTimer(this);
    m_toastTimer->setSingleShot(true);
    m_toastTimer->setInterval(toastMilliseconds);
    // Each toast stays its full time: a new text starts the wait again, and only the text
    // that timed out is cleared (an action may have replaced it meanwhile).
    connect(m_toastTimer, &QTimer::timeout, this, &MainWindow::expireToast);

    connect(m_bridge.get(), &CoreBridge::stateChanged, this, &MainWindow::refresh);
    // Posted: the language menu's own action must not be rebuilt while it is being triggered.
    m_languageObserver = Localization::shared().addObserver(MainQueue::bind<AppLanguage>(this, [this](AppLanguage) {
        retranslate();
        refresh();
    }));

    // Loading the runtimes may take a while (a library search and dlopen): never on the GUI
    // thread, once per window.
    const auto delivered = MainQueue::bind<bool, bool>(this, [this](bool sharing, bool ndi) {
        m_runtimes = {sharing, ndi};
        refresh();
    });
    // The thread holds copies of the loader and the callback and never touches the window itself;
    // the result reaches m_runtimes only on the GUI thread.
    m_runtimeLoader = std::thread([load = m_environment.loadRuntimes, delivered] {
        const auto [sharing, ndi] = load();
        delivered(sharing, ndi);
    });

    retranslate();
    refresh();
}

MainWindow::~MainWindow() {
    // A std::thread destroyed while joinable ends the program, so the destructor waits for the
    // load to finish, however long it takes. A result posted meanwhile finds its context gone and
    // is dropped.
    if (m_runtimeLoader.joinable()) m_runtimeLoader.join();
    Localization::shared().removeObserver(m_languageObserver);
}

QWidget* MainWindow::makeHeader() {
    auto* header = new QWidget(this);
    m_header = header;
    header->setObjectName("header");
    header->setAttribute(Qt::WA_StyledBackground);
    // The header's plain buttons: secondary text on the header, lighter under the pointer.
    header->setStyleSheet(QStringLiteral("#header{background:%1;}"
                                         "#header QPushButton[plain=\"true\"], #header QToolButton{color:%2;background:transparent;"
                                         "border:none;padding:4px 2px;font-size:11pt;}"
                                         "#header QPushButton[plain=\"true\"]:hover, #header QToolButton:hover{color:%3;}"
                                         "#header QToolButton::menu-indicator{image:none;width:0;}")
                              .arg(Theme::panel().name(), Theme::textSecondary().name(QColor::HexArgb),
                                   Theme::textPrimary().name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(14);

    m_logo = new Logo(header);
    row->addWidget(m_logo);
    // Product and maker sit in a widget of their own, so fitHeader() can hide both with one call.
    m_names = new QWidget(header);
    auto* names = new QVBoxLayout(m_names);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(0);
    auto* product = new QLabel(QString::fromUtf8(AppState::productName), header);
    product->setStyleSheet(QStringLiteral("font-size:16pt;font-weight:bold;color:%1;").arg(Theme::textPrimary().name()));
    auto* maker = new QLabel(m_maker, header);
    maker->setStyleSheet(QStringLiteral("font-size:9pt;color:%1;").arg(Theme::textSecondary().name()));
    names->addWidget(product);
    names->addWidget(maker);
    row->addWidget(m_names);

    m_divider = new QWidget(header);
    m_divider->setFixedSize(1, 26);
    m_divider->setStyleSheet(QStringLiteral("background:%1;").arg(Theme::stroke().name()));
    row->addWidget(m_divider);

    m_toggleAll = new ToggleAllSwitch(header);
    connect(m_toggleAll, &QAbstractButton::clicked, this, [this] { toggleAll(); });
    row->addWidget(m_toggleAll, 0, Qt::AlignVCenter);

    m_paused = new QLabel(header);
    m_paused->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_paused->setStyleSheet(QStringLiteral("background:%1;border-radius:12px;padding:6px 10px;font-size:11pt;font-weight:bold;")
                                .arg(Theme::bad().name()));
    row->addWidget(m_paused);
    row->addStretch();

    m_language = new QToolButton(header);
    m_language->setPopupMode(QToolButton::InstantPopup);
    m_language->setMenu(new QMenu(m_language));
    row->addWidget(m_language);

    // Makes one plain button and puts it at the end of the row. The property is what the style
    // sheet's plain rule selects by, which leaves the add button out.
    const auto plainButton = [header, row](auto&& action, QObject* context, Symbol symbol) {
        auto* button = new ElidedButton(QString(), header);
        button->setIcon(headerSymbol(symbol));
        button->setProperty("plain", true);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        QObject::connect(button, &QPushButton::clicked, context, action);
        row->addWidget(button);
        return button;
    };
    m_hotkeys = plainButton([this] { openHotkeySheet(); }, this, Symbol::keyboard);
    auto* files = new QHBoxLayout;
    m_files = files;
    files->setSpacing(14);
    row->addLayout(files);
    m_save = plainButton([this] { m_commands->saveShow(false); }, this, Symbol::save);
    m_saveAs = plainButton([this] { m_commands->saveShow(true); }, this, Symbol::saveAs);
    m_open = plainButton([this] { m_commands->openShow(); }, this, Symbol::folder);
    // Adding a widget to another layout takes it out of the one it was in, so these three move
    // from the row into their group, which already has its place after the hotkeys button.
    for (QPushButton* button : {m_save, m_saveAs, m_open}) files->addWidget(button);
    // Tooltips name the menu's keys, in this desktop's notation.
    m_save->setOwnToolTip(QStringLiteral("Ctrl+S"));
    m_saveAs->setOwnToolTip(QStringLiteral("Ctrl+Shift+S"));
    m_open->setOwnToolTip(QStringLiteral("Ctrl+O"));

    m_add = new ElidedButton(QString(), header);
    m_add->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:black;border-radius:9px;padding:7px 12px;"
                                        "font-size:12pt;font-weight:600;} QPushButton:disabled{background:%2;}")
                             .arg(Theme::accent().name(), Theme::stroke().name()));
    connect(m_add, &QPushButton::clicked, this, [this] { m_bridge->write([](AppState& state) { state.addChannel(); }); });
    // The header's main button is never cut.
    m_add->setSizePolicy(QSizePolicy::Fixed, m_add->sizePolicy().verticalPolicy());
    row->addWidget(m_add);
    // Texts are measured once their style sheets apply, which may be after the last call.
    header->installEventFilter(this);
    return header;
}

// The header's layout asks for a new pass when a child's size hint changes, as when a badge is
// shown or a font applied. The event is passed on, so the header still lays itself out.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_header && event->type() == QEvent::LayoutRequest) fitHeader();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::fitHeader() {
    // Short of room the keying switch's hotkey gives way first; then hotkeys, save, save as
    // and open show their symbols, all four together, their texts as tooltips (a cut
    // "Speic…" twice would leave the user guessing which one saves as); then the product
    // and maker names leave the logo alone, which names them in its tooltip. The keying
    // switch's word, the stopped outputs' badge and the add button stay whole.
    const std::array<ElidedButton*, 4> plain{m_hotkeys, m_save, m_saveAs, m_open};
    const auto* row = static_cast<QBoxLayout*>(m_header->layout());
    // The row as it asks now, then as it would with every text whole and the hotkey gone.
    int whole = row->sizeHint().width();
    // A hidden widget is missing from the row's hint, along with the spacing beside it.
    if (m_names->isHidden()) whole += m_names->sizeHint().width() + row->spacing();
    const int hotkey = m_toggleAll->hotkeyLabel()->sizeHint().width();
    if (hotkey > 0) whole -= hotkey + m_toggleAll->layout()->spacing();
    int symbolsSave = 0;
    for (ElidedButton* button : plain) {
        // A button now asking 24, with 90 for its whole text, adds 66; one already whole adds 0.
        whole += button->wholeSizeHint().width() - button->sizeHint().width();
        symbolsSave += button->wholeSizeHint().width() - button->symbolSizeHint().width();
    }
    const int room = m_header->width();
    // With a room of 1000, a whole of 1100 and 150 saved by symbols, the symbols are needed, 950
    // then fits and the names stay. With a whole of 1200, 1050 is still too wide and the names go
    // as well.
    const bool symbols = whole > room;
    const bool logoAlone = whole - symbolsSave > room;
    for (ElidedButton* button : plain) button->setSymbolOnly(symbols);
    m_names->setVisible(!logoAlone);
    m_logo->setToolTip(logoAlone ? qs(AppState::productName) + QStringLiteral("\n") + m_maker : QString());
}

QWidget* MainWindow::makeChannelPane() {
    auto* pane = new QWidget(this);
    pane->setMinimumWidth(380);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* tileRow = new QHBoxLayout;
    tileRow->setContentsMargins(12, 6, 12, 6);
    tileRow->setSpacing(8);
    m_tileSymbol = new GridSymbol(pane);
    tileRow->addWidget(m_tileSymbol, 0, Qt::AlignVCenter);
    m_slider = new QSlider(Qt::Horizontal, pane);
    // Range before value, as the slider would cut a value to its default range; and value before
    // the connection, so that this first one does not call setTileWidth() while the grid is still
    // missing.
    m_slider->setRange(int(minTileWidth), int(maxTileWidth));
    m_slider->setMaximumWidth(200);
    m_slider->setValue(int(std::lround(m_tileWidth)));
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { setTileWidth(value); });
    tileRow->addWidget(m_slider);
    m_sliderLabel = new QLabel(pane);
    m_sliderLabel->setStyleSheet(QStringLiteral("font-size:10pt;color:%1;").arg(Theme::textSecondary().name()));
    tileRow->addWidget(m_sliderLabel);
    tileRow->addStretch();
    column->addLayout(tileRow);

    auto* scroll = new QScrollArea(pane);
    // The host follows the width of the scroll area's viewport, which is the width layoutGrid()
    // counts columns from.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_gridHost = new QWidget(scroll);
    auto* hostColumn = new QVBoxLayout(m_gridHost);
    hostColumn->setContentsMargins(gridPadding, gridPadding, gridPadding, gridPadding);
    m_grid = new QGridLayout;
    m_grid->setSpacing(gridSpacing);
    hostColumn->addLayout(m_grid);
    hostColumn->addStretch();
    scroll->setWidget(m_gridHost);
    column->addWidget(scroll, 1);
    return pane;
}

void MainWindow::openHotkeySheet() {
    // The dialog lives on the stack and exec() returns when it closes; the sheet is its child and
    // goes with it, which also ends a recording still waiting for a key. The empty environment
    // selects the process's keyboard monitor.
    QDialog dialog(this);
    dialog.setWindowTitle(translated("Phím tắt"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new HotkeySheet(m_state, {}, &dialog);
    connect(sheet, &HotkeySheet::closeRequested, &dialog, &QDialog::accept);
    layout->addWidget(sheet);
    dialog.exec();
}

void MainWindow::setTileWidth(double width) {
    const double clamped = clampTileWidth(width);
    if (clamped == m_tileWidth) return;
    m_tileWidth = clamped;
    m_environment.defaults->set(tileWidthKey, clamped);
    // Moving the slider calls back into this method with a whole number. A width of 250.4, if in
    // range and with the slider elsewhere, is first set as it is, then the inner call sets and
    // stores 250; that call finds the slider in place and goes no deeper.
    if (m_slider->value() != int(std::lround(clamped))) m_slider->setValue(int(std::lround(clamped)));
    layoutGrid();
}

void MainWindow::retranslate() {
    m_hotkeys->setText(translated("Phím tắt"));
    m_save->setText(translated("Lưu"));
    m_saveAs->setText(translated("Lưu thành…"));
    m_open->setText(translated("Mở…"));
    m_language->setToolTip(translated("Ngôn ngữ giao diện"));
    m_add->setText(QStringLiteral("+ ") + translated("Thêm camera"));
    m_sliderLabel->setText(translated("cỡ ô"));
    m_hint->setText(translated("Chọn một camera để chỉnh"));
    m_paused->setText(translated("OUTPUT ĐANG DỪNG"));
    m_bannerDetail->setText(translated("Chi tiết"));
    fitHeader();

    const AppLanguage current = Localization::shared().language();
    QMenu* menu = m_language->menu();
    // clear() deletes the actions of the last filling, which the menu owns, and their connections
    // with them.
    menu->clear();
    for (AppLanguage language : AppLanguage::allCases()) {
        QString text = qs(std::string(language.flag())) + QStringLiteral("  ") + qs(std::string(language.nativeName()));
        if (language.rawValue() == current.rawValue()) text += QStringLiteral("  ✓");
        QAction* action = menu->addAction(text);
        connect(action, &QAction::triggered, this, [language] { Localization::shared().setLanguage(language); });
    }
    m_language->setText(qs(std::string(current.flag())) + QStringLiteral(" 🌐"));
}

// A channel's key belongs to its place in the list, not to its id, so a removal moves the keys of
// the channels after it. With four keys the fifth channel has no label.
std::optional<std::string> MainWindow::hotkeyLabel(const Uuid& id) const {
    const auto& copy = m_bridge->copy();
    const auto& channels = copy.channels;
    const auto found = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.id == id; });
    if (found == channels.end()) return std::nullopt;
    const size_t position = size_t(found - channels.begin());
    const auto& keys = copy.hotkeys;
    if (position >= keys.toggleChannelBaseKeyCode.size()) return std::nullopt;
    return HotkeyManager::describe(keys.toggleChannelBaseKeyCode[position], keys.toggleChannelModifiers);
}

void MainWindow::toggleAll() {
    m_bridge->write([](AppState& state) { AppCommands::toggleAllChannels(state); });
}

void MainWindow::requestRemove(const Uuid& id) {
    // Looks the name up in the state itself, as the channel may have gone since the card was
    // drawn; then there is nothing to ask.
    const auto name = onState([&](AppState& state) -> std::optional<std::string> {
        for (const auto& c : state.settings.channels)
            if (c.id == id) return c.name;
        return std::nullopt;
    });
    if (!name) return;
    // The channel's tuning goes with it, so the user confirms, with the channel named.
    const QString shown = qs(*name);
    bool confirmed = false;
    if (m_environment.confirmRemove) {
        confirmed = m_environment.confirmRemove(shown);
    } else {
        // The name is the user's: shown as typed, never taken for rich text.
        QMessageBox box(QMessageBox::Question, qs(AppState::productName),
                        translated("Xoá kênh “%@”? Tinh chỉnh của kênh sẽ mất theo.", {*name}),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        confirmed = box.exec() == QMessageBox::Yes;
    }
    // Queued: the state drains the removed channel off its own queue, and the card goes once
    // that is done (see refresh()); the window never waits for it.
    if (confirmed) m_bridge->write([id](AppState& state) { state.removeChannel(id); });
}

std::vector<ChannelCard*> MainWindow::cards() const {
    std::vector<ChannelCard*> result;
    for (int i = 0; i < m_grid->count(); ++i)
        if (auto* card = qobject_cast<ChannelCard*>(m_grid->itemAt(i)->widget())) result.push_back(card);
    return result;
}

// Brings the header, banner, cards, settings pane and toast in line with one copy of the state. It
// runs on each report, so it updates the widgets that exist and makes or drops them only where a
// channel or the selection has changed.
void MainWindow::refresh() {
    // The bridge's copy, as of its last report: drawing never waits for the state queue.
    const CoreBridge::StateCopy snapshot = m_bridge->copy();
    const bool global = snapshot.globalMatteEnabled;
    const std::string toggleAllKey =
        HotkeyManager::describe(snapshot.hotkeys.toggleAllKeyCode, snapshot.hotkeys.toggleAllModifiers);

    m_toggleAll->setState(global, translated(global ? "Tách nền: BẬT" : "Tách nền: TẮT"), qs(toggleAllKey));
    m_paused->setVisible(snapshot.outputsPaused);
    fitHeader();
    m_add->setEnabled(snapshot.channels.size() < AppState::maxChannels);

    // Empty until the loader thread has answered: a runtime is not announced as missing before
    // that is known.
    if (m_runtimes) {
        const auto hint = BuildFeatures::missingHint(m_runtimes->first, m_runtimes->second);
        m_banner->setVisible(hint.has_value());
        m_bannerText->setText(qs(hint.value_or("")));
    }

    // Cards: kept per channel (their preview zoom and unkeyed state live in them), made for
    // new channels, dropped for removed ones, laid out in the settings' order.
    std::map<Uuid, QPointer<ChannelCard>> kept;
    for (const ChannelSettings& channel : snapshot.channels) {
        const Uuid id = channel.id;
        const bool selected = snapshot.selected == id;
        const auto label = hotkeyLabel(id);
        auto found = m_cards.find(id);
        // The pointer is guarded: a card deleted elsewhere reads as null and is made anew below.
        ChannelCard* card = found != m_cards.end() ? found->second.data() : nullptr;
        if (card && (card->isSelectedCard() != selected || card->hotkeyText() != label)) {
            card->setSelection(selected);
            card->setHotkeyText(label);
        }
        if (!card) {
            ChannelCard::Inputs inputs;
            // A removed channel's card stays until its work has ended, with its last settings.
            inputs.settings = [this, id, last = std::make_shared<ChannelSettings>(channel)] {
                if (const ChannelSettings* now = m_bridge->copy().channel(id)) *last = *now;
                return *last;
            };
            inputs.setSettings = [this, id](const ChannelSettings& settings) {
                m_bridge->writeChannel(id, [settings](ChannelSettings& stored) { stored = settings; });
            };
            inputs.statsModel = m_bridge->figures(id);
            if (m_environment.previewFor) {
                inputs.preview = m_environment.previewFor(id);
            } else {
                const auto manager = onState([](AppState& state) { return state.manager; });
                inputs.preview = std::make_shared<ChannelPreviewSource>(manager, id);
            }
            // Looks the channel up at each call instead of keeping it, so the card does not hold a
            // removed channel alive. With no manager or no such channel, retry and the unkeyed
            // preview do nothing.
            const auto running = [this, id]() -> std::shared_ptr<Channel> {
                return onState([&](AppState& state) -> std::shared_ptr<Channel> {
                    return state.manager ? state.manager->channel(id) : nullptr;
                });
            };
            inputs.retry = [running] {
                if (auto channel = running()) channel->retryNow();
            };
            inputs.setPreviewOriginal = [running](bool original) {
                if (auto channel = running()) channel->setPreviewOriginal(original);
            };
            inputs.selected = selected;
            inputs.onSelect = [this, id] {
                m_bridge->write([id](AppState& state) {
                    // A click on the card already selected reports nothing; otherwise
                    // changed.callAll() announces the new selection.
                    if (state.selectedChannelID == id) return;
                    state.selectedChannelID = id;
                    state.changed.callAll();
                });
            };
            inputs.onRemove = [this, id] { requestRemove(id); };
            inputs.hotkeyLabel = label;
            card = new ChannelCard(std::move(inputs), m_gridHost);
        } else {
            card->refresh();
        }
        kept[id] = card;
    }
    // Removed channels whose work is still ending keep their card, greyed, after the others.
    std::vector<ChannelCard*> ordered;
    for (const ChannelSettings& channel : snapshot.channels) ordered.push_back(kept[channel.id]);
    // A draining channel without a card has nothing to show, and one already kept is still in the
    // settings or listed twice.
    for (const Uuid& id : snapshot.draining) {
        const auto found = m_cards.find(id);
        if (found == m_cards.end() || !found->second || kept.count(id)) continue;
        found->second->setEnabled(false);
        kept[id] = found->second;
        ordered.push_back(found->second);
    }
    // deleteLater() waits for the event loop, so the card still exists as a child of the host for
    // a while; the loop below hides it at once.
    for (auto& [id, card] : m_cards)
        if (!kept.count(id) && card) card->deleteLater();
    for (auto& [id, card] : m_cards)
        if (!kept.count(id) && card) card->hide();
    m_cards = std::move(kept);
    while (m_grid->count() > 0) delete m_grid->takeAt(0);
    // A single column for now: this only fixes the order, which layoutGrid() reads back through
    // cards() before it gives each card its row and column. The items deleted above were the
    // grid's records of the cards, not the cards.
    int index = 0;
    for (ChannelCard* card : ordered) {
        m_grid->addWidget(card, index, 0);
        ++index;
    }
    layoutGrid();

    // The settings panel of the selected channel, or the hint. One panel serves every
    // selection, so what the operator holds in it survives a click on another card; it goes
    // when no channel is selected.
    const bool hasSelection = snapshot.selected && m_cards.count(*snapshot.selected);
    if (hasSelection && m_environment.makePanel) {
        if (m_panelFor != snapshot.selected) {
            // The panel is first asked to turn to the new channel; another is made only when there
            // is none, it cannot be asked or it refuses.
            const bool kept = m_panel && m_environment.showInPanel && m_environment.showInPanel(m_panel, *snapshot.selected);
            if (!kept) {
                if (m_panel) m_panel->deleteLater();
                m_panel = m_environment.makePanel(*snapshot.selected, m_side);
                if (m_panel) m_side->addWidget(m_panel);
            }
            // Noted even when makePanel gave nothing, so the next refresh does not try again for
            // the same channel.
            m_panelFor = snapshot.selected;
        }
        m_side->setCurrentWidget(m_panel ? m_panel : static_cast<QWidget*>(m_hint));
    } else {
        // The hint comes to the front before the panel is taken out, so the stack does not pick a
        // page by itself.
        m_side->setCurrentWidget(m_hint);
        if (m_panel) {
            m_side->removeWidget(m_panel);
            m_panel->deleteLater();
            m_panel = nullptr;
        }
        m_panelFor.reset();
    }

    showToast(snapshot.toast);
}

void MainWindow::layoutGrid() {
    // Read before the grid is emptied, as the order is taken from the grid itself.
    const auto all = cards();
    // Measured at the viewport: the host cannot be narrower than its cards ask, so its own width
    // could keep the old column count when the window shrinks.
    const double available = m_gridHost->parentWidget() ? m_gridHost->parentWidget()->width() : width();
    m_columns = columnCount(available, m_tileWidth);
    while (m_grid->count() > 0) delete m_grid->takeAt(0);
    // A grid layout keeps columns it once had, and a stretch left on an empty one would still take
    // a share of the width.
    for (int i = 0; i < m_grid->columnCount(); ++i) m_grid->setColumnStretch(i, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        all[i]->setMinimumWidth(int(m_tileWidth) - 24);
        // With three columns, index 5 goes to row 1, column 2.
        m_grid->addWidget(all[i], int(i) / m_columns, int(i) % m_columns);
    }
    for (int i = 0; i < m_columns; ++i) m_grid->setColumnStretch(i, 1);
}

void MainWindow::showToast(const std::optional<std::string>& text) {
    if (!text) {
        m_shownToast.reset();
        m_toastTimer->stop();
        m_toast->hide();
        return;
    }
    // refresh() comes here on each report, so a text already on screen must not start its time
    // over.
    if (text == m_shownToast && m_toast->isVisible()) return;
    m_shownToast = text;
    m_toast->setText(qs(*text));
    // Sized before it is placed, as the centring uses its width, and raised so that it lies above
    // the panes.
    m_toast->adjustSize();
    placeToast();
    m_toast->show();
    m_toast->raise();
    m_toastTimer->start();
}

// Only the state is cleared here; the label goes when that change comes back through refresh() to
// showToast(). The text is copied, since the comparison runs inside the write.
void MainWindow::expireToast() {
    const auto shown = m_shownToast;
    m_bridge->write([shown](AppState& state) {
        if (state.toast != shown) return;
        state.toast.reset();
        state.changed.callAll();
    });
}

void MainWindow::placeToast() {
    // In a window of 1000 × 680 a toast of 200 × 40 goes to (400, 616).
    m_toast->move((width() - m_toast->width()) / 2, height() - m_toast->height() - 24);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A refusal leaves the window open: an ignored close event stops the closing.
    if (!m_commands->confirmQuit()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    onState([](AppState& state) { state.rescanSources(); });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeader();
    // No layout holds the toast, so it has to be moved along with the window's edges.
    placeToast();
    layoutGrid();
}

}  // namespace veltrin::ui
