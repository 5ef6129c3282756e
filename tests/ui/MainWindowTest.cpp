// The main window on the offscreen platform over a real application state on a manual queue:
// the tile width kept in the defaults and clamped, the columns, the eight-channel limit with
// the removal question, keying for all channels, the toast's full time, the runtimes banner,
// the menu bar in the window, the selected channel's settings panel and the eleven interface
// languages.
#include "ui/MainWindow.h"

#include <gtest/gtest.h>

#include <QAbstractSlider>
#include <QApplication>
#include <QButtonGroup>
#include <QFocusFrame>
#include <QComboBox>
#include <QLineEdit>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTextLayout>
#include <QGlyphRun>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest/QTest>
#include <QToolButton>
#include <cmath>
#include <limits>

#include "base/SerialQueue.h"
#include "base/UserDefaults.h"
#include "channel/AppState.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "UiStateSupport.h"
#include "UiTestSupport.h"
#include "ui/BackgroundBlock.h"
#include "ui/ChannelCard.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/EffectToggle.h"
#include "ui/FittedText.h"
#include "ui/PreviewSurface.h"
#include "ui/SettingsPanel.h"
#include "ui/Theme.h"
#include "ui/ToggleAllSwitch.h"
#include "ui/UiText.h"
#include "ui/CoreBridge.h"
#include "ui/PanelStatusRows.h"
#include "ui/PresetBlock.h"
#include <QScrollBar>
#include "video/BuildFeatures.h"

namespace veltrin::ui {
namespace {

// Reads the language set at the moment of the call, so an expected text has to be looked up after
// setLanguage, not kept from an earlier language.
QString windowLookedUp(const char* key) { return QString::fromStdString(Localization::shared().string(key)); }

// Why `widget`'s text is not whole on screen, or nothing when it is: it fits, wraps, or, where
// `mayCut`, ends in "…" with the whole text as its tooltip; a button may show its symbol alone
// with its text leading the tooltip; and no box around it cuts it off at the sides.
std::optional<std::string> cutText(QWidget* widget, QWidget* window, bool mayCut) {
    QString text;
    bool fits = true;
    // The eliding classes are tried first. The QLabel and QAbstractButton branches further down
    // know nothing of elision or tooltips and would judge such a widget by its size hint alone.
    if (auto* elided = qobject_cast<ElidedLabel*>(widget)) {
        text = elided->wholeText();
        fits = !elided->isElided() || (mayCut && elided->toolTip() == text);
    } else if (auto* button = qobject_cast<ElidedButton*>(widget)) {
        text = button->text();
        // A button reduced to its symbol passes even where mayCut is false, provided its tooltip
        // begins with the text. A prefix is enough because the tooltip may go on after it.
        fits = !button->isElided() || ((mayCut || button->isSymbolOnly()) && button->toolTip().startsWith(text));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        text = label->text();
        // A wrapping label is judged by the height its text needs at the present width, with two
        // pixels of slack; a single-line label by its width, with one. At a width of 100, a hint
        // of 101 passes and one of 102 is reported as cut.
        fits = label->wordWrap() ? label->height() + 2 >= label->heightForWidth(label->width())
                                 : label->width() + 1 >= label->sizeHint().width();
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        text = button->text();
        fits = button->width() + 1 >= button->sizeHint().width();
    } else {
        return std::nullopt;
    }
    // A widget without text has nothing to cut; leaving here also keeps empty labels out of the
    // clipping check below.
    if (text.isEmpty()) return std::nullopt;
    const std::string name = "\"" + text.toStdString() + "\" (" + widget->metaObject()->className() + ")";
    if (!fits) return name + " is cut to " + std::to_string(widget->width()) + "x" + std::to_string(widget->height());
    // A box narrower than what it holds clips it at the sides.
    for (QWidget* inner = widget; inner != window && inner->parentWidget(); inner = inner->parentWidget()) {
        // Positions are relative to the direct parent, so the walk compares one pair of boxes at a
        // time until it reaches the window. One pixel of overhang is allowed on either side: x =
        // -1 passes, x = -2 is clipped. Heights are not compared, so content that scrolls
        // vertically does not count as clipped.
        const QWidget* outer = inner->parentWidget();
        if (inner->x() < -1 || inner->x() + inner->width() > outer->width() + 1)
            return name + " is clipped by its " + outer->metaObject()->className();
    }
    return std::nullopt;
}

// Fixture for a real window over the inherited state and its manual queue. A test first prepares
// the state, the defaults and the panel hooks, then calls open(), which hands them to the window.
// State is read and written through onState or mainQueue->sync, and settle() comes before looking
// at what the window made of a change.
class MainWindowTest : public ::testing::Test, protected test::ManualStateRig {
protected:
    // The window goes before the state it was built over. The language belongs to a shared object
    // that outlives the fixture, so it is put back for the tests that follow.
    void TearDown() override {
        window.reset();
        state.reset();
        Localization::shared().setLanguage(AppLanguage::vietnamese);
    }


    // Has to run before open(), which copies both hooks into the environment; setting them later
    // would not reach the window. The two services report nothing, so the panel is built without a
    // performance warning or a fallback name.
    void useRealPanel() {
        makePanel = [this](const Uuid& id, QWidget* parent) -> QWidget* {
            SettingsPanel::Services services;
            services.performanceWarning = [] { return std::optional<std::string>(); };
            services.rvmFallbackName = [] { return std::optional<std::string>(); };
            return SettingsPanel::make(AppStateChannelBinding::make(state, id), parent, services);
        };
        // Binds an existing panel to another channel instead of building a new one, which is what
        // lets a single panel serve every selection.
        showInPanel = [this](QWidget* panel, const Uuid& id) {
            return SettingsPanel::show(panel, AppStateChannelBinding::make(state, id));
        };
    }

