/*
 * Exercises the labelled on/off switch: which part takes clicks, when it signals, how the knob
 * slides and where it sits in the row. Time comes from a manual clock, so a test can stop a slide
 * halfway and read exact offsets. A user's click and a programmatic change share the slide but
 * differ in signalling.
 */
#include "ui/EffectToggle.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>

#include "UiTestSupport.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

using test::grabbed;
using test::sameColour;

struct EffectToggleTest : testing::Test {
    // Declared ahead of the toggle, which receives it on construction; members are initialised in
    // declaration order.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    EffectToggle toggle{QStringLiteral("Bật tách nền"), nullptr, clock};

    void SetUp() override {
        toggle.resize(240, 30);
        toggle.show();
        // One second is well beyond the 0.15 s slide, so tests start with the knob at rest.
        clock->advance(1);  // past any start-up slide
    }
};

TEST_F(EffectToggleTest, OnlyTheSwitchTakesClicks) {
    QSignalSpy toggled(&toggle, &EffectToggle::toggled);
    QTest::mouseClick(toggle.label(), Qt::LeftButton);
    // The middle of the space between label and switch, at half the row's height of 30.
    const QPoint gap((toggle.label()->geometry().right() + toggle.switchButton()->geometry().left()) / 2, 15);
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, gap);
    EXPECT_FALSE(toggle.isOn());
    EXPECT_EQ(toggled.count(), 0);

    QTest::mouseClick(toggle.switchButton(), Qt::LeftButton);  // the knob, at the centre
    EXPECT_TRUE(toggle.isOn());
    QTest::mouseClick(toggle.switchButton(), Qt::LeftButton, {}, QPoint(38, 11));  // the track's far end
    EXPECT_FALSE(toggle.isOn());
    ASSERT_EQ(toggled.count(), 2);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    EXPECT_FALSE(toggled.at(1).at(0).toBool());
}

TEST_F(EffectToggleTest, KnobSlidesTwentyPixelsOverFifteenHundredthsOfASecond) {
    ToggleSwitch& knob = *toggle.switchButton();
    QTest::mouseClick(&knob, Qt::LeftButton);
    // The click has started the slide but no time has passed, so the knob is still at the off end.
    // Offsets count from the switch's centre, from -10 to 10.
    EXPECT_DOUBLE_EQ(knob.knobOffset(), -10);
    EXPECT_TRUE(knob.isAnimating());
    clock->advance(0.075);
    const double halfway = knob.knobOffset();
    EXPECT_GT(halfway, 0) << "ease-out: past the middle at half the time";
    EXPECT_LT(halfway, 10);
    const QColor fading = knob.trackColor();
    // The track colour changes along with the knob, so midway it equals neither end colour.
    EXPECT_FALSE(sameColour(fading, Theme::stroke()));
    EXPECT_FALSE(sameColour(fading, Theme::accent()));
    clock->advance(0.075);
    EXPECT_DOUBLE_EQ(knob.knobOffset(), 10);
    EXPECT_FALSE(knob.isAnimating());

    // The painted switch: knob at the trailing end, accent track showing at the leading end.
    const QImage image = grabbed(knob);
    // The switch is 42 wide with its centre at 21, so the knob at offset 10 is centred on x = 31.
    EXPECT_TRUE(sameColour(image.pixelColor(21 + 10, 11), Qt::white));
    EXPECT_TRUE(sameColour(image.pixelColor(8, 11), Theme::accent()));
}

TEST_F(EffectToggleTest, ChangeFromElsewhereAnimatesTheSameWay) {
    ToggleSwitch& knob = *toggle.switchButton();
    QSignalSpy toggled(&toggle, &EffectToggle::toggled);
    toggle.setOn(true);  // a menu command or a hotkey
    // A programmatic change stays silent; signalling it would make it look like a user's click.
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_DOUBLE_EQ(knob.knobOffset(), -10);
    clock->advance(0.075);
    const double halfway = knob.knobOffset();
    // Turned back mid-slide: it returns from where it is, not from the far end.
    toggle.setOn(false);
    // The return starts at the current offset, without a jump, and takes the full 0.15 s again.
    EXPECT_DOUBLE_EQ(knob.knobOffset(), halfway);
    clock->advance(0.15);
    EXPECT_DOUBLE_EQ(knob.knobOffset(), -10);
    const QImage image = grabbed(knob);
    EXPECT_TRUE(sameColour(image.pixelColor(21 - 10, 11), Qt::white));
    EXPECT_TRUE(sameColour(image.pixelColor(35, 11), Theme::stroke()));
}

TEST_F(EffectToggleTest, HiddenLabelLeavesTheSwitchAtTheTrailingEdge) {
    toggle.setLabelVisible(false);
    // Applies the new layout at once instead of waiting for the event loop, so the geometry below
    // is current.
    toggle.layout()->activate();
    const QRect bounds = toggle.switchButton()->geometry();
    EXPECT_EQ(bounds.size(), QSize(42, 22));
    // QRect's right edge is left + width - 1, so 239 is flush in a row 240 wide.
    EXPECT_EQ(bounds.right(), toggle.width() - 1);
    EXPECT_FALSE(toggle.label()->isVisible());
}

}  // namespace
}  // namespace veltrin::ui
