// The window in a show: the real application (state, channel manager, engines, renderer) with
// four channels keying media files, the main window on Qt's offscreen platform (or the display
// given), and a scripted user clicking and editing at random for a set time: selecting cards,
// flipping keying per channel and for all, typing channel names, dragging the panel's sliders
// and the tile width with the mouse, stepping sliders with keys, picking from the panel's
// menus, pressing the menu bar's keys (the channel digits, rescan, the view modes, keying for
// all, full screen), and now and then removing a channel and adding it
// back on its clip.
//
// Reports, once a second on standard error and in a summary on standard output:
// - survival: the run reached its end (a crash ends the process: the caller sees its status);
// - memory: resident size after the first minute and at the end, and the growth between, with
//   the resident size at every full minute, to tell growth that goes on from growth that levels
//   off;
// - previews: for every 10 s window after the first minute, the fewest new pictures a listed
//   channel offered its card (sampled once a second, so at most 10), and the fewest its card
//   painted (a card scrolled out of view paints nothing, so that figure is a lower bound).
//
//   veltrin_bench_WindowSoak [--seconds N] [--seed S]      (default 300 s, seed 1)
//
// The random choices are seeded, so a run can be repeated; the clips are made with ffmpeg into
// a temporary folder, and settings go to a temporary home, never the user's.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "support/TempDir.h"
#include "ui/AppCommands.h"
#include "ui/ChannelCard.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/ChannelPreviewSource.h"
#include "ui/EffectPanel.h"
#include "ui/EffectToggle.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPanel.h"
#include "ui/ToggleAllSwitch.h"

namespace veltrin {
namespace {

using RealClock = std::chrono::steady_clock;

/// What the program holds from malloc now (arenas in use and mapped blocks): growth of the
/// resident size without growth of this is memory the allocator keeps for reuse, not a leak.
double heapInUseMegabytes() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::filesystem::path makeClip(const std::filesystem::path& folder, int index) {
    const auto file = folder / ("clip" + std::to_string(index) + ".mp4");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1280x720:r=30:d=20' -vf "
                                "'hue=h=" + std::to_string(index * 70) + "' -pix_fmt yuv420p -c:v libx264 -g 30 '" +
                                file.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", file.string().c_str());
        std::exit(2);
    }
    return file;
}

/// Counts the new pictures the window's surfaces read, per channel.
class CountingPreview : public ui::PreviewSource {
public:
    CountingPreview(std::shared_ptr<ui::PreviewSource> inner, std::atomic<uint64_t>& seen)
        : m_inner(std::move(inner)), m_seen(seen) {}
    ui::PreviewFrame previewFrame() const override {
        ui::PreviewFrame frame = m_inner->previewFrame();
        if (frame.picture && frame.serial != m_last) {
            m_last = frame.serial;
            m_seen.fetch_add(1, std::memory_order_relaxed);
        }
        return frame;
    }

private:
    std::shared_ptr<ui::PreviewSource> m_inner;
    std::atomic<uint64_t>& m_seen;
    mutable uint64_t m_last = 0;
};

/// Counts the shortcuts Qt delivered to the window's actions: proof the menu keys landed.
class ShortcutCounter : public QObject {
public:
    int delivered = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Shortcut) ++delivered;
        return QObject::eventFilter(watched, event);
    }
};

/// A mouse drag across `widget`, from one point to another in a few moves.
void drag(QWidget* widget, QPoint from, QPoint to) {
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
    constexpr int steps = 6;
    for (int i = 1; i <= steps; ++i) QTest::mouseMove(widget, from + (to - from) * i / steps);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, to);
}

/// A drag of a horizontal or vertical slider's handle to a random place along it.
void dragSlider(QSlider* slider, std::mt19937& random) {
    const int span = std::max(1, slider->maximum() - slider->minimum());
    const bool across = slider->orientation() == Qt::Horizontal;
    const int length = across ? slider->width() : slider->height();
    const auto at = [&](int value) {
        const int offset = QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value, length - 1);
        return across ? QPoint(offset, slider->height() / 2) : QPoint(slider->width() / 2, offset);
    };
    drag(slider, at(slider->value()), at(slider->minimum() + int(random() % unsigned(span + 1))));
}