    // Builds and shows the window with whatever hooks are set by then; hooks a test left alone are
    // passed on as empty functions. The pair is what loadRuntimes answers, and a false in it
    // stands for a missing runtime.
    void open(std::pair<bool, bool> runtimes = {true, true}) {
        MainWindow::Environment environment;
        environment.defaults = &defaults;
        // Replaces the modal question with a recorded one. The answer is read from the member when
        // the question is asked, so a test can change confirm while the window is open.
        environment.confirmRemove = [this](const QString& name) {
            asked.push_back(name);
            return confirm;
        };
        environment.loadRuntimes = [runtimes] { return runtimes; };
        environment.makePanel = makePanel;
        environment.showInPanel = showInPanel;
        window = std::make_unique<MainWindow>(state, std::move(environment));
        window->resize(1300, 800);
        window->show();
        settle();
    }

    veltrin::test::TempDir folder;
    // Declared after folder because its path is built from it; members are initialised in
    // declaration order and destroyed in reverse, so the directory outlasts the defaults.
    UserDefaults defaults{folder.path() / "defaults.json"};
    std::unique_ptr<MainWindow> window;
    std::vector<QString> asked;
    bool confirm = true;
    // Both hooks stay empty unless a test sets them.
    std::function<QWidget*(const Uuid&, QWidget*)> makePanel;
    std::function<bool(QWidget*, const Uuid&)> showInPanel;
};

// Finite widths are brought into 260 to 900, while NaN and both infinities give 420. Hence -1e308
// becomes 260 but minus infinity becomes 420: the finiteness test has to come before the clamp, or
// an infinity would end up at one of the limits.
TEST(MainWindowTileWidth, IsClampedBeforeAnyLayoutArithmetic) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {{260, 260}, {900, 900}, {500, 500}, {0, 260},     {-1e308, 260},
                                               {1e308, 900}, {nan, 420}, {inf, 420}, {-inf, 420}};
    for (const auto& [stored, used] : cases) EXPECT_EQ(MainWindow::clampTileWidth(stored), used) << stored;
    // Four tiles of 260 take 1040 of the 1200 pixels and a fifth would need 1300. At the fallback
    // of 420, two take 840 and a third would need 1260, which gives the 2 expected below.
    EXPECT_EQ(MainWindow::columnCount(1200, 260), 4);
    EXPECT_EQ(MainWindow::columnCount(1200, 900), 1);
    EXPECT_EQ(MainWindow::columnCount(100, 260), 1) << "never zero columns";
    EXPECT_EQ(MainWindow::columnCount(1200, nan), 2) << "a non-finite width lays out as 420";
}

TEST_F(MainWindowTest, KeepsTheTileWidthAndLaysOutColumnsByIt) {
    // Stored before open(), so the window meets the bad value while starting up and must still
    // begin at 420.
    defaults.set(MainWindow::tileWidthKey, std::numeric_limits<double>::infinity());
    open();
    EXPECT_EQ(window->tileWidth(), 420);
    window->setTileWidth(260);
    const int narrow = window->columns();
    window->setTileWidth(900);
    EXPECT_EQ(window->columns(), 1);
    EXPECT_GT(narrow, 1);
    EXPECT_EQ(defaults.number(MainWindow::tileWidthKey), 900.0) << "kept for the next start";
    // What is stored is the clamped width, not the one asked for, so a later start does not read
    // -5 back.
    window->setTileWidth(-5);
    EXPECT_EQ(defaults.number(MainWindow::tileWidthKey), 260.0);

    // The row opens with its grid symbol, drawn in the secondary text colour.
    QWidget* symbol = window->tileSymbol();
    ASSERT_TRUE(symbol && symbol->isVisible());
    EXPECT_LT(symbol->x(), window->tileSlider()->x());
    // Visibility alone would also hold for a blank widget, so the pixels are counted: more than 20
    // of them must be brighter than a grey of 80.
    const QImage drawn = test::grabbed(*symbol);
    int lit = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) lit += qGray(drawn.pixel(x, y)) > 80;
    EXPECT_GT(lit, 20) << "the symbol is drawn";
}

TEST_F(MainWindowTest, StopsAddingAtEightAndAsksBeforeRemovingNamingTheChannel) {
    open();
    EXPECT_EQ(window->hint()->text(), windowLookedUp("Chọn một camera để chỉnh"));
    // The click changes the state, and the card follows only after settle(); without it the loop
    // would count the old cards. The assertion inside ends the loop should the button go dead
    // before the limit.
    while (window->cards().size() < AppState::maxChannels) {
        ASSERT_TRUE(window->addButton()->isEnabled());
        window->addButton()->click();
        settle();
    }
    EXPECT_FALSE(window->addButton()->isEnabled());

    Uuid last;
    std::string lastName;
    // The name carries tags and an ampersand, so a label that guessed at rich text would show
    // something other than what was typed. Writing to the settings directly tells nobody, hence
    // the explicit callAll().
    mainQueue->sync([&] {
        state->settings.channels.back().name = "<b>Sân khấu</b> & co";
        last = state->settings.channels.back().id;
        lastName = state->settings.channels.back().name;
        state->changed.callAll();
    });
    settle();
    EXPECT_EQ(window->cards().back()->nameLabel()->text().toStdString(), lastName);
    EXPECT_EQ(window->cards().back()->nameLabel()->textFormat(), Qt::PlainText);

    // Declined first through the card's button, then accepted through requestRemove() with the id.
    // Both roads go through confirmRemove, and the declined one must leave the card count
    // untouched.
    confirm = false;
    window->cards().back()->removeButton()->click();
    settle();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toStdString(), lastName);
    EXPECT_EQ(window->cards().size(), AppState::maxChannels) << "declined: nothing removed";

    confirm = true;
    window->requestRemove(last);
    settle();
    // Eight channels less one makes seven, which is below the limit again, so adding has to come
    // back.
    EXPECT_EQ(window->cards().size(), AppState::maxChannels - 1);
    EXPECT_TRUE(window->addButton()->isEnabled());
}

