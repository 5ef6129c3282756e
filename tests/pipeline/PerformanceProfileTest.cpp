/*
 * Checks how hardware readings become a performance profile, and how the system probe gets those
 * readings from files. Most profile tests feed scripted values through a fake probe and drive
 * polling by hand with a manual clock and queue, so a change in the probe shows up only after the
 * next tick. The system probe tests write small file trees into temporary directories and ask the
 * probe to read them, with no dependence on the host. One test runs the watch queue beside a
 * reader thread, and the last one uses the real machine, so it checks bounds instead of exact
 * values.
 */
#include "pipeline/PerformanceProfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/NotificationCenter.h"
#include "i18n/Localization.h"
#include "i18n/TranslationTable.h"
#include "support/TempDir.h"

using namespace veltrin;

namespace {

// Each override returns the current field, so a test can change a value between ticks and the next
// poll sees it.
struct ScriptedProbe : PerformanceProbe {
    // The unit is bytes: 16 * 2^30 must come out as exactly 16.0 from ramGB(), so a GB here is
    // 2^30 bytes.
    double memory = 16.0 * double(1ull << 30);
    std::optional<int> cores = 8;
    int processors = 8;
    std::optional<std::string> gpu = "llvmpipe";
    bool apple = false;
    MemoryPressure pressure = MemoryPressure::normal;
    bool isHot = false;

    double physicalMemoryBytes() override { return memory; }
    std::optional<int> performanceCores() override { return cores; }
    int activeProcessorCount() override { return processors; }
    std::optional<std::string> gpuName() override { return gpu; }
    bool appleSilicon() override { return apple; }
    MemoryPressure memoryPressure() override { return pressure; }
    bool hot() override { return isHot; }
};

// The observer captures this, so an instance must stay where it was built. Members are destroyed
// in reverse order, which lets go of the profile before the center and the counter its observer
// increments.
struct Watched {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<SerialQueue>("watch", clock, SerialQueue::Threading::manual);
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
    NotificationCenter center;
    int posts = 0;
    std::shared_ptr<PerformanceProfile> profile;

    Watched() {
        // Registered before the profile exists, so a post made during creation or the first queue
        // run would be counted too.
        center.addObserver(PerformanceProfile::changed, [this](const Notification&) { ++posts; });
        profile = PerformanceProfile::create(probe, queue, center);
        queue->runUntilIdle();
    }
    // Time moves first, by one poll interval, so that the poll falling due is run by the drain
    // that follows.
    void tick() {
        clock->advance(PerformanceProfile::defaultPollSeconds);
        queue->runUntilIdle();
    }
};

// Replaces any earlier content. The temporary stream closes at the end of its statement, so the
// text is in the file before a probe reads it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(PerformanceProfile, BudgetFollowsMemoryCoresAndGpu) {
    struct Case { double ram; int cores; bool apple; int budget; };
    // Memory and cores each cap the budget: 19.9 GB stays at 2 even with 12 cores, while 80 GB
    // with 5 cores stays at 3. Where rows differ only in the apple flag, the budget without it is
    // half: 64 GB with 8 cores gives 8 or 4. The 19.9 and 20 rows pin the edge of a memory step.
    const Case cases[] = {
        {16, 8, true, 2},   {16, 8, false, 1},  {19.9, 12, true, 2}, {20, 5, true, 3},   {32, 5, false, 2},
        {32, 8, true, 4},   {32, 6, false, 2},  {40, 4, true, 3},    {64, 4, false, 3},  {64, 8, false, 4},
        {64, 8, true, 8},   {80, 5, true, 3},   {128, 10, true, 12}, {128, 10, false, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PerformanceProfile::rvmBudget(c.ram, c.cores, c.apple), c.budget)
            << c.ram << " GB, " << c.cores << " cores, apple " << c.apple;
    }
}

TEST(PerformanceProfile, MissingProbeValuesFallBack) {
    Watched w;
    EXPECT_DOUBLE_EQ(w.profile->ramGB(), 16.0);
    EXPECT_EQ(w.profile->performanceCores(), 8);
    EXPECT_EQ(w.profile->gpuName(), "llvmpipe");

    // No hybrid topology and no GPU driver: half the processors, at least one; "?".
    for (const auto& [processors, cores] : {std::pair{12, 6}, {7, 3}, {1, 1}}) {
        auto probe = std::make_shared<ScriptedProbe>();
        // An empty optional, not zero, means the topology is unknown. The halving is integer
        // division: 7 processors give 3, and 1 gives 0, which is raised to 1.
        probe->cores.reset();
        probe->processors = processors;
        probe->gpu.reset();
        const auto profile = PerformanceProfile::create(probe, w.queue, w.center);
        EXPECT_EQ(profile->performanceCores(), cores);
        EXPECT_EQ(profile->gpuName(), "?");
        EXPECT_FALSE(profile->appleSilicon());
    }
}

