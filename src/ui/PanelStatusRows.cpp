/*
 * Turns a channel's published statistics into the panel's read-only rows. A row builds its labels,
 * then calls observe(), which connects to the figures' changed signal and refreshes at once; from
 * then on each signal runs the row's refresh(). setModel() takes the same path to move a row to
 * another channel. Statistics may be absent, so each refresh() tests them before reading, and rows
 * with nothing to tell hide themselves or show a dash.
 */
#include "ui/PanelStatusRows.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/TextFormat.h"
#include "ui/Theme.h"
#include "video/SourceCapabilities.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {

namespace {

/// Wrapping notes take the free width and their ideal height.
QLabel* wrappingNote(QWidget* parent) {
    QLabel* note = panelLabel({}, 10, QFont::Normal, false, Theme::warn(), parent);
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    keepWrappedLinesWhole(note);
    return note;
}

}  // namespace

QLabel* panelLabel(const QString& text, qreal pointSize, QFont::Weight weight, bool monospaced, const QColor& colour,
                   QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that a name containing markup characters is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : label->font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setText(text);
    setLabelColour(label, colour);
    return label;
}

QString plainToolTip(const QString& text) {
    // The conversion escapes the text and wraps it in a paragraph, so an empty string would come
    // back non-empty and raise a blank tooltip; hence the early return.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap);
}

void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

void StatusDot::setColour(const QColor& colour) {
    m_colour = colour;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Without this the default pen would draw an outline around the circle, in its own colour.
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colour);
    painter.drawEllipse(rect());
}

// Only stores the model. observe() can't be called here, because refresh() is still pure virtual
// while the base is being constructed. The model must not be null, since observe() and the rows
// use it unchecked.
StatsView::StatsView(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)) {}

StatsView::~StatsView() = default;

void StatsView::observe() {
    // Dropping the old connection first keeps a replaced channel from refreshing this row, and
    // keeps repeated calls from stacking connections. On the first call the handle is empty and
    // this does nothing.
    disconnect(m_observed);
    m_observed = connect(m_model.get(), &ChannelFigures::changed, this, [this] { refresh(); });
    // Shows the current figures now; otherwise the row would keep the old channel's values until
    // the next publication.
    refresh();
}

void StatsView::setModel(std::shared_ptr<ChannelFigures> model) {
    // A null model is ignored and the row goes on following the one it has; the same model again
    // needs no new connection.
    if (!model || model == m_model) return;
    m_model = std::move(model);
    observe();
}

