#include "ui/ParameterSlider.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

namespace veltrin::ui {
namespace {

QStringList menuTexts(QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions()) texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return texts;
}

TEST(ParameterSlider, ReferenceIsTheMiddleWithoutADefaultAndDrivesTheMenu) {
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

    ParameterSlider withDefault(QStringLiteral("x"), 0.3f, 0.0f, 1.0f, 0.25f);
    EXPECT_EQ(withDefault.makeResetMenu()->actions()[0]->text(), QStringLiteral("Đặt lại về 0.25"));
}

TEST(ParameterSlider, TypedEntryCommitsClampedOrKeepsTheValue) {
    struct Row {
        const char* typed;
        float expected;
    };
    const Row rows[] = {{"0,75", 0.75f}, {"5", 1.0f},   {"-3", 0.0f}, {" 0.5", 0.4f},
                        {"abc", 0.4f},   {"", 0.4f},    {"inf", 1.0f}};
    for (const Row& row : rows) {
        ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.4f, 0.0f, 1.0f);
        slider.show();
        QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
        QTest::mouseDClick(slider.readout(), Qt::LeftButton);
        ASSERT_TRUE(slider.isEditing());
        EXPECT_EQ(slider.editField()->text(), QStringLiteral("0.400"));
        slider.editField()->setText(QString::fromUtf8(row.typed));
        QTest::keyClick(slider.editField(), Qt::Key_Return);
        EXPECT_FALSE(slider.isEditing()) << row.typed;
        EXPECT_FLOAT_EQ(slider.value(), row.expected) << '"' << row.typed << '"';
        EXPECT_EQ(edited.count(), row.expected == 0.4f ? 0 : 1) << row.typed;
    }
}

TEST(ParameterSlider, EscapeRestoresTheReadoutWithoutAWrite) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.4f, 0.0f, 1.0f);
    slider.show();
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    slider.makeResetMenu()->actions()[1]->trigger();  // "Gõ giá trị…"
    ASSERT_TRUE(slider.isEditing());
    slider.editField()->setText(QStringLiteral("0.9"));
    QTest::keyClick(slider.editField(), Qt::Key_Escape);
    EXPECT_FALSE(slider.isEditing());
    EXPECT_TRUE(slider.editField()->isHidden());
    EXPECT_FALSE(slider.readout()->isHidden());
    EXPECT_FLOAT_EQ(slider.value(), 0.4f);
    EXPECT_EQ(edited.count(), 0);
}

TEST(ParameterSlider, StoredValueOutOfRangeIsShownClampedAndNeverWrittenBack) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 5.0f, 0.0f, 1.0f);
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("1.00"));
    EXPECT_EQ(slider.slider()->value(), ParameterSlider::sliderSteps);
    slider.setValue(-2.0f);
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("0.00"));
    EXPECT_EQ(slider.slider()->value(), 0);
    EXPECT_FLOAT_EQ(slider.value(), -2.0f);
    EXPECT_EQ(edited.count(), 0);
}

TEST(ParameterSlider, DraggingWritesExactFloatsAndTheDotFollows) {
    ParameterSlider slider(QStringLiteral("Ngưỡng"), 0.5f, 0.0f, 1.0f);
    slider.show();
    QSignalSpy edited(&slider, &ParameterSlider::valueEdited);
    EXPECT_TRUE(slider.changedDot()->isHidden());
    const QString quietStyle = slider.readout()->styleSheet();

    slider.slider()->setValue(7500);  // as the user's drag moves it
    EXPECT_FLOAT_EQ(slider.value(), 0.75f);
    EXPECT_FALSE(slider.changedDot()->isHidden());
    EXPECT_EQ(slider.readout()->text(), QStringLiteral("0.75"));
    EXPECT_NE(slider.readout()->styleSheet(), quietStyle) << "the readout turns to the soft accent";

    slider.slider()->setValue(ParameterSlider::sliderSteps);
    EXPECT_EQ(edited.last().at(0).toFloat(), 1.0f) << "the bound itself, not a rounded neighbour";
    slider.slider()->setValue(5000);
    EXPECT_TRUE(slider.changedDot()->isHidden());
    EXPECT_EQ(slider.readout()->styleSheet(), quietStyle);
    EXPECT_EQ(edited.count(), 3);
}

}  // namespace
}  // namespace veltrin::ui
