#include "ui/AppAppearance.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTranslator>

#include "i18n/Localization.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

QPalette darkPalette() {
    QPalette palette;
    const QColor disabledText = QColor::fromRgbF(1, 1, 1, 0.3f);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, Theme::background());
        palette.setColor(group, QPalette::WindowText, disabled ? disabledText : Theme::textPrimary());
        palette.setColor(group, QPalette::Base, Theme::panel());
        palette.setColor(group, QPalette::AlternateBase, Theme::panelHigh());
        palette.setColor(group, QPalette::Text, disabled ? disabledText : Theme::textPrimary());
        palette.setColor(group, QPalette::PlaceholderText, Theme::textSecondary());
        palette.setColor(group, QPalette::Button, Theme::panelHigh());
        palette.setColor(group, QPalette::ButtonText, disabled ? disabledText : Theme::textPrimary());
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::Highlight, disabled ? Theme::stroke() : Theme::accent());
        palette.setColor(group, QPalette::HighlightedText, Qt::black);
        palette.setColor(group, QPalette::ToolTipBase, Theme::panelHigh());
        palette.setColor(group, QPalette::ToolTipText, Theme::textPrimary());
        palette.setColor(group, QPalette::Link, Theme::accentSoft());
        palette.setColor(group, QPalette::LinkVisited, Theme::accentSoft());
        // Fusion draws bevels and frames from these.
        palette.setColor(group, QPalette::Light, Theme::stroke().lighter(130));
        palette.setColor(group, QPalette::Midlight, Theme::stroke());
        palette.setColor(group, QPalette::Mid, Theme::stroke());
        palette.setColor(group, QPalette::Dark, Theme::panel());
        palette.setColor(group, QPalette::Shadow, Qt::black);
    }
    return palette;
}

/// The accent outline around the keyboard-focused widget; QFocusFrame follows its moves.
class FocusRing : public QFocusFrame {
public:
    FocusRing() { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::accent(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

/// Fusion, with the focus outline above the widget: the outline then lives in the scrolling
/// panel (or the window) instead of the widget's own row, which would clip all but one side of
/// a switch at the row's end.
class AppStyle : public QProxyStyle {
public:
    AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_FocusFrame_AboveWidget) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Scroll bars are what the wheel is for: they always take it.
bool takesWheelOnlyWithFocus(const QObject* object) {
    return (qobject_cast<const QAbstractSlider*>(object) && !qobject_cast<const QScrollBar*>(object)) || qobject_cast<const QComboBox*>(object) ||
           qobject_cast<const QAbstractSpinBox*>(object);
}

class AppearanceFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Polish:
            // Combo boxes ask for the wheel's focus by default, which would let a wheel
            // passing over one pick a new entry.
            if (takesWheelOnlyWithFocus(watched)) {
                auto* widget = static_cast<QWidget*>(watched);
                if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
            }
            break;
        case QEvent::FocusIn:
            if (watched->isWidgetType()) showRing(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(event)->reason());
            break;
        case QEvent::Wheel:
            if (takesWheelOnlyWithFocus(watched) && !static_cast<QWidget*>(watched)->hasFocus()) {
                // The panel around the control scrolls instead; outside one, the wheel is
                // ignored and Qt hands it on to the parents.
                for (QWidget* outer = static_cast<QWidget*>(watched)->parentWidget(); outer; outer = outer->parentWidget()) {
                    if (auto* area = qobject_cast<QAbstractScrollArea*>(outer)) {
                        QCoreApplication::sendEvent(area->viewport(), event);
                        return true;
                    }
                }
                event->ignore();
                return true;
            }
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void showRing(QWidget* widget, Qt::FocusReason reason) {
        const bool fromKeyboard =
            reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        // The ring lives in the focused widget's parent and goes with it: made again when needed.
        if (!m_ring && fromKeyboard) m_ring = new FocusRing;
        if (m_ring) m_ring->setWidget(fromKeyboard && !widget->isWindow() ? widget : nullptr);
    }

    QPointer<FocusRing> m_ring;
};

// Qt's own texts follow the window's language until `owner` is destroyed.
void followLanguageWithQtTexts(QApplication& application, QObject* owner) {
    auto* translator = new QTranslator(owner);
    const auto load = [translator, &application](AppLanguage language) {
        QCoreApplication::removeTranslator(translator);
        // Qt's table for the language where Qt has one ("zh" finds zh_CN, "pt" pt_BR); none
        // leaves Qt's texts in English.
        if (translator->load(QLocale(QString::fromUtf8(language.rawValue())), QStringLiteral("qtbase"),
                             QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            application.installTranslator(translator);
        }
    };
    load(Localization::shared().language());
    const auto observer = Localization::shared().addObserver(load);  // on the GUI thread, as setLanguage
    QObject::connect(translator, &QObject::destroyed, [observer] { Localization::shared().removeObserver(observer); });
}

}  // namespace

void applyAppAppearance(QApplication& application) {
    static QPointer<QObject> installed;
    if (installed) return;
    application.setStyle(new AppStyle);
    application.setPalette(darkPalette());
    auto* filter = new AppearanceFilter(&application);
    application.installEventFilter(filter);
    installed = filter;
    followLanguageWithQtTexts(application, filter);
}

}  // namespace veltrin::ui
