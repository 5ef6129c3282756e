#include "ui/AppAppearance.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QContextMenuEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTranslator>

#include "i18n/Localization.h"
#include "ui/FocusOrder.h"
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

/// The outline around the keyboard-focused widget; QFocusFrame follows its moves. An accent
/// line with a dark one inside it, so it also shows around a control that is accent itself
/// (a selected chip, the add button).
class FocusRing : public QFocusFrame {
public:
    static constexpr int margin = 4;

    FocusRing() { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool handled = QFocusFrame::eventFilter(watched, event);
        // QFocusFrame hides itself while its widget lies outside a scrolled view's visible
        // part and never shows again once the view brings the widget in (as Tab does), and
        // hides at every style change of its widget (a badge restyled by each statistics
        // update): shown again here while its widget is on screen.
        const QEvent::Type type = event->type();
        if ((type == QEvent::Move || type == QEvent::Resize || (type == QEvent::StyleChange && watched == widget())) &&
            widget() && parentWidget() && isHidden() && widget()->isVisible() &&
            parentWidget()->rect().intersects(geometry())) {
            show();
            raise();
        }
        return handled;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Theme::accent(), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        painter.setPen(QPen(Theme::background(), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 3, 3);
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
        // A row that does not apply stays reachable from the keyboard (and does nothing), so
        // the same keys pick the same row whatever state the menu is in.
        if (hint == SH_Menu_AllowActiveAndDisabled) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) return FocusRing::margin;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Scroll bars are what the wheel is for: they always take it.
bool takesWheelOnlyWithFocus(const QObject* object) {
    return (qobject_cast<const QAbstractSlider*>(object) && !qobject_cast<const QScrollBar*>(object)) ||
           qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object);
}

bool isMenuKey(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Menu && key.modifiers() == Qt::NoModifier) ||
           (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
}

bool isTabKey(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Tab || key.key() == Qt::Key_Backtab) &&
           !(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier));
}

class AppearanceFilter : public QObject {
public:
    using QObject::QObject;

    bool hasVisibleFocus(const QWidget* widget) const {
        return widget && widget->hasFocus() && m_ring && m_ring->widget() == widget;
    }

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
            // A scrolling column is no control: Tab goes straight to the controls in it, and
            // the column scrolls to show each one.
            if (auto* area = qobject_cast<QScrollArea*>(watched)) area->setFocusPolicy(Qt::NoFocus);
            break;
        case QEvent::FocusIn:
            if (watched->isWidgetType()) showRing(static_cast<QWidget*>(watched), static_cast<QFocusEvent*>(event)->reason());
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // The pointer took over: a control the operator drags or clicks is no longer the
            // keyboard's, and the wheel over it scrolls again.
            if (m_ring) m_ring->setWidget(nullptr);
            break;
        case QEvent::Wheel:
            if (takesWheelOnlyWithFocus(watched) && !takesWheel(static_cast<QWidget*>(watched))) {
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
        case QEvent::KeyPress:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window()->windowType() != Qt::Popup) {
                auto* widget = static_cast<QWidget*>(watched);
                const auto& key = *static_cast<QKeyEvent*>(event);
                if (isMenuKey(key)) {
                    // The context menu of the focused control, opened below it.
                    const QPoint at(0, widget->height());
                    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), key.modifiers());
                    QCoreApplication::sendEvent(widget, &menu);
                    return true;
                }
                // Qt then moves the focus along the chain laid out here.
                if (isTabKey(key)) orderTabChainOnScreen(widget->window());
            }
            break;
        case QEvent::ContextMenu:
            // The platform's own menu request for the Menu key: that key has opened the menu
            // already (above), on every platform alike.
            if (event->spontaneous() && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard)
                return true;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    /// A control the keyboard has visibly focused; a number field also when clicked into,
    /// which is for typing (its text cursor shows the focus).
    bool takesWheel(QWidget* widget) const {
        if (hasVisibleFocus(widget)) return true;
        return qobject_cast<QAbstractSpinBox*>(widget) && widget->hasFocus();
    }

    void showRing(QWidget* widget, Qt::FocusReason reason) {
        // A menu or pop-up list taking the focus for a while leaves the ring where it is.
        if (widget->window()->windowType() == Qt::Popup) return;
        const bool fromKeyboard =
            reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        // Back from a menu or another window, the focus is where it was, and so is the ring.
        const bool returning = reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason;
        if (returning && m_ring && m_ring->widget() == widget) return;
        // The ring lives in the focused widget's parent and goes with it: made again when needed.
        if (!m_ring && fromKeyboard) m_ring = new FocusRing;
        if (m_ring) m_ring->setWidget(fromKeyboard && !widget->isWindow() ? widget : nullptr);
        // A control the keyboard reaches is brought into view, also when Tab comes into a
        // scrolled panel from outside it (Qt scrolls only within one).
        if (!fromKeyboard) return;
        for (QWidget* outer = widget->parentWidget(); outer; outer = outer->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(outer)) area->ensureWidgetVisible(widget);
        }
    }

    QPointer<FocusRing> m_ring;
};

QPointer<AppearanceFilter>& installedFilter() {
    static QPointer<AppearanceFilter> filter;
    return filter;
}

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
    QPointer<AppearanceFilter>& installed = installedFilter();
    if (installed) return;
    application.setStyle(new AppStyle);
    application.setPalette(darkPalette());
    auto* filter = new AppearanceFilter(&application);
    application.installEventFilter(filter);
    installed = filter;
    followLanguageWithQtTexts(application, filter);
}

bool hasVisibleFocus(const QWidget* widget) {
    const QPointer<AppearanceFilter>& installed = installedFilter();
    return installed && installed->hasVisibleFocus(widget);
}

}  // namespace veltrin::ui