ReceivingFormatRow::ReceivingFormatRow(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : StatsView(std::move(model), parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(panelLabel(translated("Đang nhận"), 11, QFont::Normal, false, Theme::textSecondary()),
                   0, Qt::AlignVCenter);
    row->addStretch(1);
    m_value = panelLabel({}, 11, QFont::DemiBold, true, Theme::accentSoft());
    row->addWidget(m_value, 0, Qt::AlignVCenter);
    // Last in the constructor, because it runs refresh() straight away and that writes to m_value.
    observe();
}

void ReceivingFormatRow::refresh() {
    const auto& stats = model()->stats();
    // A lost source keeps its last format in the statistics while the channel retries; what
    // arrives now is nothing, as the card's "mất kết nối" says at the same publication.
    m_value->setText(qs(stats && stats->connected ? label(stats->activeFormat) : "—"));
}

std::string ActiveFormatStatus::rateText(double rate) { return formatRate(rate); }

ActiveFormatStatus::ActiveFormatStatus(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : StatsView(std::move(model), parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);

    m_statusLine = new QWidget(this);
    auto* line = new QHBoxLayout(m_statusLine);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    m_dot = new StatusDot;
    line->addWidget(m_dot, 0, Qt::AlignVCenter);
    line->addWidget(panelLabel(translated("Đang chạy"), 10, QFont::Normal, false, Theme::textSecondary()), 0,
                    Qt::AlignVCenter);
    line->addStretch(1);
    m_format = panelLabel({}, 10, QFont::DemiBold, true, Theme::accentSoft());
    line->addWidget(m_format, 0, Qt::AlignVCenter);
    stack->addWidget(m_statusLine);

    m_rateNote = wrappingNote(this);
    stack->addWidget(m_rateNote);
    m_overrideNote = wrappingNote(this);
    m_overrideNote->setText(translated(
        "Một kênh khác cùng camera vừa chọn định dạng khác. Một thiết bị chỉ chạy được một định dạng — camera "
        "chạy theo lựa chọn mới nhất. Chọn lại ở kênh này để dùng định dạng của kênh này."));
    stack->addWidget(m_overrideNote);
    m_sharingNote = panelLabel({}, 10, QFont::Normal, false, Theme::textSecondary(), this);
    stack->addWidget(m_sharingNote);
    observe();
}

void ActiveFormatStatus::refresh() {
    const auto& stats = model()->stats();
    // A width below 1 means no usable format has been reported, so the line stays hidden even when
    // the source is connected.
    const bool running = stats && stats->connected && stats->activeFormat.width >= 1;
    m_statusLine->setVisible(running);
    // The gap must exceed 3 fps: at a set 30, a measured 24 shows the note and 27.5 does not. A
    // rate of 0 counts as not measured yet.
    m_rateNote->setVisible(running && stats->fps > 0 && std::abs(stats->fps - stats->activeFormat.frameRate) > 3.0);
    // This note and the sharing note don't depend on `running`, so they can be visible while the
    // status line is hidden.
    m_overrideNote->setVisible(stats && stats->formatOverridden);
    m_sharingNote->setVisible(stats && stats->sharedWith > 0);
    // With no statistics the four conditions above were all false, so everything is already hidden
    // and the old texts can stay.
    if (!stats) return;

    const ActiveFormat& format = stats->activeFormat;
    const bool matched = format.matchedPreference;
    m_dot->setColour(matched ? Theme::good() : Theme::warn());
    m_format->setText(qs(label(format)));
    setLabelColour(m_format, matched ? Theme::accentSoft() : Theme::warn());
    m_statusLine->setToolTip(
        matched ? QString() : translated("Driver không nhận đúng tổ hợp bạn chọn, đã dùng cái gần nhất."));
    m_rateNote->setText(qs(formatText(lookedUp("Đo thực tế %.0f fps — thấp hơn %@ Hz đã đặt. Thường do thiếu "
                                               "sáng (driver tự hạ) hoặc máy quá tải."),
                                      {stats->fps, rateText(format.frameRate)})));
    // The count is clamped before the cast because a negative int would wrap to a huge unsigned
    // number.
    m_sharingNote->setText(translatedCount("Dùng chung với %@ kênh khác.", uint64_t(std::max(stats->sharedWith, 0)),
                                           {std::to_string(stats->sharedWith)}));
}

// Leaves observe() to the subclasses: refresh() has no body at this level, and theirs writes to
// the label created here.
StatsTextLine::StatsTextLine(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : StatsView(std::move(model), parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_text = panelLabel({}, 10, QFont::Normal, true, Theme::textSecondary());
    // The panel is as wide as its column: a long figure line wraps instead of widening it.
    m_text->setWordWrap(true);
    stack->addWidget(m_text);
}

LatencyLine::LatencyLine(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : StatsTextLine(std::move(model), parent) {
    observe();
}

void LatencyLine::refresh() {
    const auto& stats = model()->stats();
    const bool shown = stats && stats->latencyMs > 0;
    setVisible(shown);
    if (!shown) return;
    // The values fill the placeholders in order, and %% prints a percent sign. The ratio is a
    // fraction: 0.034 appears as 3%, and the warning colour below starts above 0.05.
    text()->setText(qs(formatText(
        lookedUp("Trễ %.0f ms · khung dùng mask cũ: 0%% · khung lặp lại (máy không kịp): %.0f%%"),
        {stats->latencyMs, stats->repeatRatio * 100})));
    setLabelColour(text(), stats->repeatRatio > 0.05 ? Theme::warn() : Theme::textSecondary());
    setToolTip(stats->engineDetail ? plainToolTip(qs(*stats->engineDetail)) : QString());
}

PlateCoverageText::PlateCoverageText(std::shared_ptr<ChannelFigures> model, QWidget* parent)
    : StatsTextLine(std::move(model), parent) {
    observe();
}

void PlateCoverageText::refresh() {
    const auto& stats = model()->stats();
    // Visible as soon as statistics exist, even at zero coverage, whereas LatencyLine waits for a
    // positive value.
    setVisible(stats.has_value());
    if (!stats) return;
    const float percent = stats->plateCoverage * 100.0f;
    text()->setText(translated("Nền đã học: %.0f%%", {double(percent)}));
    // Compares the unrounded fraction, so 0.604 reads as 60% and is already green, while 0.598
    // also reads as 60% but stays secondary.
    setLabelColour(text(), stats->plateCoverage > 0.6f ? Theme::good() : Theme::textSecondary());
}

}  // namespace veltrin::ui
