/*
 * Shows one channel as a tile: a 16:9 preview with overlays floating on it, above a footer of
 * controls and figures. New figures, a resize, a changed selection or hotkey, the keying switch
 * and the original-view button all lead to refresh(), which reads the settings and statistics
 * afresh, decides which overlays show and ends in layoutOverlays(), where long texts are cut to
 * fit. The two share m_messageText and m_noticeText, which hold the uncut texts. User actions
 * leave the card through the callbacks in m_inputs, and the card counts as selected only once
 * setSelection() says so.
 */
#include "ui/ChannelCard.h"

#include <QChildEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/EffectToggle.h"
#include "ui/PreviewSurface.h"
#include "ui/UiText.h"

namespace veltrin::ui {
namespace {

QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // QLabel guesses the format by default; fixed to plain text, a name such as "<b>1</b>" shows
    // its characters instead of turning bold.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString rgba(const QColor& colour, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(alpha);
}

/// A label's font and colour; its colour keeps its own opacity (the secondary text's 55 %).
QString textStyle(const QColor& colour, qreal points, int weight) {
    // QColor::name() would write only red, green and blue, so the opacity has to go through
    // rgba().
    return QStringLiteral("color:%1;font-size:%2pt;font-weight:%3;").arg(rgba(colour, colour.alphaF())).arg(points).arg(weight);
}

constexpr qreal problemTextPoints = 11;
constexpr int bandLines = 2;
constexpr int noticeLines = 3;

}  // namespace

namespace {

/// The crossed-out camera of the camera notice: a camera body with its lens wedge, struck
/// through from top left to bottom right, in the warning colour; as tall as a 24-point symbol.
class CameraSlashSymbol : public QWidget {
public:
    explicit CameraSlashSymbol(QWidget* parent) : QWidget(parent) {
        setFixedSize(38, 30);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = Theme::warn();
        const QRectF body(2, 7, 23, 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(body, 3.5, 3.5);
        // The body ends at x = 2 + 23 = 25, so the wedge's tip at 26.5 leaves a gap of 1.5 between
        // the two.
        const QPointF lens[] = {{body.right() + 1.5, 15}, {36, 8.5}, {36, 21.5}};
        painter.drawPolygon(lens, 3);
        // The strike: a gap in the background's colour under a line in the symbol's.
        QPen gap(QColor(0, 0, 0), 5.5, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(gap);
        // Drawn before the coloured line along the same path: 5.5 wide under 2.5 leaves 1.5 of
        // black on either side. In the other order the gap would cover the strike.
        painter.drawLine(QPointF(5, 3), QPointF(33, 27));
        QPen strike(colour, 2.5, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(strike);
        painter.drawLine(QPointF(5, 3), QPointF(33, 27));
    }
};

}  // namespace

/// The dashed yellow outline of the LED-screen zone with its label; lets every press through.
class ChannelCard::LedZoneOutline : public QWidget {
public:
    explicit LedZoneOutline(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // In the preview's coordinates, which are also this widget's own, because layoutOverlays()
    // stretches it over the whole preview. refresh() sets it.
    QRectF zone;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(255, 214, 10), 1.5);
        // Dash lengths count in pen widths, hence the division by 1.5: the dashes come out 6 long
        // with gaps of 4.
        pen.setDashPattern({6 / 1.5, 4 / 1.5});
        painter.setPen(pen);
        painter.drawRect(zone);
        QFont font = painter.font();
        font.setPointSizeF(10);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        const QRectF labelRect = zone.adjusted(0, 6, -12, 0);
        painter.drawText(labelRect, Qt::AlignTop | Qt::AlignRight, translated("Màn LED"));
    }
};

// settings, setSettings and statsModel must be set, since they are used without a check; onSelect,
// onRemove, setPreviewOriginal and retry may be empty. The children are built first, then the
// press filter and the figures' signal are attached, and the first refresh() fills everything in.
ChannelCard::ChannelCard(Inputs inputs, QWidget* parent) : TileFrame(parent), m_inputs(std::move(inputs)) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);

    m_preview = new PreviewSurface(this);
    m_preview->setSource(m_inputs.preview);
    m_preview->setMinimumWidth(160);
    // 160 × 9 / 16 = 90, the height that matches the minimum width; fitPreview() replaces it once
    // the card has a size.
    m_preview->setFixedHeight(90);
    column->addWidget(m_preview);