TEST(PerformanceProfile, PostsOnlyWhenPressureOrHeatChanges) {
    Watched w;
    // A first reading of normal is not a change, so starting the watch posts nothing.
    EXPECT_EQ(w.posts, 0);
    EXPECT_FALSE(w.profile->statusWarning());

    w.probe->pressure = MemoryPressure::warning;
    w.tick();
    EXPECT_EQ(w.posts, 1);
    EXPECT_EQ(w.profile->statusWarning(), Localization::shared().string(PerformanceProfile::memoryWarningText));
    // The pressure is still warning, so this poll must leave the count at 1.
    w.tick();
    EXPECT_EQ(w.posts, 1);

    w.probe->pressure = MemoryPressure::normal;
    w.tick();
    EXPECT_EQ(w.posts, 2);
    EXPECT_FALSE(w.profile->statusWarning());

    w.probe->isHot = true;
    w.tick();
    EXPECT_EQ(w.posts, 3);
    EXPECT_EQ(w.profile->statusWarning(), Localization::shared().string(PerformanceProfile::hotText));

    // Memory pressure wins over heat; going back to normal leaves the heat text.
    w.probe->pressure = MemoryPressure::critical;
    w.tick();
    EXPECT_EQ(w.profile->statusWarning(), Localization::shared().string(PerformanceProfile::memoryCriticalText));
    w.probe->pressure = MemoryPressure::normal;
    w.tick();
    // Up from 3: one post for the rise to critical and one for the return to normal, although heat
    // stayed on throughout.
    EXPECT_EQ(w.posts, 5);
    EXPECT_EQ(w.profile->statusWarning(), Localization::shared().string(PerformanceProfile::hotText));
}

TEST(PerformanceProfile, WatchingStopsWithTheProfile) {
    Watched w;
    // This must drop the last owner. If the queued polling kept the profile alive, the tick below
    // would see critical pressure and post.
    w.profile.reset();
    w.probe->pressure = MemoryPressure::critical;
    w.tick();
    EXPECT_EQ(w.posts, 0);
}

TEST(PerformanceProfile, MatteChannelsAtLeastOneAndReportsChange) {
    Watched w;
    // Zero is raised to one, which matches the starting count, so no change is reported.
    EXPECT_FALSE(w.profile->setMatteChannels(0));
    EXPECT_TRUE(w.profile->setMatteChannels(3));
    EXPECT_FALSE(w.profile->setMatteChannels(3));
    EXPECT_EQ(w.profile->matteChannels(), 3);
}

TEST(PerformanceProfile, WarningTextsAreTranslatedKeys) {
    const auto tables = translationTables();
    for (const char* key : {PerformanceProfile::memoryWarningText, PerformanceProfile::memoryCriticalText,
                            PerformanceProfile::hotText}) {
        // A key counts as known when at least one table has an entry for it; it need not be in all
        // of them.
        const bool known = std::any_of(tables.begin(), tables.end(),
                                       [&](const TranslationTable& t) { return t.find(key) != nullptr; });
        EXPECT_TRUE(known) << key;
        EXPECT_EQ(std::string_view(key).find("macOS"), std::string_view::npos);
    }
}

// The warning is read by the settings panel while the watch queue posts changes.
TEST(PerformanceProfile, WarningReadsWhileWatching) {
    auto probe = std::make_shared<ScriptedProbe>();
    // Set before the profile is created, so the probe is never written while the queue may be
    // reading it.
    probe->pressure = MemoryPressure::warning;
    auto queue = std::make_shared<SerialQueue>("watch", std::make_shared<ManualClock>());
    NotificationCenter center;
    auto profile = PerformanceProfile::create(probe, queue, center);
    std::thread reader([&] {
        // What a read returns here depends on timing, so the results are dropped and the value is
        // checked only after the queue is idle.
        for (int i = 0; i < 200; ++i) (void)profile->statusWarning();
    });
    queue->runUntilIdle();
    // A std::thread that is still joinable when destroyed ends the program, and the reader uses
    // the profile until it finishes.
    reader.join();
    EXPECT_TRUE(profile->statusWarning());
}