// The new global value is written to the channels; they are not flipped one by one. Channel 1
// starts with keying off, so flipping would switch it on at the first press, while the test wants
// it off with the rest and then on with the rest.
TEST_F(MainWindowTest, ToggleAllGivesEveryChannelTheNewGlobalValue) {
    onState([](AppState& s) {
        s.addChannel();
        s.addChannel();
        s.settings.channels[1].matteEnabled = false;
    });
    open();
    EXPECT_EQ(window->toggleAllButton()->stateLabel()->text(), windowLookedUp("Tách nền: BẬT"));
    EXPECT_EQ(window->toggleAllButton()->circleColour(), Theme::accent());
    window->toggleAllButton()->click();
    settle();
    mainQueue->sync([&] {
        EXPECT_FALSE(state->globalMatteEnabled) << "the first press after start turns keying off";
        for (const auto& c : state->settings.channels) EXPECT_FALSE(c.matteEnabled);
    });
    EXPECT_EQ(window->toggleAllButton()->stateLabel()->text(), windowLookedUp("Tách nền: TẮT"));
    EXPECT_EQ(window->toggleAllButton()->circleColour(), Theme::stroke());
    // isVisible() is false for a child of a window that is not shown, so the badge is only
    // demanded while the window itself is visible.
    for (ChannelCard* card : window->cards()) EXPECT_TRUE(card->keyingOffBadge()->isVisible() || !window->isVisible());
    window->toggleAll();
    settle();
    mainQueue->sync([&] {
        for (const auto& c : state->settings.channels) EXPECT_TRUE(c.matteEnabled);
    });
}

TEST_F(MainWindowTest, EachToastStaysItsFullTimeEvenWhenAnotherFollows) {
    open();
    EXPECT_TRUE(window->toast()->isHidden());
    // The toast is set on the state, not on the window: the test covers the whole way from
    // setToast() to the label and its timer.
    onState([](AppState& s) { s.setToast("một"); });
    EXPECT_FALSE(window->toast()->isHidden());
    EXPECT_TRUE(window->toastTimer()->isActive());
    EXPECT_EQ(window->toastTimer()->interval(), MainWindow::toastMilliseconds);

    window->toastTimer()->stop();  // stands for time passing without the timer firing
    // The timer was stopped by hand just before, so finding it active again shows that the second
    // toast started it. The tags in the text must appear as typed.
    onState([](AppState& s) { s.setToast("<i>hai</i>"); });
    EXPECT_TRUE(window->toastTimer()->isActive()) << "the second toast starts its own full wait";
    EXPECT_EQ(window->toast()->text(), QStringLiteral("<i>hai</i>"));
    EXPECT_EQ(window->toast()->textFormat(), Qt::PlainText);

    // Called directly instead of waiting out the interval. It has to clear the toast in the state
    // as well as hide the label, which is why both are checked.
    window->expireToast();
    settle();
    EXPECT_TRUE(window->toast()->isHidden());
    mainQueue->sync([&] { EXPECT_FALSE(state->toast.has_value()); });
}

TEST_F(MainWindowTest, ShowsTheBannerWhileARuntimeIsMissing) {
    open({true, false});
    // The answer of loadRuntimes need not have reached the banner when open() returns, so the text
    // is polled, with Qt events running for 5 ms between looks.
    const auto shown = [&] { return !window->bannerText()->text().isEmpty(); };
    ASSERT_TRUE(veltrin::test::waitUntil(shown, [] { QTest::qWait(5); })) << veltrin::test::waitBoundText();
    EXPECT_FALSE(window->banner()->isHidden());
    // The "?" stands in when there is no hint, so that case shows up as an ordinary mismatch of
    // two strings.
    EXPECT_EQ(window->bannerText()->text().toStdString(), BuildFeatures::missingHint(true, false).value_or("?"));
}

