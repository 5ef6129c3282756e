// The application with its window, started as main() starts it, on Qt's offscreen platform (its
// global keys on a private Xvfb) and on a machine without a camera: a clip in the media library
// and an NDI sender on the network (the test runtime) reach the settings panel's picker, the
// quick-source chips and the diagnostics report without anyone asking for a rescan; a chip
// switches the channel, a key recorded on the clip's chip, pressed, switches it to the clip, and
// a clip added from the panel is listed by the rescan that follows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <filesystem>

#include "FakeNDI.h"
#include "app/WindowApp.h"
#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestClips.h"
#include "ui/AppCommands.h"
#include "ui/EffectPanel.h"
#include "ui/QuickSourceList.h"
#include "video/SharedSourceRegistry.h"
#include "video/model/MediaLibrary.h"
// Last: the X headers define macros that Qt's headers would trip over.
#include "channel/support/XTestKeyboard.h"

namespace veltrin {
namespace {

using test::ScopedEnvironment;

template <class F>
auto onState(WindowApplication& running, F work) {
    decltype(work(*running.state)) result{};
    running.mainQueue->sync([&] { result = work(*running.state); });
    return result;
}

TEST(WindowApplication, OffersTheClipAndTheNDISenderFoundAtStart) {
    test::PathsRedirect paths;
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    test::XvfbServer keys;
    ASSERT_FALSE(keys.display().empty()) << "Xvfb did not start";
    ScopedEnvironment display("DISPLAY", keys.display().c_str());
    ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnvironment render("VELTRIN_RENDER_BACKEND", "cpu");
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-no-bus");

    test::FakeNDI& ndi = test::FakeNDI::load();
    const char* senders[] = {"STUDIO (Cam 1)", "STAGE (Veltrin Kênh 1)"};
    ndi.set_sources(senders, 2);
    test::TempDir media;
    const auto clip = test::makeClip(media.path(), "rehearsal", {.extension = "mp4", .codec = "mpeg4"});
    MediaLibrary::add({clip});
    const SourceDescriptor clipSource{SourceKind::media, clip.string(), clip.filename().string()};
    const SourceDescriptor sender{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"};

    int argc = 1;
    char name[] = "veltrin";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    WindowApplication running = startWindowApplication(std::nullopt);

    // The window's appearance started the scan; nothing else is asked for.
    const auto found = [&] { return onState(running, [](AppState& s) { return !s.isScanning && !s.sources.empty(); }); };
    ASSERT_TRUE(QTest::qWaitFor(found, 20000));
    QCoreApplication::processEvents();
    const auto sources = onState(running, [](AppState& s) { return s.sources; });
    EXPECT_NE(std::find(sources.begin(), sources.end(), clipSource), sources.end());
    EXPECT_NE(std::find(sources.begin(), sources.end(), sender), sources.end());
    for (const auto& source : sources) EXPECT_EQ(source.displayName.find("Veltrin"), std::string::npos) << "our own output";

    ui::EffectPanel* panel = nullptr;
    for (auto* candidate : running.window->findChildren<ui::EffectPanel*>())
        if (candidate->isVisible()) panel = candidate;
    ASSERT_TRUE(panel) << "the selected channel's settings panel shows";
    QStringList listed;
    for (int i = 0; i < panel->sourcePicker()->count(); ++i) listed << panel->sourcePicker()->itemText(i);
    EXPECT_TRUE(listed.contains(QString::fromStdString(clipSource.displayName))) << listed.join(" | ").toStdString();
    EXPECT_TRUE(listed.contains(QString::fromStdString(sender.displayName))) << listed.join(" | ").toStdString();

    auto* chips = panel->findChild<ui::QuickSourceList*>();
    ASSERT_TRUE(chips);
    ASSERT_TRUE(chips->chipNameButton(sender.id()));
    ASSERT_TRUE(chips->chipKeyCell(clipSource.id()));
    chips->chipNameButton(sender.id())->click();
    const auto channelSource = [&] {
        return onState(running, [](AppState& s) { return s.settings.channels.front().source; });
    };
    EXPECT_EQ(channelSource(), sender);

    // A key recorded on the clip's chip is a global key; pressing it switches to the clip.
    chips->chipKeyCell(clipSource.id())->click();
    ASSERT_EQ(chips->recordingSourceID(), clipSource.id());
    chips->handleCapturedKey({XK_k, 0x1800});
    EXPECT_FALSE(chips->recordingSourceID().has_value());
    test::XTestKeyboard keyboard(keys.display());
    ASSERT_TRUE(keyboard.isOpen());
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_TRUE(QTest::qWaitFor([&] { return channelSource() == clipSource; }, 10000));

    const std::string report = onState(running, [](AppState& s) {
        return ui::AppCommands::diagnosticsReport(s, StatsStore::shared(), SharedSourceRegistry::shared().activeSources());
    });
    const std::string counted = formatText(Localization::shared().string("Nguồn tìm thấy: %@\n"), {sources.size()});
    EXPECT_NE(report.find(counted), std::string::npos) << report;
    EXPECT_NE(report.find("] " + clipSource.displayName + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[NDI] " + sender.displayName + "\n"), std::string::npos) << report;

    // A clip added from the panel becomes the channel's source and is listed by the rescan
    // that follows, with its chip.
    const auto encore = media.path() / "encore.mp4";
    std::filesystem::copy_file(clip, encore);
    const SourceDescriptor encoreSource{SourceKind::media, encore.string(), encore.filename().string()};
    QTimer chooser;
    int tries = 0;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog) {
            dialog->selectFile(QString::fromStdString(encore.string()));
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (++tries > 500 && QApplication::activeModalWidget()) {
            ADD_FAILURE() << "not the file dialog";
            QApplication::activeModalWidget()->close();
        }
    });
    chooser.start(10);
    panel->addMediaButton()->click();
    chooser.stop();
    EXPECT_EQ(channelSource(), encoreSource);
    const auto encoreListed = [&] {
        const auto now = onState(running, [](AppState& s) { return s.sources; });
        return std::find(now.begin(), now.end(), encoreSource) != now.end() && chips->chipNameButton(encoreSource.id());
    };
    EXPECT_TRUE(QTest::qWaitFor(encoreListed, 20000));

    running.window.reset();
    running.mainQueue->sync([&] { running.state->manager->syncChannels({}); });
    endApplication(running.mainQueue, *running.state, "test");
}

}  // namespace
}  // namespace veltrin
