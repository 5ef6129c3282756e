// The frame road, the engine choice, live updates, outputs and statistics of a channel on
// the manual clock: fake sources, fake engines, fake outputs and the recording renderer.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ChannelRig.h"
#include "i18n/Localization.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/ModelCatalog.h"
#include "pipeline/FrameSync.h"
#include "video/OutputStatusBoard.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

// The text the channel is expected to show when masks stop coming. The test passes it through
// Localization before comparing, so it serves as the lookup key and has to match the channel's own
// wording character for character, accents and dash included.
const std::string maskText =
    "Model không trả mask liên tục — output đang giữ khung sạch cuối. Thử tắt/bật tách nền hoặc khởi động lại app.";

// An engine that can be told apart by name and does no keying. The engine choice test sends no
// frames, so what matters there is which maker was called and how often, and makeMatte can answer
// with nothing.
class NamedEngine final : public MatteEngine {
public:
    explicit NamedEngine(std::string name) : m_name(std::move(name)) {}
    std::string displayName() const override { return m_name; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override { return std::nullopt; }
    void reset() override {}

private:
    std::string m_name;
};

// Runs a channel step by step without real time. A test builds its channel from environment(),
// then frames() moves the manual clock, emits a camera frame and drains the queues, so the
// expectations that follow see finished work. Statistics handed to the window collect in
// `published`, and the channels are kept in `channels` so that drain() and TearDown() reach them.
// The rig is declared first because the members below it take its clock while they are being
// built.
class ChannelFrameRoad : public testing::Test {
protected:
    ChannelFrameRoad() {
        // Committed command buffers run at once, so a drawn frame is complete when drain()
        // returns. The buffer lifetime test switches this off to hold a frame in flight.
        static_cast<RecordingBackend*>(backend.get())->runOnCommit = true;
    }

    Channel::Environment environment() {
        auto e = rig.environment();
        e.renderBackend = backend;
        e.frameSync = &frameSync;
        e.statusBoard = &board;
        // RVM is reported as missing whatever the machine has. The engine choice test replaces
        // this answer case by case.
        e.engines.rvmAvailable = [] { return false; };
        return e;
    }
    std::shared_ptr<Channel> started(const ChannelSettings& settings) {
        auto channel = Channel::create(settings, environment());
        // Set before start(), so that the statistics published while connecting are recorded too.
        channel->setOnStats([this](const ChannelStats& stats) { published.push_back(stats); });
        channels.push_back(channel);
        channel->start();
        drain();
        return channel;
    }
    /// One frame from the camera and the clock one step on, drained.
    void frames(int count, double step = ChannelRig::step) {
        for (int i = 0; i < count; ++i) {
            // The clock moves before the frame is emitted, so consecutive frames arrive `step`
            // apart and rates and fades can be worked out exactly.
            rig.clock->advance(step);
            rig.emit(camera.identifier);
            drain();
        }
    }
    void drain() {
        // The recording backend keeps what it ran, and with it the renderer's output buffers.
        static_cast<RecordingBackend*>(backend.get())->forgetCompleted();
        // The rig is drained on both sides of the channels' work queues: the first pass finishes
        // work that may feed a channel, the second takes what the channels handed back. These
        // channels come from Channel::create rather than rig.make, so their queues are run here.
        rig.drain();
        for (auto& channel : channels) channel->workQueue()->runUntilIdle();
        rig.drain();
    }
    void TearDown() override {
        for (auto& channel : channels) {
            // stop() leaves its work on the channel's queue, so the queue is run before the
            // members go. `published` is declared after `channels` and is destroyed before it,
            // while the statistics callback still points to it.
            channel->stop();
            channel->workQueue()->runUntilIdle();
        }
        rig.drain();
    }