TEST_F(MainWindowTest, CarriesTheMenuBarWhoseRemovalAsksFirstAndWhoseKeysWork) {
    onState([](AppState& s) { s.addChannel(); });
    open();
    QMenuBar* bar = window->commands()->menuBar();
    EXPECT_EQ(bar->parentWidget(), window.get());
    EXPECT_EQ(window->layout()->menuBar(), bar);

    // Found by its text in the current language, one level below the menu bar. The pointer stays
    // null if no entry matches, and the assertion after the loop stops the test before it is used.
    QAction* close = nullptr;
    for (QAction* menu : bar->actions())
        for (QAction* action : menu->menu()->actions())
            if (action->text() == windowLookedUp("Đóng camera đang chọn")) close = action;
    ASSERT_NE(close, nullptr);
    const size_t before = window->cards().size();
    confirm = false;
    close->trigger();
    settle();
    EXPECT_EQ(asked.size(), 1u) << "the same question as the card's remove button";
    EXPECT_EQ(window->cards().size(), before);

    // Shortcuts are matched against the active window, so the keys are sent only once the window
    // has really become active.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Escape, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    settle();
    mainQueue->sync([&] { EXPECT_TRUE(state->outputsPaused); });
    EXPECT_FALSE(window->pausedBadge()->isHidden());
    // The same combination pressed again resumes the outputs: the shortcut toggles, so the state
    // goes from running to paused and back.
    QTest::keyClick(window.get(), Qt::Key_Escape, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    settle();
    mainQueue->sync([&] { EXPECT_FALSE(state->outputsPaused); });
}

TEST_F(MainWindowTest, TheRemovalQuestionShowsTheNameAsTyped) {
    Uuid id;
    onState([&](AppState& s) {
        s.addChannel();
        s.settings.channels.back().name = "<b>Cam</b>";
        id = s.settings.channels.back().id;
    });
    // Built without open() because confirmRemove has to stay unset here: this test wants the
    // window's own message box, not the recorded answer. The runtimes are reported present.
    MainWindow::Environment environment;
    environment.defaults = &defaults;
    environment.loadRuntimes = [] { return std::pair{true, true}; };
    window = std::make_unique<MainWindow>(state, std::move(environment));
    settle();
    const size_t before = window->cards().size();
    bool inspected = false;
    // Queued before requestRemove(), which does not return while the box is open. The box runs its
    // own event loop, and that loop fires the timer, so the lambda can look at the box and then
    // close it.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_TRUE(box->text().contains(QStringLiteral("“<b>Cam</b>”")));
        inspected = true;
        box->reject();
    });
    window->requestRemove(id);
    settle();
    // Without this flag the test could pass although no box ever appeared and the lambda never got
    // to its checks.
    EXPECT_TRUE(inspected);
    EXPECT_EQ(window->cards().size(), before) << "declined";
}

TEST_F(MainWindowTest, ShowsTheSelectedChannelsPanelAndItsEditsReachTheChannel) {
    onState([](AppState& s) { s.addChannel(); });
    // Only makePanel is set and showInPanel stays empty, so this covers a window that has no hook
    // for moving an existing panel to another channel.
    makePanel = [this](const Uuid& id, QWidget* parent) -> QWidget* {
        SettingsPanel::Services services;
        services.performanceWarning = [] { return std::optional<std::string>(); };
        services.rvmFallbackName = [] { return std::optional<std::string>(); };
        return SettingsPanel::make(AppStateChannelBinding::make(state, id), parent, services);
    };
    open();
    // Goes by visibility, because the window may hold a panel for a channel that is not the one
    // shown. The fallback text turns a missing panel into a readable mismatch.
    const auto shownName = [this] {
        const auto panels = window->findChildren<EffectPanel*>();
        for (EffectPanel* panel : panels)
            if (panel->isVisible()) return panel->nameField()->text().toStdString();
        return std::string("no panel shown");
    };
    std::string names[2];
    Uuid first;
    mainQueue->sync([&] {
        names[0] = state->settings.channels.at(0).name;
        names[1] = state->settings.channels.at(1).name;
        first = state->settings.channels.at(0).id;
    });
    // With equal names the checks below could not tell which channel's panel is shown.
    ASSERT_NE(names[0], names[1]);
    EXPECT_EQ(shownName(), names[1]) << "the added channel is selected";
    EXPECT_FALSE(window->hint()->isVisible());
    for (EffectPanel* shown : window->findChildren<EffectPanel*>()) {
        if (!shown->isVisible()) continue;
        // The panel's width has to stay within 320 to 420 pixels beside the grid.
        EXPECT_GE(shown->width(), 320);
        EXPECT_LE(shown->width(), 420);
    }

    onState([&](AppState& s) {
        s.selectedChannelID = first;
        s.changed.callAll();
    });
    EXPECT_EQ(shownName(), names[0]);
    EffectPanel* panel = nullptr;
    for (EffectPanel* candidate : window->findChildren<EffectPanel*>())
        if (candidate->isVisible()) panel = candidate;
    ASSERT_TRUE(panel);

    auto* background = panel->block(EffectPanel::Block::background)->findChild<BackgroundBlock*>();
    ASSERT_TRUE(background);
    // Emitting the signal stands for the operator's pick of entry 2. The edit has to pass through
    // the channel binding into the state, and only into channel 0, the one selected above.
    emit background->modePicker()->activated(2);
    settle();
    mainQueue->sync([&] {
        EXPECT_EQ(state->settings.channels.at(0).backgroundMode, BackgroundMode::blur);
        EXPECT_NE(state->settings.channels.at(1).backgroundMode, BackgroundMode::blur);
        // Drops a save the edit may have scheduled, so that it does not run after the test is
        // over.
        state->cancelPendingSave();
    });
}

