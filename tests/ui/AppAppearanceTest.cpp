// What the window sets for the whole application: dark dialogs, and a wheel that passes over
// a control the keyboard has not visibly focused scrolls the panel around it instead of
// changing the setting.
#include "ui/AppAppearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFocusFrame>
#include <QPushButton>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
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

// The wheel changes a setting only on a control the keyboard visibly focused; a drag or a
// typed value leaves the slider focused but the wheel to the panel, which scrolls.
TEST(AppAppearance, WheelChangesOnlyAControlTheKeyboardFocused) {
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
    QApplication::setActiveWindow(&area);
    QCoreApplication::processEvents();
    // Shown, the window focuses its first control; the pointer passes over it unfocused.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "a passing wheel must not focus a picker";

    QScrollBar* scroll = area.verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    int scrolled = scroll->value();
    const auto expectPanelScrolls = [&](QWidget* over, const char* after) {
        const float value = threshold->value();
        const int index = picker->currentIndex();
        wheelDown(over);
        EXPECT_EQ(threshold->value(), value) << after;
        EXPECT_EQ(picker->currentIndex(), index) << after;
        EXPECT_GT(scroll->value(), scrolled) << "the panel scrolls " << after;
        scrolled = scroll->value();
    };
    expectPanelScrolls(threshold->slider(), "over an unfocused slider");
    expectPanelScrolls(picker, "over an unfocused picker");

    // Focused from the keyboard, the slider shows the ring and takes the wheel: a notch is
    // one step of the readout.
    threshold->slider()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(hasVisibleFocus(threshold->slider()));
    scrolled = scroll->value();  // scrolled back to show the focused slider
    wheelDown(threshold->slider());
    EXPECT_FLOAT_EQ(threshold->value(), 0.32f);
    EXPECT_EQ(threshold->readout()->text(), QStringLiteral("0.32"));
    EXPECT_EQ(scroll->value(), scrolled);

    // A drag moves the value and ends with the wheel free, though the slider keeps the focus.
    QSlider* slider = threshold->slider();
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = option.sliderValue = slider->value();
    const QPoint from =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(slider, QPoint(slider->width() * 3 / 4, from.y()));
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(slider->width() * 3 / 4, from.y()));
    const float dragged = threshold->value();
    EXPECT_NE(dragged, 0.32f) << "the drag set a value";
    EXPECT_TRUE(slider->hasFocus());
    EXPECT_FALSE(hasVisibleFocus(slider));
    expectPanelScrolls(slider, "after a drag");

    // A typed value, begun with the pointer, gives the focus back without the ring.
    QTest::mouseDClick(threshold->readout(), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_TRUE(threshold->isEditing());
    threshold->editField()->setText(QStringLiteral("0.6"));
    QTest::keyClick(threshold->editField(), Qt::Key_Return);
    EXPECT_FLOAT_EQ(threshold->value(), 0.6f);
    EXPECT_FALSE(hasVisibleFocus(QApplication::focusWidget()));
    expectPanelScrolls(slider, "after a typed value");
    expectPanelScrolls(picker, "over the picker after a typed value");

    // Begun from the keyboard, the typed entry hands the ring back, and the wheel with it.
    picker->setFocus(Qt::TabFocusReason);
    slider->setFocus(Qt::BacktabFocusReason);
    threshold->beginEditing();
    QCoreApplication::processEvents();
    threshold->editField()->setText(QStringLiteral("0.7"));
    QTest::keyClick(threshold->editField(), Qt::Key_Return);
    EXPECT_TRUE(hasVisibleFocus(slider));
    wheelDown(slider);
    EXPECT_FLOAT_EQ(threshold->value(), 0.69f);
}

// The ring stays on screen with its control: brought into view when the keyboard focuses it,
// and restyled (as a card's badge is at each statistics update).
TEST(AppAppearance, TheRingFollowsItsControlIntoViewAndThroughRestyling) {
    applyAppAppearance(*qApp);
    QScrollArea area;
    auto* column = new QWidget;
    auto* rows = new QVBoxLayout(column);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 30; ++i) rows->addWidget(buttons.emplace_back(new QPushButton(QString::number(i))));
    area.setWidget(column);
    area.setWidgetResizable(true);
    area.resize(200, 150);
    area.show();
    QApplication::setActiveWindow(&area);
    QCoreApplication::processEvents();
    const auto ringShown = [&] {
        const auto rings = area.findChildren<QFocusFrame*>();
        return rings.size() == 1 && rings.front()->widget() == QApplication::focusWidget() && rings.front()->isVisible();
    };
    EXPECT_EQ(area.focusPolicy(), Qt::NoFocus) << "Tab goes straight to the controls";

    buttons.back()->setFocus(Qt::TabFocusReason);
    EXPECT_GT(area.verticalScrollBar()->value(), 0) << "the keyboard's control is brought into view";
    EXPECT_TRUE(ringShown()) << "scrolled into view";
    buttons.back()->setStyleSheet(QStringLiteral("QPushButton{color:red;}"));
    EXPECT_TRUE(ringShown()) << "restyled";
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    EXPECT_FALSE(hasVisibleFocus(QApplication::focusWidget())) << "the pointer takes the ring away";
}

}  // namespace
}  // namespace veltrin::ui