    ChannelRig rig;
    std::shared_ptr<RenderBackend> backend = std::make_shared<RecordingBackend>();
    FrameSync frameSync{rig.clock};
    // Declared ahead of `board`, whose initializer copies this pointer; members are built in the
    // order they are declared.
    std::shared_ptr<SerialQueue> boardQueue = std::make_shared<SerialQueue>("board", rig.clock, SerialQueue::Threading::manual);
    OutputStatusBoard board{{rig.clock, boardQueue, [] { return std::filesystem::path("/nonexistent/outputs.json"); },
                             [] { return 0.0; }}};
    std::vector<std::shared_ptr<Channel>> channels;
    std::vector<ChannelStats> published;
};

}  // namespace

TEST_F(ChannelFrameRoad, KeyedFramesAreDrawnPreviewedAndCounted) {
    auto channel = started(rig.settings(camera));
    frames(1);
    EXPECT_EQ(channel->preview().serial, 1u);
    // A rate needs an interval between two stamps. The second frame supplies one of 0.0625 s, and
    // 1 / 0.0625 gives the 16 expected below.
    EXPECT_EQ(channel->recoveryState().stats.fps, 0);  // one stamp: no rate yet
    frames(1);
    EXPECT_EQ(channel->preview().serial, 2u);
    EXPECT_DOUBLE_EQ(channel->recoveryState().stats.fps, 16);  // 1 / step
    EXPECT_EQ(channel->recoveryState().stats.width, 4);
    EXPECT_EQ(channel->recoveryState().stats.activeFormat.fourCC, "BGRA");
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_EQ(channel->roadState().dropped, 0);
}

// Two channels on one camera share one engine run a frame: the one that follows counts the
// masks it is handed in its model rate, as the one that leads counts its own, instead of
// keeping whatever rate it had when it last ran its engine.
TEST_F(ChannelFrameRoad, AChannelKeyedByAnotherChannelsEngineRunCountsThoseMasksInItsModelRate) {
    auto first = started(rig.settings(camera, "A"));
    auto second = started(rig.settings(camera, "B"));
    // 40 frames at 1/16 s are 2.5 s, long enough for both model rates to settle near 16.
    frames(40);
    const ChannelStats a = first->recoveryState().stats;
    const ChannelStats b = second->recoveryState().stats;
    // Taking the smaller rate means the test need not know which channel led. A follower whose
    // handed masks went uncounted would pull the minimum below 15.
    EXPECT_GE(std::min(a.modelFPS, b.modelFPS), 15.0) << a.modelFPS << " and " << b.modelFPS;
}

// Failures are counted in a row and the error appears at the thirtieth. The test stops one short
// of it, crosses it, goes one past it and then lets a single good mask clear everything.
TEST_F(ChannelFrameRoad, ThirtyResultsWithoutMaskSetTheEngineErrorOnce) {
    auto channel = started(rig.settings(camera));
    frames(2);
    rig.setEnginesFail(true);
    frames(29);
    EXPECT_FALSE(channel->recoveryState().stats.engineError);
    EXPECT_EQ(channel->roadState().consecutiveMaskFailures, 29);
    // Taken after 29 failures, so the one extra publication expected below belongs to the
    // thirtieth, which announces the error without needing a drawn picture.
    const size_t before = published.size();
    const uint64_t serial = channel->preview().serial;
    frames(1);
    EXPECT_EQ(channel->recoveryState().stats.engineError, Localization::shared().string(maskText));
    ASSERT_EQ(published.size(), before + 1);
    EXPECT_TRUE(published.back().engineError);
    frames(1);
    // The thirty-first failure leaves the error as it is and publishes nothing more, so a lasting
    // fault does not flood the window.
    EXPECT_EQ(published.size(), before + 1);
    EXPECT_EQ(channel->preview().serial, serial);  // the outputs keep the last picture
    // Each result without a mask counts as dropped: 29 + 1 + 1 = 31. The two good frames at the
    // start add nothing.
    EXPECT_EQ(channel->roadState().dropped, 31);

    // One result with a mask is enough to clear the error and set the run of failures back to 0,
    // so a later error needs thirty new failures in a row.
    rig.setEnginesFail(false);
    frames(1);
    EXPECT_FALSE(channel->recoveryState().stats.engineError);
    EXPECT_EQ(channel->roadState().consecutiveMaskFailures, 0);
}

