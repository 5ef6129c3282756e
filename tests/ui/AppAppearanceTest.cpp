// What the window sets for the whole application: dark dialogs, and a wheel that passes over
// a control without focus scrolls the panel around it instead of changing the setting.
#include "ui/AppAppearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "support/LanguageScope.h"
#include "ui/ParameterSlider.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

void wheelDown(QWidget* over) {
    const QPointF inside(over->width() / 2.0, over->height() / 2.0);
    QWheelEvent wheel(inside, over->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(over, &wheel);
}

TEST(AppAppearance, DialogsComeUpDark) {
    applyAppAppearance(*qApp);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Veltrin"), QStringLiteral("?"));
    EXPECT_EQ(box.palette().color(QPalette::Window), Theme::background());
    EXPECT_EQ(box.palette().color(QPalette::ButtonText), Theme::textPrimary());
}

// The file dialog's columns and places and the standard buttons are Qt's own texts: they
// follow the window's language where Qt translates it, and stay English where it does not.
TEST(AppAppearance, QtsOwnTextsFollowTheWindowsLanguage) {
    applyAppAppearance(*qApp);
    const std::pair<AppLanguage, QString> cases[] = {
        {AppLanguage::german, QStringLiteral("Abbrechen")},
        {AppLanguage::japanese, QStringLiteral("キャンセル")},
        {AppLanguage::vietnamese, QStringLiteral("Cancel")},
        {AppLanguage::french, QStringLiteral("Annuler")},
    };
    for (const auto& [language, cancel] : cases) {
        test::LanguageScope scope(language);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), cancel) << language.rawValue();
    }
}

TEST(AppAppearance, WheelOverAnUnfocusedControlScrollsThePanel) {
    applyAppAppearance(*qApp);
    QScrollArea area;
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    auto* threshold = new ParameterSlider(QStringLiteral("Ngưỡng"), 0.33f, 0.0f, 1.0f);
    auto* picker = new QComboBox;
    picker->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    picker->setCurrentIndex(1);
    rows->addWidget(threshold);
    rows->addWidget(picker);
    for (int i = 0; i < 30; ++i) rows->addWidget(new ParameterSlider(QStringLiteral("x"), 0.5f, 0.0f, 1.0f));
    area.setWidget(column);
    area.setWidgetResizable(true);
    area.resize(300, 200);
    area.show();
    QCoreApplication::processEvents();
    // Shown, the window focuses its first control; the pointer passes over it unfocused.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "a passing wheel must not focus a picker";

    QScrollBar* scroll = area.verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    wheelDown(threshold->slider());
    EXPECT_FLOAT_EQ(threshold->value(), 0.33f);
    EXPECT_GT(scroll->value(), 0) << "the panel scrolled instead";
    const int scrolled = scroll->value();
    wheelDown(picker);
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_GT(scroll->value(), scrolled);

    // With the focus, the control takes the wheel.
    QApplication::setActiveWindow(&area);
    threshold->slider()->setFocus();
    ASSERT_TRUE(threshold->slider()->hasFocus());
    wheelDown(threshold->slider());
    EXPECT_NE(threshold->value(), 0.33f);
}

}  // namespace
}  // namespace veltrin::ui
