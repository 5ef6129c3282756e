/*
 * Drives a ParameterSlider along every route that changes its value: the reset menu, typed text,
 * the inner QSlider, the keyboard and setValue. The user's routes emit valueEdited, while setValue
 * shows a value silently. The float is kept apart from the slider position and the readout, so it
 * can be finer than both or lie outside the range. The tests address menu rows by index: 0 resets,
 * 1 opens the text field, 2 is the separator, 3 and 4 go to the lower and upper bound.
 */
#include "ui/ParameterSlider.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QApplication>

#include "ui/AppAppearance.h"

namespace veltrin::ui {
namespace {

// A separator has no text of its own, so it gets a dash here, which makes its position part of the
// comparison.
QStringList menuTexts(QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return texts;
}

TEST(ParameterSlider, ReferenceIsTheMiddleWithoutADefaultAndDrivesTheMenu) {
    // No fifth argument is given, so the reference is the middle of the range: (0 + 2) / 2 = 1.
    ParameterSlider slider(QStringLiteral("Độ mềm"), 1.0f, 0.0f, 2.0f);
    EXPECT_FLOAT_EQ(slider.reference(), 1.0f);
    auto menu = slider.makeResetMenu();
    EXPECT_EQ(menuTexts(*menu), (QStringList{"Đặt lại về 1.00", "Gõ giá trị…", "—", "Nhỏ nhất (0.00)",
                                             "Lớn nhất (2.00)"}));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    slider.setValue(1.00005f);  // within 0.0001: not changed
    EXPECT_FALSE(slider.makeResetMenu()->actions()[0]->isEnabled());
    EXPECT_TRUE(slider.changedDot()->isHidden());
    slider.setValue(1.0002f);  // just past 0.0001: changed, though the readout still shows 1.00
    EXPECT_TRUE(slider.makeResetMenu()->actions()[0]->isEnabled());
    EXPECT_FALSE(slider.changedDot()->isHidden());
    slider.setValue(1.0f);

    // Three edits follow: to the maximum, back to the reference, to the minimum, hence 2, 1, 0.
    // The reset comes second because its row is enabled only once the value has left the
    // reference.
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    slider.makeResetMenu()->actions()[4]->trigger();
    EXPECT_FLOAT_EQ(slider.value(), 2.0f);
    EXPECT_TRUE(slider.makeResetMenu()->actions()[0]->isEnabled());
    slider.makeResetMenu()->actions()[0]->trigger();
    slider.makeResetMenu()->actions()[3]->trigger();
    ASSERT_EQ(edited.count(), 3);
    EXPECT_EQ(edited.at(0).at(0).toFloat(), 2.0f);
    EXPECT_EQ(edited.at(1).at(0).toFloat(), 1.0f);
    EXPECT_EQ(edited.at(2).at(0).toFloat(), 0.0f);

    // An explicit default of 0.25 takes the place of the middle, which would be 0.5.
    ParameterSlider withDefault(QStringLiteral("x"), 0.3f, 0.0f, 1.0f, 0.25f);
    EXPECT_EQ(withDefault.makeResetMenu()->actions()[0]->text(), QStringLiteral("Đặt lại về 0.25"));
}

TEST(ParameterSlider, TypedEntryCommitsClampedOrKeepsTheValue) {
    struct Row {
        const char* typed;
        float expected;
    };
    // A comma works as the decimal sign, and numbers out of range are clamped, infinity included
    // (to 1). Text that is no number keeps 0.4, and so does " 0.5": the leading space makes the
    // entry invalid instead of being trimmed.
    const Row rows[] = {{"0,75", 0.75f}, {"5", 1.0f},   {"-3", 0.0f}, {" 0.5", 0.4f},
                        {"abc", 0.4f},   {"", 0.4f},    {"inf", 1.0f}};
    for (const Row& row : rows) {
        ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.4f, 0.0f, 1.0f);
        slider.show();
        QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
        QTest::mouseDClick(slider.readout(), Qt::LeftButton);
        ASSERT_TRUE(slider.isEditing());
        // The field opens with three decimals, one more than the readout, so typing starts from a
        // closer figure.
        EXPECT_EQ(slider.editField()->text(), QStringLiteral("0.400"));
        slider.editField()->setText(QString::fromUtf8(row.typed));
        QTest::keyClick(slider.editField(), Qt::Key_Return);
        EXPECT_FALSE(slider.isEditing()) << row.typed;
        EXPECT_FLOAT_EQ(slider.value(), row.expected) << '"' << row.typed << '"';
        // 0.4f marks the rows that keep the value. Both sides come from the same literal, so the
        // exact comparison holds, and such an entry must not emit an edit.
        EXPECT_EQ(edited.count(), row.expected == 0.4f ? 0 : 1) << row.typed;
    }
}

TEST(ParameterSlider, EscapeRestoresTheReadoutWithoutAWrite) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.4f, 0.0f, 1.0f);
    slider.show();
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    // Row 1 opens the same field as a double click on the readout does.
    slider.makeResetMenu()->actions()[1]->trigger();  // "Gõ giá trị…"
    ASSERT_TRUE(slider.isEditing());
    slider.editField()->setText(QStringLiteral("0.9"));
    QTest::keyClick(slider.editField(), Qt::Key_Escape);
    EXPECT_FALSE(slider.isEditing());
    // Field and readout take turns in one place, so both are checked: leaving the field open or
    // the readout hidden would each be a fault.
    EXPECT_TRUE(slider.editField()->isHidden());
    EXPECT_FALSE(slider.readout()->isHidden());
    EXPECT_FLOAT_EQ(slider.value(), 0.4f);
    EXPECT_EQ(edited.count(), 0);
}