// A change of selection binds the one panel to another channel, so what belongs to the operator (a
// half-typed preset name, the scroll position) stays, while the name field and the latency figures
// follow the channel. Clearing the selection is what ends the panel.
TEST_F(MainWindowTest, OnePanelServesEverySelectionAndKeepsWhatTheOperatorHolds) {
    onState([](AppState& s) { s.addChannel(); });
    useRealPanel();
    open();
    std::vector<Uuid> ids;
    mainQueue->sync([&] {
        for (const auto& channel : state->settings.channels) ids.push_back(channel.id);
    });
    // Selects by writing the id and publishing the change, the way a selection made outside the
    // window arrives. An empty optional clears the selection.
    const auto select = [&](std::optional<Uuid> id) {
        onState([id](AppState& s) {
            s.selectedChannelID = id;
            s.changed.callAll();
        });
    };
    const auto panels = [&] { return window->findChildren<EffectPanel*>(); };
    ASSERT_EQ(panels().size(), 1u);
    EffectPanel* panel = panels().front();
    auto* presets = panel->findChild<PresetBlock*>();
    ASSERT_TRUE(presets);
    presets->nameField()->setText(QStringLiteral("Half-typ"));
    QScrollBar* scroll = panel->verticalScrollBar();
    // A scroll bar clamps what it is given, so with a shorter range the value would not be 100 and
    // the later comparison would fail for the wrong reason.
    ASSERT_GT(scroll->maximum(), 100);
    scroll->setValue(100);

    // The added channel, ids[1], was selected at opening, so this is a real change of channel.
    select(ids[0]);
    ASSERT_EQ(panels().size(), 1u) << "no second panel is made";
    EXPECT_EQ(panels().front(), panel);
    EXPECT_EQ(panel->nameField()->text().toStdString(), onState([](AppState& s) { return s.settings.channels[0].name; }));
    EXPECT_EQ(presets->nameField()->text(), QStringLiteral("Half-typ")) << "the half-typed preset name stays";
    EXPECT_EQ(scroll->value(), 100) << "and so does the scroll position";
    auto* latency = panel->findChild<LatencyLine*>();
    ASSERT_TRUE(latency);
    // Compares the models themselves, not their figures: two idle channels could show the same
    // numbers while the line still followed the wrong one.
    EXPECT_EQ(latency->model(), CoreBridge::of(state)->figures(ids[0])) << "the rows follow the channel shown";

    select(ids[1]);
    EXPECT_EQ(presets->nameField()->text(), QStringLiteral("Half-typ"));
    EXPECT_EQ(latency->model(), CoreBridge::of(state)->figures(ids[1]));

    // Without a selection the panel and what it held go; the next one starts empty.
    select(std::nullopt);
    EXPECT_TRUE(window->hint()->isVisible());
    EXPECT_TRUE(panels().empty());
    // The pointers taken above belong to the panel that has gone, so the new one is looked up
    // afresh. Its empty name field shows that nothing was carried over.
    select(ids[0]);
    ASSERT_EQ(panels().size(), 1u);
    EXPECT_TRUE(panels().front()->findChild<PresetBlock*>()->nameField()->text().isEmpty());
}

TEST_F(MainWindowTest, SelectingTheSelectedCardPublishesNothing) {
    onState([](AppState& s) { s.addChannel(); });
    open();
    std::vector<Uuid> ids;
    int published = 0;
    uint64_t observer = 0;
    mainQueue->sync([&] {
        for (const auto& channel : state->settings.channels) ids.push_back(channel.id);
        // Counts publications on the state itself. The returned id is kept because the callback
        // refers to a local counter and has to be taken off before the test returns.
        observer = state->changed.add([&] { ++published; });
    });
    ASSERT_EQ(window->cards().size(), 2u);
    ChannelCard* first = window->cards().front();

    // A press on the preview selects through both the press and the preview's own signal:
    // one change is published.
    auto* preview = first->findChild<PreviewSurface*>();
    ASSERT_TRUE(preview);
    // The added channel is the selected one at this point, so pressing the first card is a true
    // change and may publish once, not twice.
    QTest::mousePress(preview, Qt::LeftButton);
    QTest::mouseRelease(preview, Qt::LeftButton);
    mainQueue->sync([] {});  // the window's writes are queued on the state queue
    EXPECT_EQ(published, 1);
    EXPECT_EQ(onState([](AppState& s) { return s.selectedChannelID; }), ids[0]);
    settle();

    // The second card is selected by another road while its card still shows it unselected:
    // pressing it selects nothing anew.
    mainQueue->sync([&] { state->selectedChannelID = ids[1]; });
    // The selection was written without callAll(), so the window still draws the first card as
    // selected. The press therefore sends its request, and it is the state that has to notice the
    // id is already set.
    published = 0;
    QTest::mousePress(window->cards().back()->nameLabel(), Qt::LeftButton);
    mainQueue->sync([] {});
    EXPECT_EQ(published, 0);
    // The state outlives this function, and a later change would otherwise write to a counter that
    // no longer exists.
    mainQueue->sync([&] { state->changed.remove(observer); });
}

TEST_F(MainWindowTest, SpeaksEachOfTheElevenLanguages) {
    open();
    for (AppLanguage language : AppLanguage::allCases()) {
        // The window is already open, so each turn tests that its texts change in place and not
        // just when it is built.
        Localization::shared().setLanguage(language);
        settle();
        EXPECT_EQ(window->hint()->text(), windowLookedUp("Chọn một camera để chỉnh")) << language.rawValue();
        EXPECT_EQ(window->addButton()->text(), QStringLiteral("+ ") + windowLookedUp("Thêm camera"));
        const auto items = window->languageButton()->menu()->actions();
        ASSERT_EQ(items.size(), 11);
        // Exactly one entry carries the tick. Checking this after each switch also catches a tick
        // left behind on the previous language.
        EXPECT_EQ(std::count_if(items.begin(), items.end(), [](QAction* a) { return a->text().endsWith("✓"); }), 1);
    }
}

