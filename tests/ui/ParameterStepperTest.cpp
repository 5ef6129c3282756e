/*
 * Checks the whole-number stepper through its menu, typed text, its buttons and the keyboard.
 * Every user route clamps its result to the range, while setValue stores and shows a value as
 * given, even outside it, without emitting valueEdited. Values are 64-bit, so the tests also cover
 * bounds and entries at the edge of that type.
 */
#include "ui/ParameterStepper.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace veltrin::ui {
namespace {

// The middle of 1 and 4 is 2.5, truncated to 2, so a stepper at 2 counts as unchanged and its
// reset row is disabled.
TEST(ParameterStepper, ReferenceIsTheTruncatedMiddle) {
    ParameterStepper stepper(QStringLiteral("Số luồng"), 2, 1, 4);
    EXPECT_EQ(stepper.reference(), 2);
    auto menu = stepper.makeResetMenu();
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Đặt lại về 2"));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_EQ(menu->actions()[3]->text(), QStringLiteral("Nhỏ nhất (1)"));
    EXPECT_EQ(menu->actions()[4]->text(), QStringLiteral("Lớn nhất (4)"));
    EXPECT_EQ(ParameterStepper(QStringLiteral("x"), 0, -5, 2).reference(), -1);  // −1.5 truncated
    // The width of this range does not fit in 64 bits, so the middle cannot be found by a plain
    // upper minus lower. The sum of the bounds is −1, and half of it truncates to 0.
    EXPECT_EQ(ParameterStepper(QStringLiteral("x"), 0, INT64_MIN, INT64_MAX).reference(), 0);
    EXPECT_EQ(ParameterStepper(QStringLiteral("x"), 0, 1, 4, 3).reference(), 3);
}

TEST(ParameterStepper, TypedEntryTable) {
    struct Row {
        const char* typed;
        int64_t expected;
    };
    // Surrounding spaces are accepted here, and numbers out of range are clamped. A fraction,
    // plain text and a number too long for 64 bits are all rejected: the last one keeps 2 and is
    // not clamped to 4.
    const Row rows[] = {{" 3 ", 3}, {"-7", 1}, {"99", 4}, {"", 2}, {"2.5", 2}, {"abc", 2}, {"99999999999999999999", 2}};
    for (const Row& row : rows) {
        ParameterStepper stepper(QStringLiteral("Số luồng"), 2, 1, 4);
        stepper.show();
        QTest::mouseDClick(stepper.readout(), Qt::LeftButton);
        ASSERT_TRUE(stepper.isEditing());
        EXPECT_EQ(stepper.editField()->text(), QStringLiteral("2"));
        stepper.editField()->setText(QString::fromUtf8(row.typed));
        QTest::keyClick(stepper.editField(), Qt::Key_Return);
        EXPECT_FALSE(stepper.isEditing()) << row.typed;
        EXPECT_EQ(stepper.value(), row.expected) << '"' << row.typed << '"';
    }
}

TEST(ParameterStepper, StepsStayInRangeAndEscapeKeepsTheValue) {
    ParameterStepper stepper(QStringLiteral("Số luồng"), 3, 1, 4);
    stepper.show();
    QSignalSpy edited(&stepper, &ParameterStepper::valueEdited);
    QTest::mouseClick(stepper.incrementButton(), Qt::LeftButton);
    EXPECT_EQ(stepper.value(), 4);
    EXPECT_FALSE(stepper.incrementButton()->isEnabled());
    EXPECT_FALSE(stepper.changedDot()->isHidden());
    stepper.setValue(9);  // stored out of range: shown, not written back
    EXPECT_EQ(stepper.readout()->text(), QStringLiteral("9"));
    // One step down from 9 would be 8, still too high, so it is clamped to 4. The two edits
    // counted are the two clicks; setValue added none.
    QTest::mouseClick(stepper.decrementButton(), Qt::LeftButton);
    EXPECT_EQ(stepper.value(), 4) << "steps back into the range";
    ASSERT_EQ(edited.count(), 2);

    stepper.makeResetMenu()->actions()[1]->trigger();
    stepper.editField()->setText(QStringLiteral("1"));
    QTest::keyClick(stepper.editField(), Qt::Key_Escape);
    EXPECT_FALSE(stepper.isEditing());
    EXPECT_EQ(stepper.value(), 4);
    EXPECT_EQ(edited.count(), 2);
}

TEST(ParameterStepper, KeysOnTheStepperStepByOneAndByATenth) {
    struct Row {
        int64_t value, lower, upper;
        Qt::Key key;
        int64_t expected;
    };
    // A page is a tenth of the range but at least 1: over 0 to 100 it is 10, so 5 goes to 15, or
    // to −5 and then 0. Over 1 to 4 a tenth is below 1, so 2 goes to 3.
    const Row rows[] = {{5, 0, 100, Qt::Key_Up, 6},      {5, 0, 100, Qt::Key_Left, 4},
                        {5, 0, 100, Qt::Key_PageUp, 15}, {5, 0, 100, Qt::Key_PageDown, 0},
                        {2, 1, 4, Qt::Key_PageUp, 3},    {1, 1, 4, Qt::Key_Down, 1}};
    for (const Row& row : rows) {
        ParameterStepper stepper(QStringLiteral("Số luồng"), row.value, row.lower, row.upper);
        // Even the keys that step down are sent to the increment button, so they must work
        // whichever part of the stepper receives them.
        QTest::keyClick(stepper.incrementButton(), row.key);
        EXPECT_EQ(stepper.value(), row.expected) << row.value << " key " << row.key;
    }
}

}  // namespace
}  // namespace veltrin::ui
