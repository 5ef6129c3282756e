// The capture takes one key for its owner before any widget sees it, reading the native
// keysym and X modifier state where the platform gives them.

#include "ui/KeyCapture.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

namespace veltrin::ui {
namespace {

// The X modifier state bits (X.h's own names clash with Qt's and gtest's).
constexpr unsigned ShiftMask = 1, ControlMask = 4, Mod4Mask = 0x40;

/// A key press as the X11 platform delivers it: keysym and modifier state in the native fields.
void pressNative(QWidget& target, Qt::Key key, Qt::KeyboardModifiers modifiers, unsigned long keysym,
                 unsigned state, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, 0, quint32(keysym), state, text);
    QApplication::sendEvent(&target, &press);
}

TEST(KeyCapture, TakesTheFirstKeyBeforeTheFieldAndThenLetsKeysThrough) {
    QLineEdit field;
    std::vector<KeyCapture::Key> taken;
    {
        KeyCapture capture;
        capture.start([&](const KeyCapture::Key& key) { taken.push_back(key); });
        pressNative(field, Qt::Key_Control, Qt::ControlModifier, XK_Control_L, ControlMask);  // a modifier alone waits
        EXPECT_TRUE(capture.isActive());
        pressNative(field, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, XK_K, ControlMask | ShiftMask, "K");
        EXPECT_FALSE(capture.isActive());
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0], (KeyCapture::Key{XK_K, 0x1200}));
        EXPECT_TRUE(field.text().isEmpty());

        QTest::keyClicks(&field, "ab");  // the capture removed itself after one key
        EXPECT_EQ(field.text(), QStringLiteral("ab"));
        EXPECT_EQ(taken.size(), 1u);

        capture.start([&](const KeyCapture::Key& key) { taken.push_back(key); });
    }
    // Destroyed while armed: its filter is gone with it.
    QTest::keyClick(&field, Qt::Key_C);
    EXPECT_EQ(field.text(), QStringLiteral("abc"));
    EXPECT_EQ(taken.size(), 1u);
}

TEST(KeyCapture, WithoutNativeFieldsReadsQtKeysAndModifiers) {
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        KeyCapture::Key expected;
    } rows[] = {
        {Qt::Key_F5, Qt::NoModifier, {XK_F5, 0}},
        {Qt::Key_Escape, Qt::NoModifier, {XK_Escape, 0}},
        {Qt::Key_K, Qt::ShiftModifier, {XK_K, 0x200}},
        {Qt::Key_1, Qt::AltModifier | Qt::MetaModifier, {XK_1, 0x900}},
        {Qt::Key_VolumeUp, Qt::ControlModifier, {0, 0x1000}},
    };
    for (const auto& row : rows) {
        const QKeyEvent press(QEvent::KeyPress, row.key, row.modifiers);
        EXPECT_EQ(KeyCapture::keyOf(press), row.expected) << row.key;
    }
}

}  // namespace
}  // namespace veltrin::ui