// Moving the inner slider to the clamped position must not count as an edit. If it did, merely
// showing a stored 5.0 would replace it with 1.0.
TEST(ParameterSlider, StoredValueOutOfRangeIsShownClampedAndNeverWrittenBack) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 5.0f, 0.0f, 1.0f);
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("1.00"));
    EXPECT_EQ(slider.slider()->value(), ParameterSlider::sliderSteps);
    slider.setValue(-2.0f);
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("0.00"));
    EXPECT_EQ(slider.slider()->value(), 0);
    // value() still returns what was stored, although the readout and the slider both stand at the
    // lower bound.
    EXPECT_FLOAT_EQ(slider.value(), -2.0f);
    EXPECT_EQ(edited.count(), 0);
}

TEST(ParameterSlider, DraggingWritesExactFloatsAndTheDotFollows) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.5f, 0.0f, 1.0f);
    slider.show();
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    EXPECT_TRUE(slider.changedDot()->isHidden());
    // Taken while the value equals its reference, as the baseline for the two style comparisons
    // below.
    const QString quietStyle = slider.readout()->styleSheet();

    // A position maps linearly onto the range: 7500 of 10000 steps is 0 + 0.75 × (1 − 0) = 0.75.
    slider.slider()->setValue(7500);  // as the user's drag moves it
    EXPECT_FLOAT_EQ(slider.value(), 0.75f);
    EXPECT_FALSE(slider.changedDot()->isHidden());
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("0.75"));
    EXPECT_NE(slider.readout()->styleSheet(), quietStyle) << "the readout turns to the soft accent";

    slider.slider()->setValue(ParameterSlider::sliderSteps);
    EXPECT_EQ(edited.last().at(0).toFloat(), 1.0f) << "the bound itself, not a rounded neighbour";
    // Step 5000 is 0.5, the reference again, so the dot and the accent both go. Each of the three
    // moves has emitted exactly one edit.
    slider.slider()->setValue(5000);
    EXPECT_TRUE(slider.changedDot()->isHidden());
    EXPECT_EQ(slider.readout()->styleSheet(), quietStyle);
    EXPECT_EQ(edited.count(), 3);
}

// Every key press shows in the two-decimal readout: an arrow is one unit of it, from the
// value shown; a page is a tenth of the range, never less than that unit.
TEST(ParameterSlider, KeyboardStepsShowInTheReadout) {
    struct Row {
        float value, lower, upper;
        Qt::Key key;
        float expected;
        const char* readout;
    };
    // An arrow starts from the rounded readout: 0.49942 shows as 0.50, so Right gives 0.51 and not
    // 0.50942. A page starts from the exact value: 0.49942 + 0.1 = 0.59942. Over a range of 0.05 a
    // tenth would be 0.005, too small to see, so the page becomes 0.01 and 0.02 goes to 0.03. 0.99
    // plus a page of 0.095 is clamped to 1.
    const Row rows[] = {
        {0.49942f, 0.0f, 1.0f, Qt::Key_Right, 0.51f, "0.51"},
        {0.49942f, 0.0f, 1.0f, Qt::Key_Up, 0.51f, "0.51"},
        {0.49942f, 0.0f, 1.0f, Qt::Key_Left, 0.49f, "0.49"},
        {0.49942f, 0.0f, 1.0f, Qt::Key_PageUp, 0.59942f, "0.60"},
        {0.49942f, 0.0f, 1.0f, Qt::Key_PageDown, 0.39942f, "0.40"},
        {0.3f, 0.0f, 20.0f, Qt::Key_PageUp, 2.3f, "2.30"},
        {0.02f, 0.0f, 0.05f, Qt::Key_PageUp, 0.03f, "0.03"},
        {0.99f, 0.05f, 1.0f, Qt::Key_PageUp, 1.0f, "1.00"},
        {0.4f, 0.05f, 1.0f, Qt::Key_Home, 0.05f, "0.05"},
        {0.4f, 0.05f, 1.0f, Qt::Key_End, 1.0f, "1.00"},
        {7.0f, 0.0f, 1.0f, Qt::Key_Left, 0.99f, "0.99"},  // stored out of range: steps from the bound shown
    };
    for (const Row& row : rows) {
        ParameterSlider slider(QStringLiteral("Ngưỡng"), row.value, row.lower, row.upper);
        QTest::keyClick(slider.slider(), row.key);
        EXPECT_NEAR(slider.value(), row.expected, 1e-6) << row.value << " key " << row.key;
        EXPECT_EQ(slider.readout()->text(), QString::fromUtf8(row.readout)) << row.value << " key " << row.key;
    }
    // At a bound a further step writes nothing.
    ParameterSlider atLower(QStringLiteral("Ngưỡng"), 0.05f, 0.05f, 1.0f);
    QSignalSpy edited(&atLower, &ParameterSlider::valueEdited);
    QTest::keyClick(atLower.slider(), Qt::Key_Left);
    QTest::keyClick(atLower.slider(), Qt::Key_PageDown);
    EXPECT_EQ(edited.count(), 0);
}