    // The status header floats 8 points inside the preview's top-left corner.
    m_header = new QWidget(m_preview);
    m_header->setObjectName("cardHeader");
    m_header->setAttribute(Qt::WA_StyledBackground);
    // The selector by object name keeps the dark backdrop on this widget; a bare rule would also
    // apply to the labels inside it.
    m_header->setStyleSheet(QStringLiteral("#cardHeader{background:rgba(0,0,0,0.45);border-radius:8px;}"));
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(8, 8, 8, 8);
    headerRow->setSpacing(6);
    m_dot = new QLabel(m_header);
    m_dot->setFixedSize(7, 7);
    headerRow->addWidget(m_dot);
    m_name = new ElidedLabel(m_header);
    m_name->setStyleSheet(QStringLiteral("color:%1;font-size:12pt;font-weight:600;").arg(Theme::textPrimary().name()));
    headerRow->addWidget(m_name);
    m_keyingOff = plainLabel(m_header);
    m_keyingOff->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:7px;padding:2px 5px;"
                                              "font-size:9pt;font-weight:bold;")
                                   .arg(Theme::textPrimary().name(), rgba(Theme::steel(), 0.35)));
    headerRow->addWidget(m_keyingOff);

    m_ledZone = new LedZoneOutline(m_preview);

    m_message = plainLabel(m_preview);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont bandFont = m_message->font();
    bandFont.setPointSizeF(10);
    m_message->setFont(bandFont);

    // The port-held panel and the camera notice share one covering panel.
    m_problem = new QWidget(m_preview);
    m_problem->setObjectName("cardProblem");
    m_problem->setAttribute(Qt::WA_StyledBackground);
    m_problem->setStyleSheet(QStringLiteral("#cardProblem{background:rgba(0,0,0,0.82);}"));
    auto* problemColumn = new QVBoxLayout(m_problem);
    problemColumn->setSpacing(8);
    problemColumn->addStretch();
    m_problemSymbol = new CameraSlashSymbol(m_problem);
    problemColumn->addWidget(m_problemSymbol, 0, Qt::AlignCenter);
    m_problemTitle = plainLabel(m_problem);
    m_problemSource = plainLabel(m_problem);
    m_problemSource->setStyleSheet(textStyle(Theme::textSecondary(), problemTextPoints, 600));
    m_problemText = plainLabel(m_problem);
    m_problemText->setWordWrap(true);
    for (QLabel* label : {m_problemTitle, m_problemSource, m_problemText}) {
        label->setAlignment(Qt::AlignCenter);
        problemColumn->addWidget(label);
    }
    m_problemButton = new QPushButton(m_problem);
    problemColumn->addWidget(m_problemButton, 0, Qt::AlignCenter);
    problemColumn->addStretch();
    // The action is looked up at the click, so refresh() can change or clear what the button does
    // without reconnecting it.
    connect(m_problemButton, &QPushButton::clicked, this, [this] {
        if (m_problemAction) m_problemAction();
    });

    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(10, 8, 10, 8);
    footerRow->setSpacing(10);
    m_keying = new EffectToggle(QString(), footer);
    m_keying->setLabelVisible(false);
    footerRow->addWidget(m_keying);
    connect(m_keying, &EffectToggle::toggled, this, [this](bool on) {
        // Starts from the settings as they are now, so a change made elsewhere since the last
        // refresh is not overwritten. A toggle that merely matches the stored value, as when
        // refresh() sets the switch, ends at the comparison and writes nothing.
        ChannelSettings settings = m_inputs.settings();
        if (settings.matteEnabled == on) return;
        settings.matteEnabled = on;
        m_inputs.setSettings(settings);
        refresh();
    });
    m_hotkey = new ElidedLabel(footer);
    m_hotkey->setStyleSheet(QStringLiteral("color:%1;font-family:monospace;font-size:10pt;").arg(Theme::textSecondary().name()));
    footerRow->addWidget(m_hotkey);
    m_original = new QPushButton(footer);
    m_original->setFlat(true);
    m_original->setToolTip(translated("Xem hình gốc (không tách nền) — chỉ trong app, output không đổi."));
    connect(m_original, &QPushButton::clicked, this, [this] { flipOriginal(); });
    footerRow->addWidget(m_original);
    footerRow->addStretch();
    m_status = new ElidedLabel(footer);
    // At the smallest tile the figures give way before the badges and the hotkey do.
    m_status->setMayVanish(true);
    m_status->setStyleSheet(QStringLiteral("color:%1;font-family:monospace;font-size:10pt;").arg(Theme::textSecondary().name()));
    footerRow->addWidget(m_status, 1);
    m_remove = new QToolButton(footer);
    m_remove->setText(QStringLiteral("✕"));
    m_remove->setAutoRaise(true);
    connect(m_remove, &QToolButton::clicked, this, [this] {
        if (m_inputs.onRemove) m_inputs.onRemove();
    });
    footerRow->addWidget(m_remove);
    column->addWidget(footer);

    connect(m_preview, &PreviewSurface::selected, this, [this] {
        if (!m_inputs.selected && m_inputs.onSelect) m_inputs.onSelect();
    });
    setSelected(m_inputs.selected);
    // Walks the children that exist at this moment, so it has to come after all of them are built.
    watchPresses(this);

    // With the card as the receiver, the connection ends when the card is destroyed, even if the
    // figures object lives on.
    connect(m_inputs.statsModel.get(), &ChannelFigures::changed, this, &ChannelCard::refresh);
    refresh();
}

