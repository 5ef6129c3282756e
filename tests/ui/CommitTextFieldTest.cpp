/*
 * Checks when a text field turns a typed draft into a stored setting. The draft and the committed
 * text are separate values: Return or loss of focus commits the trimmed draft if it differs, and
 * Escape or a blank draft brings the setting back. Since leaving the field is one of the triggers,
 * the tests need an active window and a second widget to take the focus.
 */
#include "ui/CommitTextField.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace veltrin::ui {
namespace {

struct CommitTextFieldTest : testing::Test {
    QWidget window;
    // Created without a parent. Adding it to the window's layout in SetUp makes the window its
    // owner, and the same goes for the second field.
    CommitTextField* field = new CommitTextField(QStringLiteral("Tên kênh"), QStringLiteral("Sân khấu"));
    QLineEdit* elsewhere = new QLineEdit;
    std::unique_ptr<QSignalSpy> committed;

    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(elsewhere);
        window.show();
        window.activateWindow();
        // Focus changes only take effect in an active window, so the setup stops here if it does
        // not become active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        committed = std::make_unique<QSignalSpy>(field, &CommitTextField::committed);
        field->setFocus();
    }
};

TEST_F(CommitTextFieldTest, BlankDraftRestoresTheSettingAndWritesNothing) {
    field->setText(QStringLiteral("   \t"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("Sân khấu"));
    EXPECT_EQ(committed->count(), 0);
}

TEST_F(CommitTextFieldTest, ReturnStoresTheTrimmedTextAndTheDraftKeepsWhatWasTyped) {
    field->setText(QStringLiteral("  Khách mời \n"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(committed->count(), 1);
    EXPECT_EQ(committed->at(0).at(0).toString(), QStringLiteral("Khách mời"));
    EXPECT_EQ(field->committedText(), QStringLiteral("Khách mời"));
    // Only the stored value is trimmed; the draft keeps its spaces, so comparing the two directly
    // would wrongly look like a change.
    EXPECT_EQ(field->text(), QStringLiteral("  Khách mời \n"));
    QTest::keyClick(field, Qt::Key_Return);  // unchanged: no second write
    EXPECT_EQ(committed->count(), 1);
}

TEST_F(CommitTextFieldTest, LeavingTheFieldCommitsAndEscapeDiscards) {
    field->setText(QStringLiteral("Khách"));
    elsewhere->setFocus();
    ASSERT_EQ(committed->count(), 1);
    EXPECT_EQ(field->committedText(), QStringLiteral("Khách"));

    field->setFocus();
    field->setText(QStringLiteral("Nháp"));
    // Escape also gives up the focus, which would normally commit. The unchanged count shows that
    // the discarded draft is not written on the way out.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(field->text(), QStringLiteral("Khách"));
    EXPECT_FALSE(field->hasFocus());
    EXPECT_EQ(committed->count(), 1);
}

TEST_F(CommitTextFieldTest, OutsideChangeReplacesTheDraftOnlyWhenNotEditing) {
    field->setText(QStringLiteral("đang gõ"));
    // The field has the focus, so the new setting is taken without touching the draft on screen.
    field->setCommittedText(QStringLiteral("Từ menu"));
    EXPECT_EQ(field->text(), QStringLiteral("đang gõ"));
    elsewhere->setFocus();  // commits the draft, which differs from the new setting
    EXPECT_EQ(field->committedText(), QStringLiteral("đang gõ"));
    field->setCommittedText(QStringLiteral("Từ phím tắt"));
    EXPECT_EQ(field->text(), QStringLiteral("Từ phím tắt"));
}

}  // namespace
}  // namespace veltrin::ui
