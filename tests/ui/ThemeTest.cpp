/*
 * Compares the palette with fixed component values, then renders the panel background and the tile
 * frame into images and samples single pixels. The samples lie at the middle of an edge, just
 * inside it, in the centre and in a corner, which separates outline, fill and rounding. An image
 * is a snapshot, so each change of state needs a new grab before its pixels are read. Expected
 * colours come from the palette itself, so a changed palette value fails in the first test alone.
 */
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>

#include "UiTestSupport.h"

namespace veltrin::ui {
namespace {

using test::grabbed;
using test::over;
using test::sameColour;

TEST(Theme, PaletteHoldsItsTwelveColours) {
    struct Row {
        const QColor& colour;
        float red, green, blue, opacity;
    };
    const Row rows[] = {
        {Theme::background(), 0.04f, 0.04f, 0.05f, 1},   {Theme::panel(), 0.08f, 0.08f, 0.09f, 1},
        {Theme::panelHigh(), 0.12f, 0.12f, 0.13f, 1},     {Theme::stroke(), 0.22f, 0.22f, 0.24f, 1},
        {Theme::accent(), 1.0f, 0.48f, 0.0f, 1},          {Theme::accentSoft(), 1.0f, 0.65f, 0.18f, 1},
        {Theme::steel(), 0.62f, 0.64f, 0.67f, 1},         {Theme::good(), 0.3f, 0.85f, 0.45f, 1},
        {Theme::warn(), 1.0f, 0.72f, 0.15f, 1},           {Theme::bad(), 0.95f, 0.3f, 0.25f, 1},
        {Theme::textPrimary(), 1, 1, 1, 0.92f},           {Theme::textSecondary(), 1, 1, 1, 0.55f},
    };
    // A component rounded to 8 bits is off by at most half of 1/255, about 0.00196, which still
    // fits the tolerance of 0.002.
    for (const Row& row : rows) {
        EXPECT_NEAR(row.colour.redF(), row.red, 0.002);
        EXPECT_NEAR(row.colour.greenF(), row.green, 0.002);
        EXPECT_NEAR(row.colour.blueF(), row.blue, 0.002);
        EXPECT_NEAR(row.colour.alphaF(), row.opacity, 0.002);
    }
    // Built once and shared, not per view.
    EXPECT_EQ(&Theme::accent(), &Theme::accent());
}

TEST(PanelBackground, FillAndOneLineOutlineFollowHighlight) {
    PanelBackground panel;
    panel.resize(120, 60);
    // In a 120 by 60 panel, x = 60 is far from the rounded corners, so row 0 shows the plain
    // outline and row 1 the fill.
    QImage image = grabbed(panel);
    EXPECT_TRUE(sameColour(image.pixelColor(60, 30), Theme::panel()));
    EXPECT_TRUE(sameColour(image.pixelColor(60, 0), Theme::stroke()));
    EXPECT_TRUE(sameColour(image.pixelColor(60, 1), Theme::panel())) << "the outline is one pixel wide";
    EXPECT_TRUE(sameColour(image.pixelColor(0, 30), Theme::stroke()));

    panel.setHighlighted(true);
    image = grabbed(panel);
    EXPECT_TRUE(sameColour(image.pixelColor(60, 30), Theme::panelHigh()));
    // The highlighted outline is translucent, so the fill shows through: red is 0.55 * 1.0 + 0.45
    // * 0.12 = 0.604, not the accent's full 1.0.
    EXPECT_TRUE(sameColour(image.pixelColor(60, 0), over(Theme::accent(), 0.55, Theme::panelHigh())));
    EXPECT_TRUE(sameColour(image.pixelColor(60, 1), Theme::panelHigh()));
    // The corner lies outside the rounded outline.
    EXPECT_FALSE(sameColour(image.pixelColor(0, 0), Theme::panelHigh()));
}

TEST(TileFrame, SelectionBorderLiesInsideTheCardAboveItsContents) {
    TileFrame frame;
    auto* layout = new QHBoxLayout(&frame);
    auto* content = new QWidget;
    // An opaque blue child makes it visible whether the border or the contents are on top.
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, Qt::blue);
    content->setPalette(palette);
    layout->addWidget(content);
    frame.resize(200, 120);
    QImage image = grabbed(frame);
    // Kept from before the selection, to prove later that the border takes no room from the
    // layout.
    const QRect contentBefore = content->geometry();
    EXPECT_TRUE(sameColour(image.pixelColor(100, 1), Theme::panel())) << "no visible border when not selected";
    EXPECT_TRUE(sameColour(image.pixelColor(100, 60), Qt::blue));
    EXPECT_FALSE(sameColour(image.pixelColor(0, 0), Theme::panel())) << "the corner is clipped";

    frame.setSelected(true);
    // Switched at once: the very next paint shows it, there is no fade to wait for.
    image = grabbed(frame);
    // Rows 0 to 2 are border and row 3 no longer is, which fixes the width at exactly three
    // pixels.
    for (int y : {0, 1, 2}) EXPECT_TRUE(sameColour(image.pixelColor(100, y), Theme::accent())) << y;
    EXPECT_TRUE(sameColour(image.pixelColor(0, 60), Theme::accent()));
    EXPECT_FALSE(sameColour(image.pixelColor(100, 3), Theme::accent())) << "3 pixels wide";
    EXPECT_EQ(frame.size(), QSize(200, 120));
    EXPECT_EQ(content->geometry(), contentBefore) << "selecting neither grows nor shifts the card";

    // A child added later still stays below the border.
    auto* late = new QLabel(&frame);
    late->setAutoFillBackground(true);
    late->setPalette(palette);
    // Covers the whole frame, border included. Qt stacks a new child above its older siblings, so
    // the border has to be kept on top of children that arrive after it.
    late->setGeometry(frame.rect());
    late->show();
    image = grabbed(frame);
    EXPECT_TRUE(sameColour(image.pixelColor(100, 1), Theme::accent()));

    frame.setSelected(false);
    // The late label now covers this pixel, so the check asks only that the accent is gone, not
    // that the panel colour is back.
    EXPECT_FALSE(sameColour(grabbed(frame).pixelColor(100, 1), Theme::accent()));
}

}  // namespace
}  // namespace veltrin::ui
