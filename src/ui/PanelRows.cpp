/*
 * Builds the small shared pieces of the settings panel and takes rows out of it again. The makers
 * keep no state between calls: what a row does later lives in the callbacks its connection
 * captured. Widgets are owned through the parent passed in.
 */
#include "ui/PanelRows.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/ParameterSlider.h"
#include "ui/Theme.h"
#include "ui/FittedText.h"
#include "ui/UiText.h"

namespace veltrin::ui {

void retireLater(QLayout* layout, QWidget* widget) {
    // Removing a widget from a layout neither hides nor deletes it; without hide() it would stay
    // painted at its old place until the deferred deletion runs.
    widget->hide();
    layout->removeWidget(widget);
    widget->deleteLater();
}

QWidget* makeAdviceRow(const QColor& color, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->setAlignment(Qt::AlignTop);
    auto* dotColumn = new QVBoxLayout;
    dotColumn->setContentsMargins(0, 4, 0, 0);
    auto* dot = new QWidget(row);
    dot->setFixedSize(6, 6);
    // A radius of 3 on a 6 × 6 square gives a full circle. color.name() carries no alpha, so a
    // translucent colour comes out opaque.
    dot->setStyleSheet(QStringLiteral("background:%1;border-radius:3px;").arg(color.name()));
    dotColumn->addWidget(dot);
    // The stretch takes the spare height below the dot, which keeps it near the first line when
    // the text wraps.
    dotColumn->addStretch();
    layout->addLayout(dotColumn);
    auto* label = new QLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);  // beside the dot when the row is taller
    keepWrappedLinesWhole(label);
    QFont font = label->font();
    font.setPointSizeF(10);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color:%1;").arg(color.name()));
    layout->addWidget(label, 1);
    return row;
}

QWidget* makeResetRow(const QString& title, std::function<void()> action, ToastSink toast, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    auto* button = new QToolButton(row);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setText(QStringLiteral("↺ ") + title);
    QFont font = button->font();
    font.setPointSizeF(11);
    button->setFont(font);
    button->setStyleSheet(QStringLiteral("color:%1;").arg(Theme::textSecondary().name()));
    // The row is the connection's context, so the callbacks go with it. `toast` may be empty, but
    // `action` is called unchecked and must be set.
    QObject::connect(button, &QToolButton::clicked, row, [action = std::move(action), toast = std::move(toast)] {
        action();
        if (toast) toast(lookedUp("Đã đặt lại."));
    });
    layout->addWidget(button);
    return row;
}

ParameterSlider* makeSlider(const char* title, float value, float lower, float upper, std::optional<float> reference,
                            const char* hint, QWidget* parent) {
    // Both texts are lookup keys, unlike the ready title makeResetRow takes. A null hint skips the
    // lookup and becomes an empty string.
    return new ParameterSlider(translated(title), value, lower, upper, reference, hint ? translated(hint) : QString(),
                               parent);
}

}  // namespace veltrin::ui