struct Run {
    double seconds = 300;
    unsigned seed = 1;
};

Run parse(int argc, char** argv) {
    Run run;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) run.seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0) run.seed = unsigned(std::atoi(argv[++i]));
    }
    return run;
}

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    using namespace veltrin;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const Run run = parse(argc, argv);
    test::PathsRedirect paths;
    test::TempDir clips;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 4; ++i) files.push_back(makeClip(clips.path(), i));

    QApplication application(argc, argv);
    auto stateQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.state");
    const std::shared_ptr<AppState> state = startApplication(stateQueue);
    const auto mediaSource = [&](size_t i) {
        return SourceDescriptor{SourceKind::media, files[i].string(), files[i].filename().string()};
    };
    stateQueue->sync([&] {
        while (state->settings.channels.size() < 4) state->addChannel();
        for (size_t i = 0; i < 4; ++i) {
            ChannelSettings channel = state->settings.channels[i];
            channel.source = mediaSource(i);
            if (auto binding = state->binding(channel.id)) binding->set(channel);
        }
    });

    std::mutex countsLock;
    std::map<Uuid, std::unique_ptr<std::atomic<uint64_t>>> pictures;  // guarded by countsLock
    const auto counter = [&](const Uuid& id) -> std::atomic<uint64_t>& {
        std::lock_guard guard(countsLock);
        auto& slot = pictures[id];
        if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
        return *slot;
    };

    ui::MainWindow::Environment environment;
    environment.confirmRemove = [](const QString&) { return true; };
    environment.previewFor = [&](const Uuid& id) -> std::shared_ptr<const ui::PreviewSource> {
        const auto manager = state->manager;  // set once by the start-up
        return std::make_shared<CountingPreview>(std::make_shared<ui::ChannelPreviewSource>(manager, id), counter(id));
    };
    environment.makePanel = [state](const Uuid& channel, QWidget* parent) -> QWidget* {
        auto binding = ui::AppStateChannelBinding::make(state, channel);
        return binding ? ui::SettingsPanel::make(std::move(binding), parent) : nullptr;
    };
    auto window = std::make_unique<ui::MainWindow>(state, std::move(environment));
    window->resize(1400, 900);
    window->show();

    // The menu bar's keys a user presses in a show. Left out: those that open a dialog (save,
    // open, the preset prompt, the hotkey sheet), quit, adding or closing a channel (the soak
    // keeps its four on their clips), and the emergency stop (it stops every preview on purpose).
    using ui::AppCommands;
    const std::vector<QKeySequence> menuKeys = {
        AppCommands::shortcut(Qt::ControlModifier, Qt::Key_1),
        AppCommands::shortcut(Qt::ControlModifier, Qt::Key_2),
        AppCommands::shortcut(Qt::ControlModifier, Qt::Key_3),
        AppCommands::shortcut(Qt::ControlModifier, Qt::Key_4),
        AppCommands::shortcut(Qt::ControlModifier, Qt::Key_R),
        AppCommands::shortcut(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_M),
        AppCommands::shortcut(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_G),
        AppCommands::shortcut(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_A),
        AppCommands::shortcut(Qt::ControlModifier | Qt::AltModifier, Qt::Key_B),
        QKeySequence(Qt::Key_F11),
    };
    ShortcutCounter shortcuts;
    application.installEventFilter(&shortcuts);

    std::mt19937 random(run.seed);
    const auto pick = [&](size_t count) { return size_t(random() % std::max<size_t>(count, 1)); };
    std::map<std::string, int> actions;
    const auto shownPanel = [&]() -> ui::EffectPanel* {
        for (ui::EffectPanel* panel : window->findChildren<ui::EffectPanel*>())
            if (panel->isVisible()) return panel;
        return nullptr;
    };
    const auto act = [&] {
        const auto cards = window->cards();
        std::vector<ui::ChannelCard*> live;
        for (ui::ChannelCard* card : cards)
            if (card->isEnabled()) live.push_back(card);
        ui::EffectPanel* panel = shownPanel();
        switch (random() % 100) {
            case 0 ... 19:
                if (live.empty()) break;
                QTest::mouseClick(live[pick(live.size())]->nameLabel(), Qt::LeftButton);
                ++actions["select"];
                break;
            case 20 ... 29:
                if (live.empty()) break;
                QTest::mouseClick(live[pick(live.size())]->keyingSwitch(), Qt::LeftButton);
                ++actions["keying"];
                break;
            case 30 ... 33:
                QTest::mouseClick(window->toggleAllButton(), Qt::LeftButton);
                ++actions["keying all"];
                break;
            case 34 ... 45:
                if (!panel) break;
                QTest::keyClicks(panel->nameField(), QString(QChar(u'a' + char16_t(random() % 26))));
                if (panel->nameField()->text().size() > 24) panel->nameField()->clear();
                ++actions["type name"];
                break;
            case 46 ... 65: {
                if (!panel) break;
                auto sliders = panel->findChildren<QSlider*>();
                sliders.removeIf([](QSlider* s) { return !s->isVisible() || !s->isEnabled(); });
                if (sliders.empty()) break;
                QSlider* slider = sliders[pick(sliders.size())];
                if (random() % 2) {
                    dragSlider(slider, random);
                    ++actions["drag slider"];
                } else {
                    slider->setFocus();
                    const auto key = random() % 2 ? Qt::Key_PageUp : Qt::Key_PageDown;
                    for (int i = 0; i < 3; ++i) QTest::keyClick(slider, key);
                    ++actions["step slider"];
                }
                break;
            }
            case 66 ... 79: {
                // The offscreen platform hands activation to any window shown (a tooltip, a
                // popup) and to none once it goes; a user's click brings the window back.
                if (!window->isActiveWindow()) QApplication::setActiveWindow(window.get());
                QTest::keySequence(window.get(), menuKeys[pick(menuKeys.size())]);
                ++actions["menu key"];
                break;
            }
            case 80 ... 87: {
                if (!panel) break;
                auto boxes = panel->findChildren<QComboBox*>();
                boxes.removeIf([&](QComboBox* b) {
                    // The source picker would take a channel off its clip; the soak keeps four.
                    return !b->isVisible() || !b->isEnabled() || b == panel->sourcePicker() || b->count() < 2;
                });
                if (boxes.empty()) break;
                QComboBox* box = boxes[pick(boxes.size())];
                box->setCurrentIndex(int(pick(size_t(box->count()))));
                ++actions["menu pick"];
                break;
            }
            case 88 ... 95:
                dragSlider(window->tileSlider(), random);
                ++actions["drag tile width"];
                break;
            default: {
                // A channel removed, and a new one added on the same clip right after (the
                // state queue runs the two in order).
                if (live.size() < 4) break;
                const size_t which = pick(4);
                Uuid id;
                stateQueue->sync([&] { id = state->settings.channels.at(which).id; });
                window->requestRemove(id);
                stateQueue->async([&, which] {
                    state->addChannel();
                    ChannelSettings channel = state->settings.channels.back();
                    channel.source = mediaSource(which);
                    if (auto binding = state->binding(channel.id)) binding->set(channel);
                });
                ++actions["remove and add"];
                break;
            }
        }
    };

    // Once a second: memory, and the pictures each listed channel's card painted.
    const auto start = RealClock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(RealClock::now() - start).count(); };
    double memoryAfterMinute = 0;
    std::vector<std::pair<double, double>> memoryPerMinute;  // resident, heap in use
    std::map<Uuid, uint64_t> windowStart;
    double windowBegan = 0;
    uint64_t fewestPerWindow = UINT64_MAX, fewestOffered = UINT64_MAX;
    int frozenWindows = 0, stalledWindows = 0, windows = 0;
    // A channel added lately may still be loading its engine: its windows are told apart.
    constexpr double youngSeconds = 30;
    int youngStalledWindows = 0;
    std::map<Uuid, double> firstListed;
    std::map<Uuid, std::unique_ptr<ui::ChannelPreviewSource>> probes;
    std::map<Uuid, uint64_t> lastSerial, offeredStart;
    std::map<Uuid, std::unique_ptr<std::atomic<uint64_t>>> offeredCounts;
    const auto offered = [&](const Uuid& id) -> std::atomic<uint64_t>& {
        auto& slot = offeredCounts[id];
        if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
        return *slot;
    };
    QTimer sampler;
    sampler.setInterval(1000);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double now = elapsed();
        const double memory = residentMegabytes();
        const double heap = heapInUseMegabytes();
        if (now >= 60.0 * double(memoryPerMinute.size() + 1)) memoryPerMinute.push_back({memory, heap});
        if (now >= 60 && memoryAfterMinute == 0) {
            memoryAfterMinute = memory;
            windowBegan = now;
            windowStart.clear();
        }
        std::vector<Uuid> listed;
        stateQueue->sync([&] {
            for (const auto& channel : state->settings.channels) listed.push_back(channel.id);
        });
        // The pictures each listed channel offers its card, read here as the card's surface
        // reads them, so that a card scrolled out of view still counts.
        for (const Uuid& id : listed) {
            firstListed.try_emplace(id, now);
            auto& probe = probes[id];
            if (!probe) probe = std::make_unique<ui::ChannelPreviewSource>(state->manager, id);
            const uint64_t serial = probe->previewFrame().serial;
            auto& last = lastSerial[id];
            if (serial != last) {
                last = serial;
                offered(id).fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (memoryAfterMinute > 0 && now - windowBegan >= 10) {
            // Only channels listed for the whole window count: a new one starts with its clip.
            for (const Uuid& id : listed) {
                const auto began = windowStart.find(id);
                if (began == windowStart.end()) continue;
                const uint64_t painted = counter(id).load() - began->second;
                fewestPerWindow = std::min(fewestPerWindow, painted);
                if (painted == 0) ++frozenWindows;
                const uint64_t produced = offered(id).load() - offeredStart[id];
                fewestOffered = std::min(fewestOffered, produced);
                if (produced == 0) {
                    ++stalledWindows;
                    if (now - firstListed[id] < youngSeconds) ++youngStalledWindows;
                }
            }
            ++windows;
            windowBegan = now;
            windowStart.clear();
        }
        if (memoryAfterMinute > 0)
            for (const Uuid& id : listed)
                if (!windowStart.count(id)) {
                    windowStart[id] = counter(id).load();
                    offeredStart[id] = offered(id).load();
                }
        std::fprintf(stderr, "t=%.0fs rss=%.1fMB heap=%.1fMB cards=%zu\n", now, memory, heap, window->cards().size());
    });
    QTimer user;
    user.setInterval(100);
    QObject::connect(&user, &QTimer::timeout, act);
    QTimer::singleShot(int(run.seconds * 1000), &application, &QApplication::quit);
    sampler.start();
    user.start();
    application.exec();
    user.stop();
    sampler.stop();

    const double memoryAtEnd = residentMegabytes();
    std::printf("window soak: %.0f s, seed %u, 4 channels on media clips, %s platform\n", elapsed(), run.seed,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  survived: yes\n");
    std::printf("  resident: %.1f MB after the first minute, %.1f MB at the end, growth %.1f MB\n", memoryAfterMinute,
                memoryAtEnd, memoryAtEnd - memoryAfterMinute);
    std::printf("  at each full minute, resident / malloc heap in use (MB):");
    for (size_t i = 0; i < memoryPerMinute.size(); ++i)
        std::printf(" %zu: %.1f / %.1f", i + 1, memoryPerMinute[i].first, memoryPerMinute[i].second);
    std::printf("\n");
    std::printf("  menu keys delivered to the window's actions: %d\n", shortcuts.delivered);
    std::printf("  previews offered (sampled once a second): %d windows of 10 s, fewest new pictures of a "
                "channel in one: %llu, channel-windows without one: %d (%d of them within %.0f s of the channel "
                "being added)\n",
                windows, (unsigned long long)(fewestOffered == UINT64_MAX ? 0 : fewestOffered), stalledWindows,
                youngStalledWindows, youngSeconds);
    std::printf("  previews painted (cards in view only): fewest in one window: %llu, channel-windows without one: %d\n",
                (unsigned long long)(fewestPerWindow == UINT64_MAX ? 0 : fewestPerWindow), frozenWindows);
    std::printf("  user actions:");
    for (const auto& [name, count] : actions) std::printf(" %s %d,", name.c_str(), count);
    std::printf("\n");
    std::fflush(stdout);
    window.reset();
    endApplication(stateQueue, *state, "soak over");
    // As the application does: the channels are not torn down at the end.
    _exit(0);
}
