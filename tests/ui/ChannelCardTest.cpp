// A channel card on the offscreen platform with a settings value, a statistics model and
// recording actions: selection alongside the controls, the badges, the LED zone, the layers
// that explain a missing picture, and user texts as plain text.
#include "ui/ChannelCard.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include "i18n/Localization.h"
#include "ui/EffectToggle.h"
#include "ui/PreviewSurface.h"
#include "UiTestSupport.h"

namespace veltrin::ui {
namespace {

// Texts are looked up by their Vietnamese wording as the key, so these expectations follow the
// language in force.
QString lookedUp(const char* key) { return QString::fromStdString(Localization::shared().string(key)); }

// Plays the part of the window: the card reads and writes its settings through callbacks into this
// fixture, and its requests are only counted or recorded. The callbacks hold the fixture's
// address, so a card must be gone before the fixture is; the tests keep theirs as locals.
class ChannelCardTest : public ::testing::Test {
protected:
    std::unique_ptr<ChannelCard> make(bool selected = false) {
        ChannelCard::Inputs inputs;
        // Returns the current value at each call, so a test can alter the settings after the card
        // is made.
        inputs.settings = [this] { return settings; };
        inputs.setSettings = [this](const ChannelSettings& s) { settings = s; };
        inputs.statsModel = stats;
        inputs.selected = selected;
        inputs.onSelect = [this] { ++selects; };
        inputs.onRemove = [this] { ++removes; };
        inputs.retry = [this] { ++retries; };
        inputs.setPreviewOriginal = [this](bool on) { originals.push_back(on); };
        auto card = std::make_unique<ChannelCard>(std::move(inputs));
        card->resize(420, 300);
        // isVisible() is true only inside a shown parent, so the visibility checks depend on this.
        card->show();
        return card;
    }
    ChannelStats connected(double fps) {
        ChannelStats s;
        s.connected = true;
        s.fps = fps;
        return s;
    }