// Every language of the menu is drawn with real glyphs, in its own words and in the window's:
// a script no installed font covers falls back to the empty box, glyph 0.
TEST(MainWindowFonts, EveryLanguageOfTheMenuHasGlyphsForItsTexts) {
    // Shapes the text without a widget. The line loop is needed because a layout yields glyph runs
    // only for lines that were created; it ends at the first invalid line, once the text is used
    // up.
    const auto boxed = [](const QString& text) {
        QTextLayout layout(text, QApplication::font());
        layout.beginLayout();
        while (layout.createLine().isValid()) {}
        layout.endLayout();
        for (const QGlyphRun& run : layout.glyphRuns())
            for (quint32 glyph : run.glyphIndexes())
                if (glyph == 0) return true;
        return false;
    };
    // This test does not use the fixture, so there is no TearDown to restore the shared language.
    const AppLanguage before = Localization::shared().language();
    for (AppLanguage language : AppLanguage::allCases()) {
        Localization::shared().setLanguage(language);
        for (const QString& text : {qs(std::string(language.nativeName())), windowLookedUp("Thêm camera"),
                                    windowLookedUp("Tách nền: TẮT"), windowLookedUp("OUTPUT ĐANG DỪNG")})
            EXPECT_FALSE(boxed(text)) << language.rawValue() << ": " << text.toStdString();
    }
    Localization::shared().setLanguage(before);
}

// In every language of the menu, at the smallest window and at full HD, with eight channels
// at the smallest tile reporting their figures, the outputs stopped, the banner up, keying on
// and off, and the selected channel's panel beside the grid: the header's texts are whole
// (or their buttons' symbols), the keying switch's word is whole beside its circle, the
// panel's labels are whole on one line or two, and a card's text that is cut ends in "…" and
// offers the whole text.
TEST_F(MainWindowTest, EveryTextIsWholeAtTheSmallestSizeInEachLanguage) {
    // The state starts with one channel, so seven calls bring it to eight and the last one comes
    // at the limit.
    for (int i = 0; i < 8; ++i) onState([](AppState& s) { s.addChannel(); });
    useRealPanel();
    defaults.set(MainWindow::tileWidthKey, MainWindow::minTileWidth);
    // Both runtimes are reported missing, which puts the banner up and takes height from the rest.
    // The tile width has to be in the defaults by now.
    open({false, false});
    // Figures with many digits, such as 59.94, 1920 by 1080 and 1234 dropped, make the cards'
    // lines long, which is the hard case for fitting them into the smallest tile.
    ChannelStats stats;
    stats.connected = true;
    stats.fps = 59.94;
    stats.modelFPS = 30;
    stats.latencyMs = 45;
    stats.workers = 2;
    stats.inferenceMs = 12;
    stats.width = 1920;
    stats.height = 1080;
    stats.dropped = 1234;
    stats.sharedWith = 1;
    // Sets selection and pause together and publishes once; the ids are returned as copies, so
    // they can be used off the state queue.
    const auto ids = onState([](AppState& s) {
        std::vector<Uuid> list;
        for (const auto& c : s.settings.channels) list.push_back(c.id);
        s.selectedChannelID = list.front();
        s.outputsPaused = true;
        s.changed.callAll();
        return list;
    });
    for (const Uuid& id : ids) StatsStore::shared().model(id)->setStats(stats);
    // isAncestorOf() is false for the widget itself, so the area has to be compared separately or
    // it would count as lying outside itself.
    const auto inside = [](QWidget* widget, QWidget* area) { return widget == area || area->isAncestorOf(widget); };
    for (const QSize size : {QSize(1000, 680), QSize(1920, 1080)}) {
        window->resize(size);
        for (const bool keying : {true, false}) {
            // Toggles only on a difference. The first size ends with keying off, so the second
            // size begins by switching it back on; toggling blindly would drift out of step with
            // the loop variable.
            if (window->toggleAllButton()->isOn() != keying) window->toggleAll();
            for (AppLanguage language : AppLanguage::allCases()) {
                Localization::shared().setLanguage(language);
                settle();
                const std::string where = std::string(language.rawValue()) + " at " + std::to_string(size.width()) +
                                          (keying ? ", keying on" : ", keying off");
                // A layout that needs more room than asked holds the window at a larger size. The
                // texts would then be judged with space the user does not have, so the pass stops
                // here.
                ASSERT_EQ(window->size(), size) << where;
                ASSERT_TRUE(window->pausedBadge()->isVisible()) << where;
                std::vector<std::string> cut;
                for (QWidget* widget : window->findChildren<QWidget*>()) {
                    // findChildren() also returns menus and other popups that are windows of their
                    // own; those are not laid out in this window and are skipped along with what
                    // is hidden.
                    if (!widget->isVisibleTo(window.get()) || widget->window() != window.get()) continue;
                    // The header and the panel keep their texts whole; only the keying
                    // switch's hotkey may give way there.
                    const bool mayCut = !inside(widget, window->header()) && !inside(widget, window->settingsPane());
                    if (widget == window->toggleAllButton()->hotkeyLabel()) continue;
                    if (auto why = cutText(widget, window.get(), mayCut)) cut.push_back(*why);
                }
                // The cuts are gathered before reporting. Two sizes, two keying states and eleven
                // languages make 44 passes, and a failure names all the widgets cut in that pass
                // at once.
                std::string list;
                for (const auto& line : cut) list += "  " + line + "\n";
                EXPECT_TRUE(cut.empty()) << where << ":\n" << list;

                ToggleAllSwitch* keyingSwitch = window->toggleAllButton();
                EXPECT_EQ(keyingSwitch->stateLabel()->text(), windowLookedUp(keying ? "Tách nền: BẬT" : "Tách nền: TẮT"));
                // Stricter than cutText(), which allows a pixel of slack: the label must be at
                // least as wide as its hint.
                EXPECT_GE(keyingSwitch->stateLabel()->width(), keyingSwitch->stateLabel()->sizeHint().width()) << where;
                EXPECT_EQ(keyingSwitch->circleColour(), keying ? Theme::accent() : Theme::stroke()) << where;
                EXPECT_TRUE(keyingSwitch->visibleRegion().contains(keyingSwitch->stateLabel()->geometry())) << where;
            }
        }
    }
    mainQueue->sync([&] { state->cancelPendingSave(); });
}