// The rows of the value menu keep their places whether or not the value differs from its
// reference, so the same keys pick the same row; the Menu key and Shift+F10 open it.
TEST(ParameterSlider, MenuRowsHoldTheirPlacesAndOpenFromTheKeyboard) {
    applyAppAppearance(*qApp);
    struct Row {
        float value;
        std::pair<Qt::Key, Qt::KeyboardModifiers> opener;
    };
    const Row rows[] = {{0.5f, {Qt::Key_Menu, Qt::NoModifier}},  // at the reference: "Đặt lại" disabled
                        {0.8f, {Qt::Key_F10, Qt::ShiftModifier}}};
    std::vector<QStringList> walks;
    for (const Row& row : rows) {
        ParameterSlider slider(QStringLiteral("Ngưỡng"), row.value, 0.05f, 1.0f, 0.5f);
        slider.show();
        QApplication::setActiveWindow(&slider);
        QCoreApplication::processEvents();
        // Without this, setFocus on a widget that already has the focus would do nothing, and the
        // Tab reason that makes the ring visible would never reach it.
        slider.slider()->clearFocus();  // the window focused it when shown
        slider.slider()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(hasVisibleFocus(slider.slider()));
        QStringList walk;
        bool opened = false;
        // The menu runs its own loop: it is walked from inside it, then closed.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // With no popup the walk stays empty and opened stays false, so the test fails at the
            // check below instead of using a null menu.
            if (!menu) return;
            opened = true;
            walk << QString::number(menu->actions().size());
            // Four presses visit rows 0, 1, 3 and 4: index 2 is the separator. Row 0 is visited
            // even while it is disabled, which is what keeps the places equal in both walks.
            for (int i = 0; i < 4; ++i) {
                QTest::keyClick(menu, Qt::Key_Down);
                walk << QString::number(menu->actions().indexOf(menu->activeAction()));
            }
            QTest::keyClick(menu, Qt::Key_Escape);
        });
        // This returns only after the menu has closed, so the timer has to be queued before it;
        // queued afterwards it would never run inside the menu's loop.
        QTest::keyClick(slider.slider(), row.opener.first, row.opener.second);
        EXPECT_TRUE(opened) << "opened by key " << row.opener.first;
        // Opening the menu, walking it and leaving with Escape must not change the value.
        EXPECT_FLOAT_EQ(slider.value(), row.value);
        walks.push_back(walk);
        QApplication::setActiveWindow(&slider);  // the offscreen platform leaves that to us
        EXPECT_TRUE(hasVisibleFocus(slider.slider())) << "the ring comes back with the focus";
    }
    EXPECT_EQ(walks[0], (QStringList{"5", "0", "1", "3", "4"})) << "the separator is skipped, no row is";
    EXPECT_EQ(walks[0], walks[1]);

    // Return on the disabled row does nothing.
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.5f, 0.05f, 1.0f, 0.5f);
    slider.show();
    QApplication::setActiveWindow(&slider);
    QCoreApplication::processEvents();
    slider.slider()->setFocus(Qt::TabFocusReason);
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
        // Return on a disabled row may leave the menu open. Its loop would then never end and the
        // key click below would never return, so it is closed here.
        if (menu->isVisible()) QTest::keyClick(menu, Qt::Key_Escape);
    });
    QTest::keyClick(slider.slider(), Qt::Key_Menu);
    EXPECT_FLOAT_EQ(slider.value(), 0.5f);
}

}  // namespace
}  // namespace veltrin::ui