ChannelCard::~ChannelCard() = default;

// The limits are absolute and do not follow the running format: 50 fps gives good(), 49.9 gives
// warn(), 23.9 gives bad(). Missing figures and a lost connection also give bad(), whatever the
// rate.
QColor ChannelCard::dotColour() const {
    const auto& stats = m_inputs.statsModel->stats();
    if (stats && stats->connected && stats->fps >= 50) return Theme::good();
    if (stats && stats->connected && stats->fps >= 24) return Theme::warn();
    return Theme::bad();
}

QRectF ChannelCard::ledZoneRect(const ChannelSettings& s, QSizeF size) {
    const double width = std::max((s.ledZoneRight - s.ledZoneLeft) * size.width(), 1.0);
    const double height = std::max((s.ledZoneBottom - s.ledZoneTop) * size.height(), 1.0);
    return {s.ledZoneLeft * size.width(), s.ledZoneTop * size.height(), width, height};
}

// Rebuilds the whole appearance from the current settings and figures and keeps no earlier
// decision, so it may be called again at any time after construction. The texts of the band and of
// the camera notice are only stored here; layoutOverlays() puts them into their labels.
void ChannelCard::refresh() {
    const ChannelSettings settings = m_inputs.settings();
    const auto& stats = m_inputs.statsModel->stats();

    m_dot->setStyleSheet(QStringLiteral("background:%1;border-radius:3px;").arg(dotColour().name()));
    m_name->setWholeText(qs(settings.name));
    m_keyingOff->setText(translated("GỐC"));
    // This badge reports the channel's stored keying setting. The button further down can show the
    // same word, but there it follows m_showOriginal, which concerns this card's preview alone.
    m_keyingOff->setVisible(!settings.matteEnabled);
    if (m_keying->isOn() != settings.matteEnabled) m_keying->setOn(settings.matteEnabled);

    m_hotkey->setVisible(m_inputs.hotkeyLabel.has_value());
    m_hotkey->setWholeText(qs(m_inputs.hotkeyLabel.value_or("")));
    m_original->setText(m_showOriginal ? translated("GỐC") : QStringLiteral("ALPHA"));
    m_original->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:7px;padding:2px 6px;"
                                             "font-size:9pt;font-weight:bold;")
                                  .arg(Theme::textPrimary().name(),
                                       m_showOriginal ? rgba(Theme::steel(), 0.35) : rgba(Theme::accent(), 0.25)));

    // Until the first figures arrive there is nothing to report, so the line stays hidden.
    m_status->setVisible(stats.has_value());
    m_status->setWholeText(stats ? qs(cardStatusLine(*stats)) : QString());

    m_ledZone->setVisible(m_inputs.selected && settings.ledZoneEnabled);
    // The constructor stores nothing but a LedZoneOutline in m_ledZone, so the cast holds. The
    // zone is computed from the preview's present size, which is why a resize has to end in
    // refresh().
    static_cast<LedZoneOutline*>(m_ledZone)->zone = ledZoneRect(settings, m_preview->size());

    // The information band needs a connection and the problem layer its absence, so at most
    // one of them shows.
    const bool connected = stats && stats->connected;
    const auto band = [this](const std::string& text, const QColor& colour) {
        m_messageText = qs(text);
        m_message->setToolTip(m_messageText);
        m_message->setStyleSheet(QStringLiteral("color:%1;background:rgba(0,0,0,0.6);padding:6px;").arg(colour.name()));
        m_message->show();
    };
    // Both layers are taken down before the new state is judged; otherwise a panel, its retry
    // action or a notice would outlive the condition that raised it.
    m_message->hide();
    m_problem->hide();
    m_problemAction = nullptr;
    m_problemSymbol->hide();
    m_noticeText.clear();
    if (connected && stats->infoText) band(*stats->infoText, Theme::warn());
    // Without figures neither layer shows. When several causes are reported at once, camera
    // permission wins over a held port, and a held port over the last error text.
    if (stats && !connected) {
        const QString sourceName = settings.source ? qs(settings.source->displayName) : QString();
        if (stats->cameraPermission != 0) {
            // The value 2 picks the text about access being refused; the other non-zero values
            // pick the waiting text.
            const bool blocked = stats->cameraPermission == 2;
            m_problemTitle->setText(translated("Chưa có quyền camera"));
            m_problemTitle->setStyleSheet(textStyle(Theme::textPrimary(), 15, 700));
            m_problemSymbol->show();
            m_problemSource->hide();
            // Camera access here is the device node's permission: the video group.
            m_noticeText =
                blocked ? translated("Veltrin chưa mở được camera. Thêm tài khoản vào nhóm video (sudo usermod -aG video $USER), rồi đăng xuất và đăng nhập lại.")
                        : translated("Đang chờ quyền mở camera. Nếu hình không lên, kiểm tra tài khoản có trong nhóm video.");
            m_problemText->setToolTip(m_noticeText);
            // No settings pane to open for it.
            m_problemButton->hide();
            m_problem->show();
        } else if (stats->portHeld) {
            m_problemTitle->setText(QStringLiteral("Veltrin ERROR"));
            m_problemTitle->setStyleSheet(textStyle(Theme::bad(), 34, 900));
            m_problemSource->setText(sourceName);
            m_problemSource->show();
            // The camera notice uses the same label and may have left it padded and in a smaller
            // size, so style and margins are set back here.
            m_problemText->setStyleSheet(textStyle(Theme::textSecondary(), problemTextPoints, 400));
            m_problemText->setContentsMargins(0, 0, 0, 0);
            m_problemText->setText(translated("Đang được app khác dùng"));
            m_problemText->setToolTip(QString());
            m_problemButton->setText(translated("Thử lại"));
            m_problemButton->show();
            m_problemAction = m_inputs.retry;
            m_problem->show();
        } else if (stats->lastErrorText) {
            band(*stats->lastErrorText, Theme::bad());
        }
    }
    // Comes last because it measures the texts chosen above and fits the notice only when
    // m_noticeText is filled.
    layoutOverlays();
}