TEST_F(MainWindowTest, PreviewsKeepSixteenToNineAtEveryTileWidthAndSize) {
    for (int i = 0; i < 4; ++i) onState([](AppState& s) { s.addChannel(); });
    open();
    for (const QSize size : {QSize(1000, 680), QSize(1920, 1080)}) {
        window->resize(size);
        for (double tile : {260.0, 420.0, 900.0}) {
            window->setTileWidth(tile);
            settle();
            for (ChannelCard* card : window->cards()) {
                const QSize preview = card->preview()->size();
                // The height is a whole number of pixels, so one pixel either way is allowed: a
                // preview 400 wide may be 224 to 226 high.
                EXPECT_NEAR(preview.width() * 9.0 / 16.0, preview.height(), 1.0)
                    << preview.width() << "×" << preview.height() << " at tile " << tile;
            }
        }
    }
}

TEST_F(MainWindowTest, HeaderCarriesTheFileButtonsAndTabReachesEveryControl) {
    onState([](AppState& s) { s.addChannel(); });
    useRealPanel();
    open();
    EXPECT_EQ(window->saveButton()->text(), windowLookedUp("Lưu"));
    EXPECT_EQ(window->saveAsButton()->text(), windowLookedUp("Lưu thành…"));
    EXPECT_EQ(window->openButton()->text(), windowLookedUp("Mở…"));
    EXPECT_EQ(window->languageButton()->toolTip(), windowLookedUp("Ngôn ngữ giao diện"));

    // Every control the user can work takes the focus from Tab.
    std::vector<std::string> unreachable;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // A scroll bar is a QAbstractSlider too but is no stop for Tab, so it is left out by name.
        // ToggleSwitch is listed separately because it need not match any of the Qt classes before
        // it.
        const bool control = qobject_cast<QAbstractButton*>(widget) ||
                             (qobject_cast<QAbstractSlider*>(widget) && !widget->inherits("QScrollBar")) ||
                             qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<ToggleSwitch*>(widget);
        if (!control || !widget->isVisibleTo(window.get()) || widget->parentWidget()->inherits("QComboBox")) continue;
        // Tests the Tab bit rather than one policy, since Qt::StrongFocus and Qt::WheelFocus
        // include it. Widgets inside a combo box were skipped above; there the box itself is the
        // stop.
        if (!(widget->focusPolicy() & Qt::TabFocus))
            unreachable.push_back(widget->metaObject()->className() + std::string(" ") + widget->objectName().toStdString());
    }
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(unreachable.empty()) << unreachable.size() << " controls, first " << unreachable.front();

    // A switch focused from the keyboard is outlined, and Space flips it.
    ToggleSwitch* keying = window->cards().front()->keyingSwitch()->switchButton();
    // A widget takes the keyboard focus only in the active window; without this setFocus() would
    // merely be remembered and no ring would appear. The Tab reason makes it count as keyboard
    // focus.
    QApplication::setActiveWindow(window.get());
    keying->setFocus(Qt::TabFocusReason);
    settle();
    const auto rings = window->findChildren<QFocusFrame*>();
    // One frame serves the whole window and moves with the focus. A second one would mean the old
    // outline was left behind.
    ASSERT_EQ(rings.size(), 1);
    EXPECT_EQ(rings.front()->widget(), keying);
    EXPECT_TRUE(rings.front()->isVisible());
    const bool before = keying->isOn();
    QTest::keyClick(keying, Qt::Key_Space);
    settle();
    EXPECT_NE(keying->isOn(), before);

    // A switch at the end of its panel row is outlined on every side, not clipped by the row.
    const auto panelToggles = window->findChildren<EffectToggle*>();
    // Visible to the window is not enough in a scrolled panel: a toggle scrolled out of view has
    // an empty visible region, and its ring could not be judged.
    const auto shown = std::find_if(panelToggles.begin(), panelToggles.end(), [&](EffectToggle* toggle) {
        return toggle->isVisibleTo(window.get()) && !toggle->visibleRegion().isEmpty();
    });
    ASSERT_NE(shown, panelToggles.end());
    ToggleSwitch* rowEnd = (*shown)->switchButton();
    rowEnd->setFocus(Qt::TabFocusReason);
    settle();
    const auto ringsNow = window->findChildren<QFocusFrame*>();
    ASSERT_EQ(ringsNow.size(), 1);
    QFocusFrame* outline = ringsNow.front();
    ASSERT_EQ(outline->widget(), rowEnd);
    // The ring and the switch need not share a parent, so both are mapped to window coordinates
    // before being compared.
    const QRect ring(outline->mapTo(window.get(), QPoint()), outline->size());
    EXPECT_TRUE(ring.contains(QRect(rowEnd->mapTo(window.get(), QPoint()), rowEnd->size())));
    // If a surrounding row cut off one side, the visible part would be smaller than the ring's own
    // rectangle.
    EXPECT_EQ(outline->visibleRegion().boundingRect(), outline->rect());
    mainQueue->sync([&] { state->cancelPendingSave(); });
}