TEST_F(ChannelFrameRoad, ARoadThatFellBehindDrawsTheNewestResultAndDropsTheOlder) {
    auto e = environment();
    std::vector<Channel::RoadTimes> drawn;
    // The hook is part of the environment and has to be in place before the channel is created,
    // which is why this test does not use started().
    e.onPublished = [&drawn](const Channel::RoadTimes& times) { drawn.push_back(times); };
    auto channel = Channel::create(rig.settings(camera), e);
    channels.push_back(channel);
    channel->start();
    drain();

    rig.clock->advance(ChannelRig::step);
    // The arrival time of the first frame. The second comes 0.01 s later, so the one picture drawn
    // must carry `older + 0.01`.
    const double older = rig.clock->now();
    rig.emit(camera.identifier);
    rig.clock->advance(0.01);
    rig.emit(camera.identifier);  // both are keyed before the work queue gets to the first
    drain();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_DOUBLE_EQ(drawn[0].arrival, older + 0.01);
    // The manual clock stands still during drain(), so the three times may be equal; what must
    // hold is that they never run backwards.
    EXPECT_LE(drawn[0].arrival, drawn[0].renderStart);
    EXPECT_LE(drawn[0].renderStart, drawn[0].published);
    EXPECT_EQ(channel->roadState().dropped, 1);

    frames(2);  // a road that keeps up draws every result
    // One picture from the crowded step and two from these frames make 3, and the drop count stays
    // at 1.
    EXPECT_EQ(drawn.size(), 3u);
    EXPECT_EQ(channel->roadState().dropped, 1);
}

TEST_F(ChannelFrameRoad, PassthroughSubmitsWithoutMatteAndDrawsUnkeyed) {
    auto settings = rig.settings(camera);
    settings.backgroundMode = BackgroundMode::passthrough;
    auto channel = started(settings);
    frames(3);
    // No engine may run in passthrough, while the preview serial below shows that all three frames
    // were still drawn.
    for (auto& engine : rig.engines) EXPECT_EQ(engine->runs.load(), 0);
    EXPECT_EQ(channel->preview().serial, 3u);
}

TEST_F(ChannelFrameRoad, PassthroughWaitsForItsKeyedTwinOrDropsWhenItIsAhead) {
    auto settings = rig.settings(camera);
    settings.backgroundMode = BackgroundMode::passthrough;
    auto channel = started(settings);
    // The twin rendered 0.6 s ago: drawn at once.
    frameSync.keyedRendered(camera.id(), rig.clock->now());
    frames(1, 0.6);
    EXPECT_EQ(channel->preview().serial, 1u);
    // The twin is already past the frame: dropped and counted.
    frameSync.keyedRendered(camera.id(), rig.clock->now() + 1);
    frames(1);
    EXPECT_EQ(channel->preview().serial, 1u);
    EXPECT_EQ(channel->roadState().dropped, 1);
}

TEST_F(ChannelFrameRoad, MatteSwitchFadesOverAThirdOfASecondAndAPauseStepsAtMostATenth) {
    auto settings = rig.settings(camera);
    auto channel = started(settings);
    frames(1);
    EXPECT_FLOAT_EQ(channel->roadState().matteMixLinear, 1);
    settings.matteEnabled = false;
    channel->update(settings);
    frames(2);  // two steps of 1/16 s
    // The mix falls linearly from 1 to 0 over 0.35 s, and each frame takes off its share of the
    // elapsed time. Two steps of 0.0625 s take 0.179 each and leave about 0.643.
    EXPECT_NEAR(channel->roadState().matteMixLinear, 1 - 2 * (0.0625 / 0.35), 1e-5);
    // A gap of 2 s would finish the fade in one jump. The step is capped at 0.1 s, so this frame
    // takes off 0.286 and leaves about 0.357.
    frames(1, 2.0);
    EXPECT_NEAR(channel->roadState().matteMixLinear, 1 - 2 * (0.0625 / 0.35) - 0.1 / 0.35, 1e-5);
    // The remaining 0.357 needs two ordinary steps. Eight would overshoot far below zero, so this
    // also shows that the mix stops at 0.
    frames(8);
    EXPECT_FLOAT_EQ(channel->roadState().matteMixLinear, 0);
}

