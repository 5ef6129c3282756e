/*
 * Checks when the four status rows of a channel appear, what they say and in which colour. Each
 * test fills a ChannelStats value, hands it to the one model the rows share and reads the widgets
 * straight afterwards, so the rows have to update inside setStats, without an event loop turn.
 * Visibility is read with isHidden, the widget's own state, because isVisible would be false for
 * every row while the host is not on screen.
 */
#include "ui/PanelStatusRows.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "UiTestSupport.h"
#include "ui/Theme.h"

namespace veltrin::ui {
namespace {

// WindowText is the palette role a QLabel draws its text with, so this reads the colour without
// rendering anything.
QColor textColour(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

// Declaration order matters: the model and the host must exist before the row initialisers use
// them. The rows are plain pointers because the host, as their parent, deletes them.
struct PanelStatusRowsTest : testing::Test {
    std::shared_ptr<ChannelFigures> model = std::make_shared<ChannelFigures>();
    QWidget host;  // the rows are children, as in the panel
    ReceivingFormatRow* receiving = new ReceivingFormatRow(model, &host);
    ActiveFormatStatus* active = new ActiveFormatStatus(model, &host);
    LatencyLine* latency = new LatencyLine(model, &host);
    PlateCoverageText* plate = new PlateCoverageText(model, &host);

    void SetUp() override {
        auto* column = new QVBoxLayout(&host);
        // The list type is spelled out because the four pointers have different classes, and a
        // bare braced list would not deduce a common one.
        for (QWidget* row : std::initializer_list<QWidget*>{receiving, active, latency, plate}) column->addWidget(row);
    }

    // Figures not set here, such as fps, sharedWith and latencyMs, keep their defaults, so a test
    // sets just the ones it is about.
    static ChannelStats running(double rate = 30, bool matched = true) {
        ChannelStats stats;
        stats.connected = true;
        stats.activeFormat = ActiveFormat{1920, 1080, "420v", rate, matched};
        return stats;
    }
};

// No setStats call is made, so this is the state the constructors leave. The receiving row keeps
// its place and shows a dash, while the others take no space.
TEST_F(PanelStatusRowsTest, NothingBeforeTheFirstStatistics) {
    EXPECT_EQ(receiving->valueLabel()->text(), "—");
    EXPECT_TRUE(active->statusLine()->isHidden());
    EXPECT_TRUE(active->overrideNote()->isHidden());
    EXPECT_TRUE(active->sharingNote()->isHidden());
    EXPECT_TRUE(latency->isHidden());
    EXPECT_TRUE(plate->isHidden());
}

TEST_F(PanelStatusRowsTest, WidthZeroShowsOnlyTheNotes) {
    ChannelStats stats;
    // A measured rate without a format has nothing to be compared with, so the rate note must stay
    // hidden even though 20 is far from any usual rate.
    stats.fps = 20;
    stats.formatOverridden = true;
    stats.sharedWith = 2;
    model->setStats(stats);
    EXPECT_EQ(receiving->valueLabel()->text(), "—");
    EXPECT_TRUE(active->statusLine()->isHidden());
    EXPECT_TRUE(active->rateNote()->isHidden());
    EXPECT_FALSE(active->overrideNote()->isHidden());
    EXPECT_EQ(active->overrideNote()->text().toStdString(),
              "Một kênh khác cùng camera vừa chọn định dạng khác. Một thiết bị chỉ chạy được một định dạng — "
              "camera chạy theo lựa chọn mới nhất. Chọn lại ở kênh này để dùng định dạng của kênh này.");
    EXPECT_FALSE(active->sharingNote()->isHidden());
    // sharedWith counts the other channels, not this one: 2 gives "2 kênh khác", and 0 hides the
    // note.
    EXPECT_EQ(active->sharingNote()->text(), "Dùng chung với 2 kênh khác.");
    stats.sharedWith = 0;
    model->setStats(stats);
    EXPECT_TRUE(active->sharingNote()->isHidden());
}

TEST_F(PanelStatusRowsTest, ALostSourceReceivesNothingWhileItsLastFormatIsKept) {
    ChannelStats stats = running(30);
    stats.fps = 20;  // far from the rate: the note would show while running
    stats.sharedWith = 1;
    model->setStats(stats);
    // These two are preconditions: without them the hidden state checked below could simply be one
    // that never changed.
    ASSERT_EQ(receiving->valueLabel()->text(), "1920×1080 @ 30 Hz");
    ASSERT_FALSE(active->statusLine()->isHidden());

    // What the channel publishes when its file is gone: not connected, the format as it was.
    stats.connected = false;
    stats.lastErrorText = "Source \"vanishing.mp4\" not found.";
    model->setStats(stats);
    EXPECT_EQ(receiving->valueLabel()->text(), "—");
    EXPECT_TRUE(active->statusLine()->isHidden());
    EXPECT_TRUE(active->rateNote()->isHidden());
    EXPECT_FALSE(active->sharingNote()->isHidden()) << "the channel still shares its source";

    // lastErrorText is still set in this copy, so the value returning shows that the connected
    // flag alone decides, not the error text.
    stats.connected = true;
    model->setStats(stats);
    EXPECT_EQ(receiving->valueLabel()->text(), "1920×1080 @ 30 Hz") << "back once frames arrive again";
}

TEST_F(PanelStatusRowsTest, StatusLineColoursFollowTheMatch) {
    model->setStats(running(30, true));
    EXPECT_EQ(receiving->valueLabel()->text(), "1920×1080 @ 30 Hz");
    EXPECT_FALSE(active->statusLine()->isHidden());
    EXPECT_EQ(active->dot()->colour(), Theme::good());
    EXPECT_EQ(textColour(active->formatLabel()), Theme::accentSoft());
    EXPECT_EQ(active->statusLine()->toolTip(), "");

    // A mismatch changes three things together: the dot, the text colour and the tooltip that
    // explains them. Going back to a match has to clear the tooltip, hence the empty one expected
    // above.
    model->setStats(running(29.97, false));
    EXPECT_EQ(active->formatLabel()->text(), "1920×1080 @ 29.97 Hz");
    EXPECT_EQ(active->dot()->colour(), Theme::warn());
    EXPECT_EQ(textColour(active->formatLabel()), Theme::warn());
    EXPECT_EQ(active->statusLine()->toolTip(), "Driver không nhận đúng tổ hợp bạn chọn, đã dùng cái gần nhất.");

    // The colour getter could be right while nothing is drawn, so a pixel is read too. The host
    // must be shown first, since the layout places the dot only then, and the dot's centre has to
    // be mapped into host coordinates to find it in the image.
    host.resize(300, 200);
    host.show();
    const QImage image = test::grabbed(host);
    const QPoint centre = active->dot()->mapTo(&host, active->dot()->rect().center());
    EXPECT_TRUE(test::sameColour(image.pixelColor(centre), Theme::warn(), 40));
}

TEST_F(PanelStatusRowsTest, MeasuredRateNoteBeyondThree) {
    struct Case {
        double fps;
        double rate;
        bool shown;
    };
    // The note needs a gap strictly above 3, in either direction: 26 against 30 is 4 and shows, 27
    // is exactly 3 and does not, 34 is 4 above and shows. An fps of 0 is 30 away yet hidden,
    // because it counts as no measurement.
    for (const Case& c : {Case{26, 30, true}, Case{27.5, 30, false}, Case{27, 30, false}, Case{0, 30, false},
                          Case{34, 30, true}, Case{20, 25.004, true}}) {
        ChannelStats stats = running(c.rate);
        stats.fps = c.fps;
        model->setStats(stats);
        EXPECT_EQ(!active->rateNote()->isHidden(), c.shown) << c.fps << " against " << c.rate;
    }
    ChannelStats stats = running(30);
    stats.fps = 26;
    model->setStats(stats);
    EXPECT_EQ(active->rateNote()->text().toStdString(),
              "Đo thực tế 26 fps — thấp hơn 30 Hz đã đặt. Thường do thiếu sáng (driver tự hạ) hoặc máy quá tải.");
    // The rate is worded with at most two decimals and no trailing zeros: 25.004 becomes 25.00 and
    // then "25", 29.97 stays, and 29.995 rounds up to "30".
    stats = running(25.004);
    stats.fps = 20;
    model->setStats(stats);
    EXPECT_NE(active->rateNote()->text().indexOf("thấp hơn 25 Hz"), -1);
    EXPECT_EQ(ActiveFormatStatus::rateText(29.97), "29.97");
    EXPECT_EQ(ActiveFormatStatus::rateText(29.995), "30");
}

TEST_F(PanelStatusRowsTest, LatencyLineThresholds) {
    ChannelStats stats = running();
    model->setStats(stats);
    EXPECT_TRUE(latency->isHidden());  // no delay measured yet

    struct Case {
        double repeat;
        QColor colour;
        const char* figure;
    };
    // The colour follows the ratio itself, not the printed percentage: 0.05 and 0.051 both read
    // "5%", but only the second is past the limit and warns. The delay is rounded to whole
    // milliseconds, 42.4 to 42.
    for (const Case& c : {Case{0.05, Theme::textSecondary(), "5"}, Case{0.051, Theme::warn(), "5"},
                          Case{0, Theme::textSecondary(), "0"}}) {
        stats.latencyMs = 42.4;
        stats.repeatRatio = c.repeat;
        model->setStats(stats);
        EXPECT_FALSE(latency->isHidden());
        EXPECT_EQ(latency->text()->text().toStdString(),
                  std::string("Trễ 42 ms · khung dùng mask cũ: 0% · khung lặp lại (máy không kịp): ") + c.figure + "%");
        EXPECT_EQ(textColour(latency->text()), c.colour) << c.repeat;
    }
    EXPECT_EQ(latency->toolTip(), "");
    // Qt renders a tooltip as rich text when it looks like markup, so the detail must arrive
    // escaped or its tags would vanish from view.
    stats.engineDetail = "Engine <i>x</i>";
    model->setStats(stats);
    EXPECT_EQ(latency->toolTip(), plainToolTip("Engine <i>x</i>"));
    EXPECT_NE(latency->toolTip().indexOf("&lt;i&gt;"), -1);  // shown as typed, not in italics
}

TEST_F(PanelStatusRowsTest, PlateCoverageThresholds) {
    struct Case {
        float coverage;
        QColor colour;
        const char* text;
    };
    // The limit is exclusive and has to be compared as float: 0.6f is slightly larger than the
    // double 0.6, so a comparison in double would already turn the first case green. A coverage of
    // 0 is still shown, unlike a missing one, and the channel need not be connected.
    for (const Case& c : {Case{0.6f, Theme::textSecondary(), "Nền đã học: 60%"},
                          Case{0.61f, Theme::good(), "Nền đã học: 61%"}, Case{0, Theme::textSecondary(), "Nền đã học: 0%"}}) {
        ChannelStats stats;
        stats.plateCoverage = c.coverage;
        model->setStats(stats);
        EXPECT_FALSE(plate->isHidden());
        EXPECT_EQ(plate->text()->text().toStdString(), c.text);
        EXPECT_EQ(textColour(plate->text()), c.colour) << c.coverage;
    }
}

}  // namespace
}  // namespace veltrin::ui
