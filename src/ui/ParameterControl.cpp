/*
 * Shows one setting as a header row and lets the user type a value or pick one from a menu. The
 * value itself is not stored here: its texts, its changed state and every write go through the
 * pure virtuals, so refresh() has to be called from the derived side once construction is over and
 * again when the value changes. Typed entry runs from beginEditing() to cancelEditing() or
 * commitEditing(), which closes the field the same way and then hands the text to commitTyped().
 * m_editing and the two focus members carry the state between those calls.
 */
#include "ui/ParameterControl.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include "base/TextFormat.h"
#include "ui/AppAppearance.h"
#include "ui/FittedText.h"
#include "ui/Theme.h"
#include "ui/UiText.h"

namespace veltrin::ui {

namespace {

QFont monospaced() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(10);
    return font;
}

// Writes the alpha as well, which QColor::name() leaves out by default; the readout's translucent
// background depends on it.
QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

/// The 5 × 5 accent dot.
class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent());
        painter.drawEllipse(QRectF(rect()));
    }
};

/// The readout: a label that reports double clicks.
class Readout : public QLabel {
public:
    Readout(QWidget* parent, std::function<void()> onDoubleClick)
        : QLabel(parent), m_onDoubleClick(std::move(onDoubleClick)) {}

protected:
    // Calls the handler without testing it, so the constructor must be given a non-empty function.
    void mouseDoubleClickEvent(QMouseEvent*) override { m_onDoubleClick(); }

private:
    std::function<void()> m_onDoubleClick;
};

}  // namespace

ParameterControl::ParameterControl(const QString& title, const QString& hint, Metrics metrics, QWidget* parent)
    : QWidget(parent), m_readoutPadding(metrics.readoutPadding) {
    setToolTip(hint);

    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(2);
    m_header = new QHBoxLayout;
    m_header->setSpacing(6);
    m_column->addLayout(m_header);

    auto* titleLabel = new ElidedLabel(this);
    titleLabel->setMaximumLines(2);
    titleLabel->setWholeText(title);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(11);
    titleLabel->setFont(titleFont);
    QPalette palette = titleLabel->palette();
    palette.setColor(QPalette::WindowText, Theme::textPrimary());
    titleLabel->setPalette(palette);
    m_header->addWidget(titleLabel, 0, Qt::AlignVCenter);

    m_dot = new Dot(this);
    m_header->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_header->addStretch(1);

    m_readout = new Readout(this, [this] { beginEditing(); });
    m_readout->setFont(monospaced());
    m_readout->setToolTip(translated("Nhấp đúp để gõ giá trị · Chuột phải để đặt lại"));
    m_header->addWidget(m_readout, 0, Qt::AlignVCenter);

    // The field takes the readout's place in the row: beginEditing() and cancelEditing() swap
    // which of the two is hidden.
    m_field = new QLineEdit(this);
    m_field->setFont(monospaced());
    m_field->setFixedWidth(metrics.fieldWidth);
    m_field->hide();
    // Escape is caught in eventFilter(), since QLineEdit has no signal for it.
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::returnPressed, this, [this] { commitEditing(); });
    m_header->addWidget(m_field, 0, Qt::AlignVCenter);

    attachResetMenu(this);
}

void ParameterControl::attachResetMenu(QWidget* widget) {
    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // The widget is captured because the position arrives in its coordinates, and showResetMenu()
    // must map from there.
    connect(widget, &QWidget::customContextMenuRequested, this,
            [this, widget](const QPoint& position) { showResetMenu(widget, position); });
}

void ParameterControl::showResetMenu(QWidget* from, const QPoint& position) {
    const auto menu = makeResetMenu();
    // exec() blocks until the menu closes, so the local owner keeps the menu alive for the whole
    // choice.
    menu->exec(from->mapToGlobal(position));
}

// Texts and the enabled state are taken once, here, so a menu kept across a change of value would
// show a stale reset row. The menu has no parent; the returned pointer is its only owner.
std::unique_ptr<QMenu> ParameterControl::makeResetMenu() {
    auto menu = std::make_unique<QMenu>();
    QAction* reset = menu->addAction(translated("Đặt lại về %@", {referenceText().toStdString()}));
    reset->setEnabled(isChanged());
    connect(reset, &QAction::triggered, this, [this] { resetToReference(); });
    connect(menu->addAction(translated("Gõ giá trị…")), &QAction::triggered, this,
            [this] { beginEditing(); });
    menu->addSeparator();
    connect(menu->addAction(translated("Nhỏ nhất (%@)", {lowerText().toStdString()})), &QAction::triggered, this,
            [this] { setToLower(); });
    connect(menu->addAction(translated("Lớn nhất (%@)", {upperText().toStdString()})), &QAction::triggered, this,
            [this] { setToUpper(); });
    return menu;
}

void ParameterControl::refresh() {
    const bool changed = isChanged();
    m_dot->setVisible(changed);
    m_readout->setText(readoutText());
    // Restyled only when the colour changes: a drag refreshes at every step.
    if (m_styledChanged == int(changed)) return;
    m_styledChanged = int(changed);
    QColor background = Theme::panelHigh();
    background.setAlphaF(0.7f);
    m_readout->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 1px %3px; }")
            .arg(cssColor(changed ? Theme::accentSoft() : Theme::textSecondary()), cssColor(background))
            .arg(m_readoutPadding));
}

void ParameterControl::beginEditing() {
    // A second call while editing, from the menu for instance, puts the text back but keeps the
    // remembered focus. Only a widget inside this control is remembered; focus anywhere else
    // counts as none.
    if (!m_editing) {
        QWidget* focused = QApplication::focusWidget();
        m_focusBefore = focused && focused != m_field && isAncestorOf(focused) ? focused : nullptr;
        m_focusWasVisible = m_focusBefore && hasVisibleFocus(m_focusBefore);
    }
    m_field->setText(editingText());
    m_editing = true;
    m_readout->hide();
    m_field->show();
    // Focus once the field is on screen; the call is queued behind its show.
    QMetaObject::invokeMethod(
        m_field, [field = m_field] { field->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

void ParameterControl::cancelEditing() {
    m_editing = false;
    // Before the hide, which would hand the focus on down the chain as if from Tab.
    if (m_field->hasFocus()) giveFocusBack();
    m_field->hide();
    m_readout->show();
}

// The text is read before the field closes and written afterwards, so text that does not parse
// still leaves the control back in its readout state.
void ParameterControl::commitEditing() {
    if (!m_editing) return;
    const QString text = m_field->text();
    cancelEditing();
    commitTyped(text);
}

// A remembered widget deleted during the edit reads as null through the QPointer, and focusHome()
// stands in. With no visible and enabled target, as when focusHome() keeps its default null, the
// field just drops the focus.
void ParameterControl::giveFocusBack() {
    QWidget* to = m_focusBefore ? m_focusBefore.data() : focusHome();
    if (to && to->isVisible() && to->isEnabled()) {
        to->setFocus(m_focusWasVisible ? Qt::TabFocusReason : Qt::OtherFocusReason);
    } else {
        m_field->clearFocus();
    }
    m_focusBefore = nullptr;
    m_focusWasVisible = false;
}

bool ParameterControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_field && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelEditing();
        // Returning true ends the key here; otherwise it could travel on to the parent widgets and
        // act there as well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace veltrin::ui