TEST_F(ChannelFrameRoad, CrossfadeEndsOnceItsTimeHasRunOut) {
    auto settings = rig.settings(camera);
    settings.sourceTransition = SourceTransition::fade;
    settings.sourceFadeSeconds = 0;  // treated as 0.05 s
    auto channel = started(settings);
    frames(1);
    settings.source = otherCamera;
    channel->update(settings);
    drain();
    // Three frames 0.03 s apart span 0.06 s from the first to the last, which is past the 0.05 s
    // minimum even if the fade starts with the first new frame. A transitionStart of 0 means that
    // no fade is running.
    for (int i = 0; i < 3; ++i) {
        rig.clock->advance(0.03);
        rig.emit(otherCamera.identifier);
        drain();
    }
    EXPECT_EQ(channel->roadState().transitionStart, 0);  // ended after 0.06 s
}

TEST_F(ChannelFrameRoad, EngineChoiceFollowsTheNameAndWhatLoads) {
    // One row is what the channel is given and what it must do: `engine` is the maker that has to
    // be called, `slots` how many engines it has to make, and `note` whether a fallback note must
    // be present.
    struct Case {
        const char* label;
        std::optional<std::string> model;
        const char* matAnyoneEnv;
        bool keyerThrows, matAnyonePresent, rvm;
        int processors;
        std::string engine;
        int slots;
        bool note;
    };
    // A choice that loads leaves no note, and one that cannot load moves on and leaves one. A
    // throwing keyer goes to RVM when that is present and otherwise to the composite engine. The
    // composite rows differ in slots because of the processor count: 4 cores give 2, 32 give 6.
    const std::vector<Case> cases{
        {"system keyer", std::string("builtin:apple-background"), nullptr, false, false, false, 4, "keyer", 1, false},
        {"keyer throws, RVM present", std::string("builtin:apple-background"), nullptr, true, false, true, 4, "rvm", 1, true},
        {"keyer throws, no RVM, 32 cores", std::nullopt, nullptr, true, false, false, 32, "composite", 6, true},
        {"MatAnyone present", std::nullopt, "matanyone", false, true, false, 4, "matanyone", 1, false},
        {"MatAnyone missing, 4 cores", std::nullopt, "matanyone", false, false, false, 4, "composite", 2, true},
        {"RVM named, RVM present", std::string("builtin:rvm-vision"), nullptr, false, false, true, 4, "rvm", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.matAnyoneEnv) {
            setenv("VELTRIN_ENGINE", c.matAnyoneEnv, 1);
        } else {
            // The variable belongs to the whole process, so a row without it has to remove what an
            // earlier row set.
            unsetenv("VELTRIN_ENGINE");
        }
        std::map<std::string, int> made;
        auto e = environment();
        // Without the rig's installer the channel makes its own choice from the makers in
        // `e.engines`, which is what is under test.
        e.installEngines = nullptr;
        e.pipeline.processorCount = c.processors;
        auto maker = [&made](std::string name, bool throws) {
            return [&made, name, throws]() -> std::shared_ptr<MatteEngine> {
                // Thrown before the count goes up, so an engine that failed to load leaves no
                // entry in `made`.
                if (throws) throw std::runtime_error("effect off");
                ++made[name];
                return std::make_shared<NamedEngine>(name);
            };
        };
        e.engines.systemKeyer = maker("keyer", c.keyerThrows);
        e.engines.matAnyoneModels = [&] { return c.matAnyonePresent; };
        e.engines.matAnyone = maker("matanyone", false);
        e.engines.rvmAvailable = [&] { return c.rvm; };
        e.engines.rvm = [&](int) -> std::shared_ptr<MatteEngine> { ++made["rvm"]; return std::make_shared<NamedEngine>("rvm"); };
        e.engines.composite = maker("composite", false);
        auto settings = rig.settings(camera);
        settings.modelFileName = c.model;
        auto channel = Channel::create(settings, e);
        channels.push_back(channel);
        channel->start();
        drain();
        // Checked before the lookup below, because operator[] on a map inserts a missing key and
        // would change the size.
        EXPECT_EQ(made.size(), 1u);
        EXPECT_EQ(made[c.engine], c.slots);
        EXPECT_EQ(channel->roadState().engineFallbackNote.has_value(), c.note);
        if (c.matAnyoneEnv && !c.matAnyonePresent) {  // the note says why
            EXPECT_EQ(channel->roadState().engineFallbackNote, MatAnyoneError(MatAnyoneError::Kind::notBuiltIn).description());
        }
        if (c.keyerThrows) {
            // The text of the exception is carried into the note unchanged.
            EXPECT_EQ(channel->roadState().engineFallbackNote, "effect off");
        }
    }
    // Later tests in this process must not inherit the choice.
    unsetenv("VELTRIN_ENGINE");
}