TEST(SystemPerformanceProbe, PressureFromStallInformation) {
    // The avg10 figures decide the level. A "some" value of 9.99 is still normal and 10.00 is a
    // warning, so the limit is inclusive. An avg10 of nan counts as normal even beside an avg60 of
    // 80, and empty text is normal as well.
    const std::pair<std::string_view, MemoryPressure> cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::normal},
        {"some avg10=9.99 avg60=0 avg300=0 total=1\nfull avg10=4.99 avg60=0 avg300=0 total=1\n", MemoryPressure::normal},
        {"some avg10=10.00 avg60=0 avg300=0 total=1\nfull avg10=1.00 avg60=0 avg300=0 total=1\n",
         MemoryPressure::warning},
        {"some avg10=50.00 avg60=0 avg300=0 total=1\nfull avg10=5.00 avg60=0 avg300=0 total=1\n",
         MemoryPressure::critical},
        {"some avg60=80.00 avg10=nan\n", MemoryPressure::normal},
        {"", MemoryPressure::normal},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(SystemPerformanceProbe::pressureFromStallText(text), level) << text;
    }
}

TEST(SystemPerformanceProbe, ReadsTopologyHeatAndPressureBelowItsRoots) {
    test::TempDir sys, proc;
    // Built once over empty roots, where absent files mean no core count, no heat and normal
    // pressure. The same object must pick up the files written later, so readings cannot be cached
    // from this first round.
    SystemPerformanceProbe probe(sys.path(), proc.path());
    EXPECT_EQ(probe.performanceCores(), std::nullopt);
    EXPECT_FALSE(probe.hot());
    EXPECT_EQ(probe.memoryPressure(), MemoryPressure::normal);

    // Hybrid: performance CPUs 0-3 are two cores with two threads each.
    const auto cpu = sys.path() / "devices/system/cpu";
    writeText(sys.path() / "devices/cpu_core/cpus", "0-3\n");
    for (int i = 0; i < 4; ++i) {
        // i / 2 gives CPUs 0 and 1 core id 0, and CPUs 2 and 3 core id 1. With one package, that
        // makes two distinct cores out of four CPUs.
        writeText(cpu / ("cpu" + std::to_string(i)) / "topology/core_id", std::to_string(i / 2) + "\n");
        writeText(cpu / ("cpu" + std::to_string(i)) / "topology/physical_package_id", "0\n");
    }
    EXPECT_EQ(probe.performanceCores(), 2);

    const auto zone = sys.path() / "class/thermal/thermal_zone0";
    writeText(zone / "trip_point_0_type", "active\n");
    writeText(zone / "trip_point_0_temp", "50000\n");
    writeText(zone / "trip_point_1_type", "passive\n");
    writeText(zone / "trip_point_1_temp", "90000\n");
    // Far above the active trip point of 50000 yet not hot, because only the passive one counts
    // here. One step more reaches 90000, and equality is enough.
    writeText(zone / "temp", "89999\n");
    EXPECT_FALSE(probe.hot());
    writeText(zone / "temp", "90000\n");
    EXPECT_TRUE(probe.hot());

    writeText(proc.path() / "pressure/memory", "some avg10=12.00 avg60=0 avg300=0 total=1\n");
    EXPECT_EQ(probe.memoryPressure(), MemoryPressure::warning);
}

TEST(SystemPerformanceProbe, BigLittleCoresByCapacity) {
    test::TempDir sys, proc;
    const auto cpu = sys.path() / "devices/system/cpu";
    writeText(cpu / "online", "0-5\n");
    for (int i = 0; i < 6; ++i) {
        // CPUs 0-3 get the lower capacity and 4-5 the higher, so the two with the top value are
        // the performance cores. Each CPU has its own core id, so no threads are merged.
        writeText(cpu / ("cpu" + std::to_string(i)) / "cpu_capacity", i < 4 ? "446\n" : "1024\n");
        writeText(cpu / ("cpu" + std::to_string(i)) / "topology/core_id", std::to_string(i) + "\n");
    }
    SystemPerformanceProbe probe(sys.path(), proc.path());
    EXPECT_EQ(probe.performanceCores(), 2);
    // Once all six capacities are equal there is no faster group to count, so the answer is empty
    // instead of 6.
    writeText(cpu / "cpu0/cpu_capacity", "1024\n");
    for (int i = 1; i < 4; ++i) writeText(cpu / ("cpu" + std::to_string(i)) / "cpu_capacity", "1024\n");
    EXPECT_EQ(probe.performanceCores(), std::nullopt);
}

TEST(PerformanceProfile, SharedProbesThisMachine) {
    const PerformanceProfile& profile = PerformanceProfile::shared();
    EXPECT_GT(profile.ramGB(), 0.0);
    EXPECT_GE(profile.performanceCores(), 1);
    EXPECT_FALSE(profile.gpuName().empty());
    EXPECT_GE(profile.totalRVMBudget(), 1);
    // Comparing addresses shows that repeated calls return the same object.
    EXPECT_EQ(&profile, &PerformanceProfile::shared());
}