// Tab from the header walks every control of the window in screen order: the header left to
// right, the tile size and the cards in grid order, then the panel top to bottom; each stop
// shows the focus ring.
TEST_F(MainWindowTest, TabWalksEveryControlInScreenOrderEachWithARing) {
    onState([](AppState& s) {
        s.addChannel();
        s.addChannel();
    });
    useRealPanel();
    open();
    QApplication::setActiveWindow(window.get());
    QWidget* header = window->toggleAllButton()->parentWidget();
    const auto cards = window->cards();
    ASSERT_EQ(cards.size(), 3u);
    EffectPanel* panel = nullptr;
    for (EffectPanel* candidate : window->findChildren<EffectPanel*>())
        if (candidate->isVisible()) panel = candidate;
    ASSERT_TRUE(panel);
    // Where a stop lies: its part of the window in walking order, and the box it scrolls with.
    struct Place {
        // 0 is the header, 1 the tile size, 2 onwards the cards in grid order and 100 the panel.
        // Three cards take 2 to 4, so the panel's rank lies well above them.
        int rank;
        // Positions are compared only inside this box. For the panel it is the scrolled content,
        // not the viewport, so coordinates hold still when focusing a control scrolls the panel.
        QWidget* box;
    };
    const auto placeOf = [&](QWidget* widget) -> Place {
        if (header->isAncestorOf(widget)) return {0, header};
        for (size_t i = 0; i < cards.size(); ++i)
            if (cards[i] == widget || cards[i]->isAncestorOf(widget)) return {2 + int(i), cards[i]};
        if (panel == widget || panel->isAncestorOf(widget)) return {100, panel->widget()};
        return {1, window.get()};  // the tile size above the grid
    };

    QWidget* start = window->toggleAllButton();
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walk{start};
    // The bound keeps a walk that never comes back to its start, for instance one caught between
    // two widgets, from running forever; the assertion after the loop then reports it.
    for (int press = 0; press < 400; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        ASSERT_TRUE(now);
        const auto rings = window->findChildren<QFocusFrame*>();
        ASSERT_EQ(rings.size(), 1u);
        EXPECT_TRUE(rings.front()->widget() == now && rings.front()->isVisible())
            << now->metaObject()->className() << " shows no ring; ring on "
            << (rings.front()->widget() ? rings.front()->widget()->metaObject()->className() : "nothing") << " visible "
            << rings.front()->isVisible();
        // Left before the push, so the start stands in the walk once, at the front.
        if (now == start) break;
        walk.push_back(now);
    }
    ASSERT_EQ(QApplication::focusWidget(), start) << "Tab comes round to the header";

    for (size_t i = 1; i < walk.size(); ++i) {
        QWidget* before = walk[i - 1];
        QWidget* after = walk[i];
        const std::string names = std::string(before->metaObject()->className()) + " → " + after->metaObject()->className() +
                                  " \"" + after->property("text").toString().toStdString() + "\"";
        const Place from = placeOf(before), to = placeOf(after);
        // Ranks may stay or rise but not fall. A step from the second card (3) back to the first
        // (2) fails here, before any coordinates are compared.
        ASSERT_LE(from.rank, to.rank) << names;
        // Order by position only makes sense within one box. The box itself can also be a stop,
        // and mapTo() needs a true ancestor, so such pairs are passed over.
        if (from.rank != to.rank || !from.box->isAncestorOf(before) || !to.box->isAncestorOf(after)) continue;
        const QRect a(before->mapTo(from.box, QPoint()), before->size());
        const QRect b(after->mapTo(to.box, QPoint()), after->size());
        // Two stops share a row when their vertical spans overlap. With a from 10 to 29, a b
        // starting at 15 is on the same row and must not start further left; one starting at 29 is
        // taken as the next row.
        const bool sameRow = b.top() < a.bottom() && a.top() < b.bottom();
        if (sameRow) {
            EXPECT_GE(b.left(), a.left()) << names << ": left to right";
        } else {
            // QRect::bottom() is the last pixel row inside the rectangle, and one pixel less is
            // still accepted. A step upwards lands here too and fails, since b then starts above
            // the end of a.
            EXPECT_GE(b.top(), a.bottom() - 1) << names << ": top to bottom";
        }
    }
    EXPECT_EQ(placeOf(walk.back()).rank, 100) << "the panel comes last";

    // Every control is a stop.
    std::vector<std::string> missed;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) ||
                             (qobject_cast<QAbstractSlider*>(widget) && !widget->inherits("QScrollBar")) ||
                             qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget);
        // Tab passes over disabled controls, so they are not expected in the walk.
        if (!control || !widget->isVisibleTo(window.get()) || !widget->isEnabled() ||
            widget->parentWidget()->inherits("QComboBox"))
            continue;
        // Of a row of exclusive choices Tab reaches the chosen one; the arrows move along it.
        auto* button = qobject_cast<QAbstractButton*>(widget);
        // An unchecked member of an exclusive group is reached with the arrow keys, so its absence
        // from the walk is right.
        if (button && button->group() && button->group()->exclusive() && !button->isChecked()) continue;
        // The order check covers only the stops that were made; this one finds a control that the
        // walk left out.
        if (std::find(walk.begin(), walk.end(), widget) == walk.end())
            missed.push_back(widget->metaObject()->className() + std::string(" ") + widget->property("text").toString().toStdString());
    }
    EXPECT_TRUE(missed.empty()) << missed.size() << " controls missed, first " << missed.front();
    mainQueue->sync([&] { state->cancelPendingSave(); });
}

}  // namespace
}  // namespace veltrin::ui