TEST_F(ChannelFrameRoad, OutputsFollowNamesAndSwitchesAndJoinTheirFailures) {
    using Role = Channel::OutputRole;
    auto settings = rig.settings(camera);
    settings.ndiEnabled = true;
    auto channel = started(settings);
    auto names = channel->roadState().runningNames;
    EXPECT_EQ(names[size_t(Role::syphon)], "Veltrin 1");
    // The side-by-side outputs take the main name plus a suffix, spelled with its accent for frame
    // sharing and without it for NDI.
    EXPECT_EQ(names[size_t(Role::pairSyphon)], "Veltrin 1 Kép");
    EXPECT_EQ(names[size_t(Role::ndi)], "Veltrin 1");
    EXPECT_EQ(names[size_t(Role::pairNDI)], "Veltrin 1 Kep");
    EXPECT_FALSE(names[size_t(Role::rawSyphon)]);

    // Renaming frame sharing restarts its two servers and leaves NDI alone; nothing else moves.
    const int loads = rig.engineLoads, made = rig.sourcesMade(camera.identifier);
    settings.syphonName = "Stage";
    channel->update(settings);
    drain();
    names = channel->roadState().runningNames;
    EXPECT_EQ(names[size_t(Role::syphon)], "Stage");
    EXPECT_EQ(names[size_t(Role::pairSyphon)], "Stage Kép");
    EXPECT_EQ(rig.output(Role::ndi).starts, 1);
    EXPECT_EQ(rig.output(Role::syphon).starts, 2);
    EXPECT_EQ(rig.engineLoads, loads);
    EXPECT_EQ(rig.sourcesMade(camera.identifier), made);

    settings.ndiEnabled = false;
    channel->update(settings);
    drain();
    names = channel->roadState().runningNames;
    EXPECT_FALSE(names[size_t(Role::ndi)]);
    EXPECT_FALSE(names[size_t(Role::pairNDI)]);
    EXPECT_FALSE(rig.output(Role::pairNDI).isRunning());

    // Both main outputs are made to start again, NDI by switching it back on and frame sharing by
    // a new name, so that two failures fall into one pass. Their texts are joined with the frame
    // sharing one first.
    rig.output(Role::ndi).failStart = true;
    rig.output(Role::syphon).failStart = true;
    settings.ndiEnabled = true;
    settings.syphonName = "Stage 2";
    channel->update(settings);
    drain();
    const auto error = channel->recoveryState().stats.lastErrorText;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, OutputError(OutputError::Kind::createFailed, "Stage 2").description() + " · " +
                          OutputError(OutputError::Kind::createFailed, "Veltrin 1").description());
    // An output that failed to start has no running name. This is what lets the next update try
    // "Stage 2" again although the frame sharing name has not changed.
    EXPECT_FALSE(channel->roadState().runningNames[size_t(Role::syphon)]);

    rig.output(Role::ndi).failStart = false;
    rig.output(Role::syphon).failStart = false;
    settings.ndiName = "Out";
    channel->update(settings);
    drain();
    EXPECT_FALSE(channel->recoveryState().stats.lastErrorText);
    EXPECT_EQ(channel->roadState().runningNames[size_t(Role::syphon)], "Stage 2");
}