void ChannelCard::setSelection(bool selected) {
    // Recorded first: refresh() reads it for the LED zone, and the press handlers read it to avoid
    // asking for a selection that already stands.
    m_inputs.selected = selected;
    setSelected(selected);
    refresh();
}

void ChannelCard::setHotkeyText(std::optional<std::string> label) {
    m_inputs.hotkeyLabel = std::move(label);
    refresh();
}

// Changes only what this card's preview shows. The flag lives in the card and is not written to
// the channel's settings.
void ChannelCard::flipOriginal() {
    m_showOriginal = !m_showOriginal;
    if (m_inputs.setPreviewOriginal) m_inputs.setPreviewOriginal(m_showOriginal);
    refresh();
}

void ChannelCard::layoutOverlays() {
    const QRect area = m_preview->rect();
    // The floating header never reaches past the preview: a long name ends in "…".
    m_header->setMaximumWidth(std::max(area.width() - 16, 0));
    // The maximum set above bounds this: on a 320-wide preview the header takes its natural width
    // up to 304, leaving 8 on each side.
    m_header->adjustSize();
    m_header->move(8, 8);
    m_ledZone->setGeometry(area);
    m_problem->setGeometry(area);
    if (!m_noticeText.isEmpty()) fitNotice(area.width());
    // The band shows at most two lines of its text; the tooltip has all of it.
    if (m_messageText.isEmpty()) {
        m_message->clear();
    } else {
        fitLines(m_message, m_messageText, area.width(), bandLines);
    }
    // Measured after the cut, so the bar is as tall as the text it really shows. It sits on the
    // bottom edge: 32 high in a 180-high preview puts its top at 148, and anything lower than 20
    // is raised to 20.
    const int barHeight = m_message->heightForWidth(area.width());
    m_message->setGeometry(0, area.height() - std::max(barHeight, 20), area.width(), std::max(barHeight, 20));
    // Each call puts its widget above the earlier ones: the header covers the zone's outline, and
    // the problem panel covers both.
    m_ledZone->raise();
    m_header->raise();
    m_problem->raise();
    m_message->raise();
}