    ChannelSettings settings = ChannelSettings::makeDefault(0);
    std::shared_ptr<ChannelFigures> stats = std::make_shared<ChannelFigures>();
    int selects = 0, removes = 0, retries = 0;
    std::vector<bool> originals;
};

// Counts selections next to the control's own action, to show that a press does both and that
// neither swallows the other.
TEST_F(ChannelCardTest, APressAnywhereSelectsAndTheControlStillActs) {
    auto card = make();
    QTest::mouseClick(card->removeButton(), Qt::LeftButton);
    EXPECT_EQ(selects, 1);
    EXPECT_EQ(removes, 1) << "removal happens from the card without a question; the window asks";
    QTest::mouseClick(card->originalButton(), Qt::LeftButton);
    // The count rises again because the fixture merely counts the request: the card does not mark
    // itself selected and waits for setSelection.
    EXPECT_EQ(selects, 2);
    EXPECT_EQ(originals, std::vector<bool>{true});

    card->setSelection(true);
    QTest::mouseClick(card->originalButton(), Qt::LeftButton);
    EXPECT_EQ(selects, 2) << "a selected card does not select again";
    auto* preview = card->findChild<PreviewSurface*>();
    ASSERT_TRUE(preview);
    QTest::mouseClick(preview, Qt::LeftButton);
    EXPECT_EQ(selects, 2) << "nor through its preview's own signal";
}

TEST_F(ChannelCardTest, ShowsTheBadgesOfKeyingAndOfTheUnkeyedPreview) {
    // Set before the card is made, so that the badge is right from the first showing.
    settings.matteEnabled = false;
    auto card = make(true);
    EXPECT_TRUE(card->keyingOffBadge()->isVisible());
    EXPECT_EQ(card->keyingOffBadge()->text(), lookedUp("GỐC"));
    EXPECT_EQ(card->originalButton()->text(), QStringLiteral("ALPHA"));
    card->originalButton()->click();
    EXPECT_EQ(card->originalButton()->text(), lookedUp("GỐC"));

    // The switch writes through setSettings. The badge then follows without the test calling
    // refresh().
    QTest::mouseClick(card->keyingSwitch()->switchButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(settings.matteEnabled);
    EXPECT_FALSE(card->keyingOffBadge()->isVisible());
}

TEST_F(ChannelCardTest, OutlinesTheLedZoneOnlyOnTheSelectedCard) {
    settings.ledZoneEnabled = true;
    auto card = make(false);
    EXPECT_FALSE(card->ledZoneOutline()->isVisible());
    card->setSelection(true);
    EXPECT_TRUE(card->ledZoneOutline()->isVisible());
    settings.ledZoneEnabled = false;
    // The settings were changed directly, with no signal to the card, so it has to be told to read
    // them again.
    card->refresh();
    EXPECT_FALSE(card->ledZoneOutline()->isVisible());

    // Left and right both at 0.5 leave no width between them. On a 200×100 picture the zone starts
    // at 100, 25, and its zero width and height are each raised to 1.
    settings.ledZoneLeft = settings.ledZoneRight = 0.5;
    settings.ledZoneTop = 0.25;
    settings.ledZoneBottom = 0.25;
    EXPECT_EQ(ChannelCard::ledZoneRect(settings, {200, 100}), QRectF(100, 25, 1, 1)) << "an empty zone is still drawn";
}

// Adds one problem after another to the same statistics to show which layer wins: an info text
// gives way to an error, the error to a held port, and the held port to a missing camera
// permission.
TEST_F(ChannelCardTest, ExplainsAMissingPictureWithOneLayerAtATime) {
    settings.name = "<img src=x>Cam";
    auto card = make();
    EXPECT_EQ(card->nameLabel()->text(), QStringLiteral("<img src=x>Cam"));
    EXPECT_EQ(card->nameLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(card->statusLine()->isVisible()) << "no statistics yet";
    EXPECT_EQ(card->dotColour(), Theme::bad());

    ChannelStats s = connected(59);
    s.infoText = "<b>info</b>";
    stats->setStats(s);
    EXPECT_TRUE(card->messageBar()->isVisible());
    EXPECT_EQ(card->messageBar()->text(), QStringLiteral("<b>info</b>"));
    EXPECT_EQ(card->messageBar()->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->dotColour(), Theme::good());
    // The statistics carry no format rate, so 59 keeps its decimal.
    EXPECT_EQ(card->statusLine()->text(), QStringLiteral("out 59.0 fps · 0 ms"));

    s.connected = false;
    s.lastErrorText = "mở không được";
    stats->setStats(s);
    EXPECT_EQ(card->messageBar()->text(), QStringLiteral("mở không được")) << "the amber band gives way to the error";
    EXPECT_FALSE(card->problemPanel()->isVisible());

    s.portHeld = true;
    stats->setStats(s);
    EXPECT_FALSE(card->messageBar()->isVisible());
    EXPECT_TRUE(card->problemPanel()->isVisible());
    EXPECT_EQ(card->problemTitle()->text(), QStringLiteral("Veltrin ERROR"));
    card->problemButton()->click();
    EXPECT_EQ(retries, 1);

    for (const uint8_t permission : {uint8_t(1), uint8_t(2)}) {
        // The port is still marked as held here, so the camera notice has to take precedence over
        // it, and retrying is not offered.
        s.cameraPermission = permission;
        stats->setStats(s);
        EXPECT_EQ(card->problemTitle()->text(), lookedUp("Chưa có quyền camera"));
        EXPECT_FALSE(card->problemButton()->isVisible());
    }
}

TEST_F(ChannelCardTest, ProblemPanelsSetTheirTextsAndTheBandKeepsToTwoLines) {
    // Style sheet fonts and colours reach a widget only when it is polished. Without forcing that,
    // a label could still report its defaults.
    const auto style = [](QLabel* label) {
        label->ensurePolished();
        return std::make_tuple(label->font().pointSizeF(), label->font().weight(),
                               label->palette().color(QPalette::WindowText).rgba());
    };
    settings.source = SourceDescriptor{SourceKind::avfoundation, "/dev/video0", "Cam A"};
    auto card = make();
    ChannelStats s;
    s.connected = false;
    s.portHeld = true;
    stats->setStats(s);
    EXPECT_EQ(card->problemSource()->text(), QStringLiteral("Cam A"));
    EXPECT_EQ(style(card->problemSource()), std::make_tuple(11.0, QFont::DemiBold, Theme::textSecondary().rgba()));
    EXPECT_EQ(style(card->problemText()), std::make_tuple(11.0, QFont::Normal, Theme::textSecondary().rgba()));
    EXPECT_FALSE(card->problemSymbol()->isVisible()) << "the camera symbol belongs to the camera notice";

    s.portHeld = false;
    s.cameraPermission = 2;
    stats->setStats(s);
    ASSERT_TRUE(card->problemSymbol()->isVisible());
    const QImage symbol = test::grabbed(*card->problemSymbol());
    EXPECT_GT(test::shareOf(symbol, Theme::warn(), 24), 0.2) << "the crossed-out camera is drawn in the warning colour";
    // This text may be shrunk to fit, down to 0.8 of its 11 points, which is 8.8, so a range is
    // checked and not one size.
    const auto [points, weight, colour] = style(card->problemText());
    EXPECT_GE(points, 11 * 0.8);
    EXPECT_LE(points, 11.0);
    EXPECT_EQ(colour, Theme::textSecondary().rgba());
    EXPECT_FALSE(card->problemText()->toolTip().isEmpty());

    // A long error: two lines of it in the band, cut with "…"; the tooltip holds it all.
    s.cameraPermission = 0;
    QString longText;
    // About 1,360 characters, far more than two lines of the card can hold.
    for (int i = 0; i < 40; ++i) longText += QStringLiteral("Source \"vanishing.mp4\" not found. ");
    s.lastErrorText = longText.toStdString();
    stats->setStats(s);
    QLabel* band = card->messageBar();
    ASSERT_TRUE(band->isVisible());
    EXPECT_TRUE(band->text().endsWith(QStringLiteral("…"))) << band->text().toStdString();
    EXPECT_EQ(band->toolTip(), longText);
    EXPECT_EQ(band->font().pointSizeF(), 10.0);
    // The height limits derive from the real font and not from fixed pixels. With a spacing of 16,
    // the band must be taller than 28 and at most 48: two lines, 12 of padding and 4 to spare.
    const int line = QFontMetrics(band->font()).lineSpacing();
    EXPECT_LE(band->height(), 2 * line + 12 + 4) << "at most two lines and the padding";
    EXPECT_GT(band->height(), line + 12) << "two lines are used before cutting";

    // A narrower card keeps the two lines; a short error shows whole.
    card->resize(300, 260);
    // The line spacing measured earlier still applies, since resizing the card does not change the
    // band's font.
    EXPECT_LE(band->height(), 2 * line + 12 + 4);
    s.lastErrorText = "short";
    stats->setStats(s);
    EXPECT_EQ(band->text(), QStringLiteral("short"));
}

// Both limits belong to the better colour: exactly 50 is still good and exactly 24 still a
// warning, while 23.9 is already bad.
TEST_F(ChannelCardTest, ColoursTheDotByRate) {
    auto card = make();
    const std::pair<double, QColor> cases[] = {{60, Theme::good()}, {50, Theme::good()}, {30, Theme::warn()},
                                               {24, Theme::warn()}, {23.9, Theme::bad()}};
    for (const auto& [fps, colour] : cases) {
        stats->setStats(connected(fps));
        EXPECT_EQ(card->dotColour(), colour) << fps;
    }
}

}  // namespace
}  // namespace veltrin::ui