// Every output the settings ask for has one state in the statistics the window and the status
// board receive: a failed start says why, a running output says what it reports, the side-by-side
// frame sharing shares the main output's lost daemon, and a lost source sends nothing anywhere.
TEST_F(ChannelFrameRoad, EveryOutputAskedForReportsItsStateAtEachHandOver) {
    using Role = Channel::OutputRole;
    using Kind = OutputState::Kind;
    auto settings = rig.settings(camera);
    settings.ndiEnabled = true;
    settings.ndiName = "Net";
    auto channel = started(settings);
    // Set once the outputs are running, so the rename below is what runs into the failure.
    rig.output(Role::ndi).failStart = true;
    rig.output(Role::pairNDI).failStart = true;
    settings.ndiName = "Net 2";
    channel->update(settings);
    drain();
    const std::string refused = OutputError(OutputError::Kind::createFailed, "Net 2").description();
    const std::string lost = "mất kết nối với PipeWire";
    const std::string noPicture = Localization::shared().string("không có hình từ nguồn");
    // Reads the last statistics handed over, not the live outputs, so a change shows here after
    // the next hand-over. The order is main frame sharing, main NDI, paired frame sharing, paired
    // NDI, and the indexes below rely on it.
    auto states = [&] {
        std::vector<std::pair<std::string, OutputState>> named;
        for (const auto& report : published.back().outputs) named.emplace_back(report.name, report.state);
        return named;
    };
    using Named = std::vector<std::pair<std::string, OutputState>>;
    frames(1);
    EXPECT_EQ(states(), (Named{{"Veltrin 1", {}},
                               {"Net 2", OutputState::notSending(refused)},
                               {"Veltrin 1 Kép", {}},
                               {"Net 2 Kep", OutputState::notSending(OutputError(OutputError::Kind::createFailed,
                                                                                  "Net 2 Kep").description())}}));
    EXPECT_EQ(published.back().outputs[1].family, OutputReport::Family::ndi);

    rig.output(Role::syphon).setLiveState(OutputState::notSending(lost));
    // Four frames of 0.0625 s make the 0.25 s between two hand-overs.
    frames(4);  // the next hand-over
    EXPECT_EQ(states()[0].second, OutputState::notSending(lost));
    EXPECT_EQ(states()[2].second, OutputState::notSending(lost)) << "the waiting pair shares the lost daemon";
    rig.output(Role::pairSyphon).setLiveState({Kind::sending, {}});
    frames(4);
    EXPECT_EQ(states()[2].second.kind, Kind::sending) << "a receiver proves its own connection";

    // The runtime comes back: the failed outputs start by themselves within a few seconds,
    // tried again every two seconds, not on every frame.
    rig.output(Role::syphon).setLiveState({Kind::sending, {}});
    rig.output(Role::pairSyphon).setLiveState({});
    // The count so far includes the failed attempts, so the check below measures what the recovery
    // alone adds.
    const int tries = rig.output(Role::ndi).starts;
    rig.output(Role::ndi).failStart = false;
    rig.output(Role::pairNDI).failStart = false;
    frames(40);  // 2.5 s
    EXPECT_EQ(states()[0].second.kind, Kind::sending);
    EXPECT_EQ(states()[1], (std::pair<std::string, OutputState>{"Net 2", {}}));
    EXPECT_EQ(states()[2].second.kind, Kind::waiting);
    EXPECT_EQ(states()[3], (std::pair<std::string, OutputState>{"Net 2 Kep", {}}));
    EXPECT_EQ(rig.output(Role::ndi).starts, tries + 1) << "a running output is not started again";
    // A lost daemon is reported as a state and does not restart an output that is already running.
    EXPECT_EQ(rig.output(Role::syphon).starts, 1);

    // A lost source overrides what the outputs report about themselves, including the one that was
    // sending a moment ago.
    rig.source(camera.identifier)->fail(SourceError(SourceError::Kind::disconnected));
    drain();
    for (const auto& [name, state] : states()) EXPECT_EQ(state, OutputState::notSending(noPicture)) << name;

    settings.syphonEnabled = settings.ndiEnabled = false;
    channel->update(settings);
    drain();
    EXPECT_TRUE(published.back().outputs.empty()) << "an output switched off is not asked for";
}