// Puts the text into the label, cut if needed, and returns true when it fitted whole. The limit is
// the height of maxLines lines of "X" in the label's current font, so the font must be set
// beforehand.
bool ChannelCard::fitLines(QLabel* label, const QString& text, int width, int maxLines) {
    // The label itself says how high a text stands, so the cut agrees with how it wraps.
    QString lines = QStringLiteral("X");
    for (int i = 1; i < maxLines; ++i) lines += QStringLiteral("\nX");
    label->setText(lines);
    const int allowed = label->heightForWidth(width);
    label->setText(text);
    if (label->heightForWidth(width) <= allowed) return true;
    // The longest beginning that fits with "…" after it.
    const QString whole = text.simplified();
    const auto cut = [&](int length) { return whole.left(length).trimmed() + QStringLiteral("…"); };
    // Halves the range between a length taken to fit and one taken to be too long. For 10
    // characters of which 6 fit, it tries 5 (fits), 7 (too long) and 6 (fits), then stops with 6
    // and 7 as neighbours.
    int fits = 0, tooLong = int(whole.size());
    while (tooLong - fits > 1) {
        const int middle = (fits + tooLong) / 2;
        label->setText(cut(middle));
        (label->heightForWidth(width) <= allowed ? fits : tooLong) = middle;
    }
    // The last length tried may have been one that was too long, so the best one is set again.
    label->setText(cut(fits));
    return false;
}

void ChannelCard::fitNotice(int width) {
    // Three lines at most, the text shrinking down to 0.8 of its size before it is cut.
    const QMargins margins = m_problem->layout()->contentsMargins();
    // Only the panel's own margins come off; the notice padding lies inside the label, which
    // counts it when measuring.
    const int room = width - margins.left() - margins.right();
    m_problemText->setContentsMargins(noticePadding, 0, noticePadding, 0);
    // The sizes tried are 11, 10.5, 10, 9.5, 9 and 8.8 points; max() keeps the last step from
    // falling to 8.5. Each try starts again from the full m_noticeText, so a cut made at a larger
    // size does not carry over.
    for (qreal points = problemTextPoints;; points = std::max(points - 0.5, problemTextPoints * 0.8)) {
        m_problemText->setStyleSheet(textStyle(Theme::textSecondary(), points, 400));
        // Applies the new style sheet at once; without it the measurement could still use the
        // previous font size.
        m_problemText->ensurePolished();
        if (fitLines(m_problemText, m_noticeText, room, noticeLines) || points <= problemTextPoints * 0.8) break;
    }
}

void ChannelCard::resizeEvent(QResizeEvent* event) {
    TileFrame::resizeEvent(event);
    // Before refresh(), because the LED zone and the overlays are placed by the preview's size.
    fitPreview();
    refresh();
}

void ChannelCard::fitPreview() {
    // The card's width comes from its grid column; the preview's height follows it at 16:9,
    // and the card's own height from that, so a width change settles in one pass.
    const QMargins frame = contentsMargins();
    const QMargins inner = layout()->contentsMargins();
    // A card 340 wide with frame margins of 2 and layout margins of 8 on each side leaves 340 − 4
    // − 16 = 320, so the preview becomes 180 high.
    const int width = this->width() - frame.left() - frame.right() - inner.left() - inner.right();
    const int height = std::max(previewHeight(width), previewHeight(m_preview->minimumWidth()));
    // Set only on a real difference: a new fixed height asks for another layout pass, which could
    // come back here through resizeEvent().
    if (m_preview->height() != height || m_preview->minimumHeight() != height) m_preview->setFixedHeight(height);
}

// Rounds to the nearest whole height, so 250 gives 140.625 and then 141; a negative width counts
// as 0.
int ChannelCard::previewHeight(int width) { return int(std::lround(std::max(width, 0) * 9.0 / 16.0)); }

// A filter runs before the watched object gets the event, so onSelect is called before the pressed
// control acts.
bool ChannelCard::eventFilter(QObject* watched, QEvent* event) {
    // Selection runs alongside the control's own action: the press is never eaten.
    if (event->type() == QEvent::MouseButtonPress && !m_inputs.selected && m_inputs.onSelect) m_inputs.onSelect();
    return TileFrame::eventFilter(watched, event);
}

void ChannelCard::watchPresses(QObject* object) {
    // Installing the same filter on an object twice does not make it run twice, so overlap with
    // childEvent() does no harm.
    object->installEventFilter(this);
    for (QObject* child : object->children()) watchPresses(child);
}

void ChannelCard::childEvent(QChildEvent* event) {
    TileFrame::childEvent(event);
    // Watches widgets added directly to the card later on. Qt may send this event while the child
    // is still being constructed, so nothing beyond its basic QObject side is used.
    if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
}

}  // namespace veltrin::ui
