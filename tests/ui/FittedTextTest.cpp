// Texts that keep their meaning when short of room: a label that wraps before it is cut, one
// that may give way entirely, and a button that shows its symbol alone or a second line.
#include "ui/FittedText.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPixmap>

namespace veltrin::ui {
namespace {

// A label of `text` in two lines at most, `width` wide.
struct Wrapped {
    // Line limit and text come first, because the height is taken from the size hint they produce.
    Wrapped(const QString& text, int width) {
        label.setMaximumLines(2);
        label.setWholeText(text);
        label.show();
        label.resize(width, label.sizeHint().height());
    }
    ElidedLabel label;
};

TEST(ElidedLabel, WrapsToASecondLineBeforeItCuts) {
    const QFontMetrics metrics{ElidedLabel().font()};
    const QString two = QStringLiteral("Kante einziehen");
    const QString three = QStringLiteral("Kante einziehen weniger Reste sichtbar");
    const QString word = QStringLiteral("Quellenwechsel:");
    // Wide enough for "einziehen" but not for "Kante einziehen", so the two words have to share
    // two lines.
    const int room = metrics.horizontalAdvance(QStringLiteral("einziehen")) + 4;
    // Expected results are whether the text is cut and how many lines are shown. The single word
    // gets two thirds of its own width, so it needs one and a half lines and must break inside,
    // having no space to break at.
    struct Case {
        const char* name;
        QString text;
        int width;
        bool cut;
        int lines;
    } cases[] = {
        {"fits on one line", two, metrics.horizontalAdvance(two) + 4, false, 1},
        {"two words, two lines", two, room, false, 2},
        {"a word longer than the line breaks inside it", word, metrics.horizontalAdvance(word) * 2 / 3, false, 2},
        {"more than two lines: the second is cut", three, room, true, 2},
    };
    // Widths derive from the font's own metrics, so the cases hold whichever font the machine
    // provides.
    for (const Case& c : cases) {
        Wrapped wrapped(c.text, c.width);
        const ElidedLabel& label = wrapped.label;
        EXPECT_EQ(label.isElided(), c.cut) << c.name;
        EXPECT_EQ(label.text().count('\n') + 1, c.lines) << c.name << ": " << label.text().toStdString();
        // The tooltip carries the whole text only when something is missing from the label.
        EXPECT_EQ(label.toolTip(), c.cut ? c.text : QString()) << c.name;
        if (c.cut) {
            EXPECT_TRUE(label.text().endsWith(QStringLiteral("…"))) << c.name;
        } else {
            // A line break may take the place of a space or fall inside a word, so both are
            // stripped before comparing; what remains must be complete.
            EXPECT_EQ(QString(label.text()).remove('\n').remove(' '), QString(c.text).remove(' ')) << c.name;
        }
        EXPECT_GE(label.sizeHint().height(), c.lines * metrics.height()) << c.name << ": asks room for every line";
    }
}

TEST(ElidedLabel, ThatMayVanishShowsNothingRatherThanAStump) {
    ElidedLabel label;
    label.setMayVanish(true);
    label.setWholeText(QStringLiteral("Alt+Super+B"));
    EXPECT_EQ(label.minimumSizeHint().width(), 0);
    label.show();
    // One pixel less than the ellipsis needs, so not even that fits. The label goes blank but
    // still counts as elided, and its tooltip holds the text.
    label.resize(QFontMetrics(label.font()).horizontalAdvance(QStringLiteral("…")) - 1, 20);
    EXPECT_TRUE(label.text().isEmpty());
    EXPECT_TRUE(label.isElided());
    EXPECT_EQ(label.toolTip(), QStringLiteral("Alt+Super+B"));
}

TEST(ElidedButton, ShowsItsSymbolAloneWithItsTextLeadingTheTooltip) {
    ElidedButton button(QStringLiteral("Speichern unter…"));
    QPixmap symbol(16, 16);
    symbol.fill(Qt::white);
    button.setIcon(QIcon(symbol));
    button.setOwnToolTip(QStringLiteral("Ctrl+Shift+S"));
    button.show();
    // The baseline: with the text in full view, the tooltip is just the button's own.
    EXPECT_FALSE(button.isElided());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Ctrl+Shift+S"));

    button.setSymbolOnly(true);
    EXPECT_TRUE(button.shownText().isEmpty());
    EXPECT_TRUE(button.isElided());
    // The hidden text comes first, then a blank line, then the button's own tooltip, so the symbol
    // can still be identified.
    EXPECT_EQ(button.toolTip(), QStringLiteral("Speichern unter…\n\nCtrl+Shift+S"));
    EXPECT_LT(button.sizeHint().width(), button.wholeSizeHint().width());
    EXPECT_EQ(button.minimumSizeHint(), button.sizeHint()) << "a symbol is never cut";
}

TEST(ElidedButton, OfTwoLinesMayShrinkOnlyAsFarAsItsLinesHoldTheText) {
    ElidedButton button(QStringLiteral("Plugin in Resolume installieren"));
    button.setMaximumLines(2);
    button.show();
    const int least = button.minimumSizeHint().width();
    // Guards the rest of the test: if the minimum were no narrower than the preferred width, the
    // resize below would not force a second line.
    ASSERT_LT(least, button.sizeHint().width());
    button.resize(least, button.height());
    EXPECT_FALSE(button.isElided()) << button.shownText().toStdString();
    // One line break means two lines, and the text is still whole at exactly the minimum width.
    EXPECT_EQ(button.shownText().count('\n'), 1);
    EXPECT_GT(button.minimumHeight(), button.wholeSizeHint().height()) << "taller for its second line";
    // Eight pixels under the minimum the text no longer fits, which shows that the minimum is not
    // overly generous.
    button.resize(least - 8, button.height());
    EXPECT_TRUE(button.isElided());
    // `text()` remains the whole text here, while `shownText()` is what the button displays.
    EXPECT_TRUE(button.toolTip().startsWith(button.text()));
}

}  // namespace
}  // namespace veltrin::ui