TEST_F(ChannelFrameRoad, EngineChangeReloadsAndKeepsDelivering) {
    auto settings = rig.settings(camera);
    auto channel = started(settings);
    frames(2);
    const int loads = rig.engineLoads;
    settings.modelFileName = "builtin:rvm-vision";
    channel->update(settings);
    drain();
    // A new model name costs exactly one load. The serial then rises with both following frames,
    // so the channel draws again straight after the reload.
    EXPECT_EQ(rig.engineLoads, loads + 1);
    const uint64_t serial = channel->preview().serial;
    frames(2);
    EXPECT_EQ(channel->preview().serial, serial + 2);
    EXPECT_TRUE(channel->recoveryState().stats.connected);
    EXPECT_FALSE(channel->recoveryState().waitingForRelease);
}

TEST_F(ChannelFrameRoad, EvaluationNotesTheFallbackAndWritesTheNameAsText) {
    // The channel name is full of printf conversions. Used as a format string it would read
    // arguments that do not exist, so the log line has to contain it literally.
    auto channel = started(rig.settings(camera, "%s%n %d"));
    rig.clearLines();
    // 17 × 0.0625 s = 1.0625 s, just past the first evaluation.
    frames(17);  // past 1 s after creation
    const auto state = channel->recoveryState().stats;
    ASSERT_TRUE(state.autoTierNote);
    // Says what keys here and where the model goes, not how another platform's build bundles it.
    EXPECT_NE(state.autoTierNote->find(ModelCatalog::userModelsFolder().string()), std::string::npos);
    EXPECT_EQ(rig.count("[%s%n %d] out "), 1u);
    // The hand-over to the window comes at most every 0.25 s.
    const size_t before = published.size();
    const uint64_t serial = channel->preview().serial;
    frames(16);
    EXPECT_EQ(channel->preview().serial, serial + 16);
    // 16 frames cover 1 s, which holds about four hand-overs of 0.25 s. The bounds of 3 and 5
    // allow for where the last one fell, while all 16 pictures are still drawn.
    EXPECT_LE(published.size() - before, 5u);
    EXPECT_GE(published.size() - before, 3u);
}

TEST_F(ChannelFrameRoad, AFramesBuffersLiveUntilTheBackendIsDoneWithThem) {
    auto& recording = static_cast<RecordingBackend&>(*backend);
    auto channel = started(rig.settings(camera));
    // Switched off after the start and before the frame, so this frame's command buffers stay
    // committed but not run.
    recording.runOnCommit = false;  // the backend has not run anything yet
    rig.clock->advance(ChannelRig::step);
    rig.emit(camera.identifier);
    drain();
    std::weak_ptr<PixelBuffer> mask;
    for (auto& engine : rig.engines) {
        std::lock_guard guard(engine->m_lock);
        if (!engine->masks.empty()) mask = engine->masks.back();
        // The fake engines keep their masks alive themselves. Once these references are gone, a
        // mask that has not expired must be held by the frame still in flight.
        engine->masks.clear();
    }
    EXPECT_FALSE(mask.expired());
    // The frame's release buffer waits, uncompleted, with the frame's buffers in its hands.
    CommandBufferRef release;
    for (const auto& buffer : recording.committed()) {
        if (buffer->label() == "Veltrin.frame.release") release = buffer;
    }
    ASSERT_TRUE(release);
    EXPECT_NE(release->status(), CommandBuffer::Status::completed);
    recording.completeAll(false);
    recording.forgetCompleted();
    // Put back so that the draining in TearDown() completes buffers as usual.
    recording.runOnCommit = true;
}
