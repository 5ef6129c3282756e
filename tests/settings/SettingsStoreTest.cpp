/*
 * Exercises loading and saving of the settings document, the boot marker and the preset files on a
 * real but redirected folder. A load reads the file, merges it with defaults, migrates and
 * normalizes it, and writes it back only if something changed; a document it cannot use is copied
 * or moved aside and defaults are returned. Saves carry sequence numbers, so a late snapshot
 * cannot replace a newer one. The store's hooks and the log sink are process-wide, which is why
 * each test holds a StoreSandbox that sets them up and clears them again.
 */
#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/FileIO.h"
#include "base/JsonText.h"
#include "base/SystemLog.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "settings/SettingsMerge.h"
#include "support/TempDir.h"

using namespace veltrin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Redirected folders, captured log lines and restored hooks for one test.
class StoreSandbox {
public:
    // The sink locks because saves also run on worker threads. The hardware facts are fixed so
    // that loading without a file gives the same result on every machine.
    StoreSandbox() {
        SystemLog::setSinkForTesting([this](const std::string& line) {
            std::lock_guard guard(m_linesLock);
            m_lines.push_back(line);
        });
        SettingsStore::setHardwareFactsProvider([] { return SettingsStore::HardwareFacts{32, true}; });
    }
    // The hooks are cleared in the destructor body, while the members still exist: the log sink
    // captures this object and would otherwise append to a destroyed vector.
    ~StoreSandbox() {
        SettingsStore::setFileWriterForTesting({});
        SettingsStore::setFileMoverForTesting({});
        SettingsStore::setHardwareFactsProvider({});
        SystemLog::setSinkForTesting({});
        DiagnosticsLog::shared().flush();  // before the redirected folders go away
    }

    fs::path folder() const { return m_paths.root() / "config" / "Veltrin"; }
    fs::path settingsFile() const { return folder() / "settings.json"; }
    // Writes the file directly, past the store and its writer hook, so a test can place any text
    // there. A failed ASSERT ends only this helper; the test itself goes on.
    void store(const std::string& text) {
        fs::create_directories(folder());
        ASSERT_TRUE(writeFileAtomically(settingsFile(), text));
    }
    std::string stored() const { return readFile(settingsFile()).value_or("<none>"); }
    // Finds copies by the end of their name, in whatever order the folder gives them. The folder
    // must exist already, or the iterator throws.
    std::vector<fs::path> rescueCopies() const {
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (entry.path().filename().string().ends_with("broken.json")) copies.push_back(entry.path());
        }
        return copies;
    }
    bool logged(const std::string& part) {
        std::lock_guard guard(m_linesLock);
        for (const std::string& line : m_lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    // Declared first and so destroyed last: the redirected folders outlive the captured lines and
    // their lock.
    test::PathsRedirect m_paths;
    std::mutex m_linesLock;
    std::vector<std::string> m_lines;
};

// A default document whose migration counters are current. Loading it has nothing to migrate, so a
// test using it sees only the effect it sets up itself.
AppSettings normalDocument() {
    AppSettings s;
    s.setCountersCurrent();
    return s;
}

}  // namespace

TEST(SettingsStore, FirstStartGivesCurrentCountersAndWritesNothing) {
    StoreSandbox box;
    const AppSettings s = SettingsStore::load();
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].name, "Camera 1");
    EXPECT_EQ(s.matteTuningVersion, 4);
    EXPECT_EQ(s.lowLatencyVersion, 1);
    EXPECT_EQ(s.bestDefaultsVersion, 6);
    EXPECT_EQ(s.sharpVersion, 1);
    EXPECT_EQ(s.outputsVersion, 2);
    EXPECT_TRUE(s.showPreviewAtFullRate);
    EXPECT_FALSE(fs::exists(box.settingsFile()));
    EXPECT_TRUE(fs::is_directory(box.folder()));

    // Full-rate preview needs both the memory and the GPU flag: 16 GiB with the flag is too
    // little, 20 GiB with it is enough, and 64 GiB without it is not. Since loading without a file
    // writes nothing, each pass through the loop is again a first start.
    const struct {
        double ram;
        bool gpu;
        bool fullRate;
    } hardware[] = {{16, true, false}, {20, true, true}, {64, false, false}};
    for (const auto& h : hardware) {
        // The row is captured by value because the provider stays installed until the sandbox
        // clears it, after the loop variable is gone.
        SettingsStore::setHardwareFactsProvider([h] { return SettingsStore::HardwareFacts{h.ram, h.gpu}; });
        EXPECT_EQ(SettingsStore::load().showPreviewAtFullRate, h.fullRate) << h.ram << " GiB";
    }
}

TEST(SettingsStore, SaveThenLoadRoundTripsAndANormalDocumentIsNotRewritten) {
    StoreSandbox box;
    AppSettings s = normalDocument();
    s.channels.push_back(ChannelSettings::makeDefault(1));
    s.channels[1].source = SourceDescriptor{SourceKind::ndi, "HOST (A)", "HOST (A)"};
    s.hiddenQuickSources = {"ndi|B"};
    EXPECT_EQ(SettingsStore::save(s), SettingsStore::SaveResult::written);
    const std::string text = box.stored();
    EXPECT_EQ(text, prettyJson(s.toJson()));
    EXPECT_LT(text.find("\"autoReconnect\""), text.find("\"channels\"")) << "keys are sorted";

    const fs::file_time_type before = fs::last_write_time(box.settingsFile());
    // A save replaces the file by renaming a new one over it, which changes the inode. That
    // reveals a rewrite even when it falls within the resolution of the file's timestamp.
    const auto inode = [&] {
        struct stat info {};
        ::stat(box.settingsFile().c_str(), &info);
        return info.st_ino;
    };
    const auto inodeBefore = inode();
    EXPECT_EQ(SettingsStore::load(), s);
    EXPECT_EQ(inode(), inodeBefore) << "an already normal document is not written at load";
    EXPECT_EQ(fs::last_write_time(box.settingsFile()), before);
}

TEST(SettingsStore, LoadMigratesNormalizesAndSavesWhenSomethingChanged) {
    StoreSandbox box;
    // An empty object has counters of 0, so every migration is due. The result is saved at once,
    // and the comparison below includes the channel's newly drawn id, which must be the one on
    // disk or it would change at each start.
    box.store("{}");
    const AppSettings s = SettingsStore::load();
    EXPECT_EQ(s.sharpVersion, 1);
    EXPECT_EQ(s.bestDefaultsVersion, 6);
    EXPECT_TRUE(s.showPreviewAtFullRate) << "the hardware choice is only for a missing file";
    EXPECT_EQ(SettingsMerge::decodeAppSettings(box.stored()), s);

    // The counters are current here, so the change comes from normalization and not from a
    // migration: the mask view is not carried over a restart, it becomes alpha, and that is
    // written back.
    AppSettings mask = normalDocument();
    mask.channels[0].backgroundMode = BackgroundMode::maskOnly;
    box.store(mask.toJson().dump());
    EXPECT_EQ(SettingsStore::load().channels[0].backgroundMode, BackgroundMode::alpha);
    EXPECT_EQ(SettingsMerge::decodeAppSettings(box.stored())->channels[0].backgroundMode, BackgroundMode::alpha);
}

TEST(SettingsStore, MergeDecodingOfStoredDocuments) {
    StoreSandbox box;
    box.store(R"({"channels":[{"name":"Chỉ có tên"}],"unknownKey":{"a":1}})");
    const AppSettings s = SettingsStore::load();
    ASSERT_EQ(s.channels.size(), 1u);
    EXPECT_EQ(s.channels[0].name, "Chỉ có tên");
    EXPECT_FALSE(s.channels[0].id.isNull());
    EXPECT_EQ(box.stored().find("unknownKey"), std::string::npos) << "unknown keys vanish at the next save";

    // A document without channels is valid. It must neither be refilled with a default channel nor
    // be treated as broken.
    box.store(R"({"channels":[]})");
    EXPECT_TRUE(SettingsStore::load().channels.empty());
    EXPECT_TRUE(box.rescueCopies().empty());
}

// The three texts fail at different stages: a channel that is no object, a member of the wrong
// type, and text that is not JSON. The copies must get distinct names even when the loads follow
// each other quickly, or an earlier one would be lost.
TEST(SettingsStore, BrokenDocumentIsCopiedAsideAndDefaultsComeBackWithCurrentCounters) {
    StoreSandbox box;
    const char* broken[] = {R"({"channels":[1]})", R"({"channels":[{"threshold":"0.3"}]})", "{not json"};
    size_t expectedCopies = 0;
    for (const char* text : broken) {
        box.store(text);
        const AppSettings s = SettingsStore::load();
        ++expectedCopies;
        AppSettings expected;
        expected.setCountersCurrent();
        // The only part of the defaults that cannot be predicted, so it is taken from the loaded
        // settings.
        expected.channels[0].id = s.channels[0].id;
        EXPECT_EQ(s, expected) << text;
        EXPECT_EQ(box.stored(), text) << "the broken file stays until the next save";

        const std::vector<fs::path> copies = box.rescueCopies();
        ASSERT_EQ(copies.size(), expectedCopies) << "earlier rescue copies are kept";
        bool found = false;
        // Searches all copies, since the folder's order does not tell which one is the latest.
        for (const fs::path& copy : copies) found = found || readFile(copy) == std::string(text);
        EXPECT_TRUE(found) << text;
    }
    EXPECT_TRUE(box.logged("Veltrin: settings.json hỏng — đã lưu bản sao ở " + box.folder().string()));
    EXPECT_TRUE(box.logged("channels[0].threshold"));

    // The user's choices made after a broken start are saved with current counters, so the
    // next start runs no migration over them (the engine step would reset this choice).
    AppSettings chosen = SettingsStore::load();
    chosen.channels[0].modelFileName = "builtin:rvm-vision";
    SettingsStore::save(chosen);
    EXPECT_EQ(SettingsStore::load().channels[0].modelFileName, std::optional<std::string>("builtin:rvm-vision"));
}

// The rescue copy goes through the writer, so a failing writer blocks the copy but not a move. The
// move takes the document away from its place, which is why the settings file is gone afterwards,
// unlike after a successful copy.
TEST(SettingsStore, FailedRescueCopyMovesTheDocumentAsideAndSaysSo) {
    StoreSandbox box;
    box.store(R"({"channels":[1]})");
    SettingsStore::setFileWriterForTesting([](const fs::path&, std::string_view, std::string* error) {
        if (error) *error = "disk full";
        return false;
    });
    SettingsStore::load();
    SettingsStore::setFileWriterForTesting({});
    EXPECT_FALSE(fs::exists(box.settingsFile()));
    ASSERT_EQ(box.rescueCopies().size(), 1u);
    EXPECT_EQ(readFile(box.rescueCopies()[0]), R"({"channels":[1]})");
    EXPECT_TRUE(box.logged("disk full"));
    // The log must not claim a saved copy when the document was moved instead.
    EXPECT_FALSE(box.logged("đã lưu bản sao"));
}

// The store remembers from the load that a broken document still lies in the way. A later save
// tries the move first and gives up without writing if that fails, so the user's only copy stays
// intact.
TEST(SettingsStore, BrokenDocumentThatCouldNotBeSetAsideIsNeverSavedOver) {
    StoreSandbox box;
    box.store(R"({"channels":[1]})");
    // The folder is read-only at load time: neither a copy nor a move works.
    auto refuse = [](const fs::path&, const fs::path&, std::string* error) {
        if (error) *error = "read-only file system";
        return false;
    };
    SettingsStore::setFileWriterForTesting([](const fs::path&, std::string_view, std::string* error) {
        if (error) *error = "read-only file system";
        return false;
    });
    SettingsStore::setFileMoverForTesting(refuse);
    SettingsStore::load();
    // Writing works again while moving is still refused, so the failed save below can only come
    // from the document that could not be set aside.
    SettingsStore::setFileWriterForTesting({});
    EXPECT_EQ(SettingsStore::save(normalDocument()), SettingsStore::SaveResult::failed) << "still cannot move it";
    EXPECT_EQ(box.stored(), R"({"channels":[1]})");

    // Writable again: the next save moves the document aside before writing.
    SettingsStore::setFileMoverForTesting({});
    EXPECT_EQ(SettingsStore::save(normalDocument()), SettingsStore::SaveResult::written);
    ASSERT_EQ(box.rescueCopies().size(), 1u);
    EXPECT_EQ(readFile(box.rescueCopies()[0]), R"({"channels":[1]})");
    EXPECT_TRUE(SettingsMerge::decodeAppSettings(box.stored()));
    // Once the document has been moved the store forgets about it: a further save overwrites the
    // good file normally and makes no second copy.
    EXPECT_EQ(SettingsStore::save(normalDocument()), SettingsStore::SaveResult::written);
    EXPECT_EQ(box.rescueCopies().size(), 1u) << "moved aside once";
}

// Stamps order the snapshots by when they were taken, not by when they reach the disk.
TEST(SettingsStore, OlderSnapshotNeverReplacesANewerOne) {
    StoreSandbox box;
    AppSettings older = normalDocument();
    older.channels[0].name = "older";
    AppSettings newer = normalDocument();
    newer.channels[0].name = "newer";

    const uint64_t olderStamp = SettingsStore::takeSequence();  // the delayed save's snapshot
    // Without a stamp a save draws its own, which is later than olderStamp. When the older
    // snapshot arrives it is behind the one already written and is skipped, which is reported
    // separately from a failure.
    EXPECT_EQ(SettingsStore::save(newer), SettingsStore::SaveResult::written);  // an immediate save
    EXPECT_EQ(SettingsStore::save(older, olderStamp), SettingsStore::SaveResult::skippedStale);
    EXPECT_EQ(SettingsMerge::decodeAppSettings(box.stored())->channels[0].name, "newer");

    SettingsStore::setFileWriterForTesting([](const fs::path&, std::string_view, std::string*) { return false; });
    // The same content saved without the old stamp counts as new, so it gets past the order check
    // and reaches the failing writer. The document on disk must survive that failure.
    EXPECT_EQ(SettingsStore::save(older), SettingsStore::SaveResult::failed);
    SettingsStore::setFileWriterForTesting({});
    EXPECT_EQ(SettingsMerge::decodeAppSettings(box.stored())->channels[0].name, "newer");
}

TEST(SettingsStore, ConcurrentSavesLeaveTheNewestWholeDocument) {
    StoreSandbox box;
    constexpr int threads = 4;
    constexpr int savesPerThread = 5;
    // The stamps are drawn here in order, before a thread starts, so the snapshot with the highest
    // number is the newest whatever the scheduling.
    std::vector<std::pair<uint64_t, AppSettings>> snapshots;
    for (int i = 0; i < threads * savesPerThread; ++i) {
        AppSettings s = normalDocument();
        s.channels[0].name = "snapshot " + std::to_string(i);
        snapshots.emplace_back(SettingsStore::takeSequence(), s);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread counts down, so newer snapshots tend to come first: thread 0 saves 16,
            // 12, 8, 4 and 0. Most of the later calls therefore bring a stale snapshot, and number
            // 19 must still be the one left.
            for (int i = savesPerThread - 1; i >= 0; --i) {
                const auto& [stamp, s] = snapshots[size_t(i * threads + t)];
                SettingsStore::save(s, stamp);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    const auto read = SettingsMerge::decodeAppSettings(box.stored());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->channels[0].name, "snapshot " + std::to_string(threads * savesPerThread - 1));
    for (const auto& entry : fs::directory_iterator(box.folder())) {
        EXPECT_EQ(entry.path().filename(), "settings.json") << "no temporary file is left behind";
    }
}

// The marker exists from beginBoot to endBoot, so finding it at the next beginBoot means the last
// start-up broke off.
TEST(SettingsStore, BootMarker) {
    StoreSandbox box;
    fs::create_directories(box.folder());
    // A marker under the older file name is deleted without being counted as an unfinished start,
    // hence the false below.
    std::ofstream(box.folder() / "booting.marker");
    EXPECT_FALSE(SettingsStore::beginBoot());
    EXPECT_FALSE(fs::exists(box.folder() / "booting.marker"));
    EXPECT_TRUE(fs::exists(box.folder() / "booting-v2.marker"));
    EXPECT_TRUE(SettingsStore::beginBoot()) << "the previous start-up never finished";
    SettingsStore::endBoot();
    EXPECT_FALSE(fs::exists(box.folder() / "booting-v2.marker"));
    EXPECT_FALSE(SettingsStore::beginBoot());
    SettingsStore::endBoot();
    // A second endBoot finds no marker and must do no harm.
    SettingsStore::endBoot();
}

TEST(SettingsStore, PresetsRoundTripWithoutSourceAndListSorted) {
    StoreSandbox box;
    ChannelSettings c = ChannelSettings::makeDefault(1);
    c.source = SourceDescriptor{SourceKind::avfoundation, "cam", "Cam"};
    c.fallbackSource = SourceDescriptor{SourceKind::ndi, "n", "n"};
    c.threshold = 0.5f;
    // The names "b" and "B" are different presets here, which requires a folder that distinguishes
    // letter case.
    for (const char* name : {"b", "B", "a", "Sân khấu"}) SettingsStore::savePreset(c, name);
    std::ofstream(SettingsStore::presetDirectory() / "upper.JSON") << "{}";
    std::ofstream(SettingsStore::presetDirectory() / "notes.txt") << "x";
    std::ofstream(SettingsStore::presetDirectory() / ".hidden.json") << "{}";
    // The order is by bytes, so capitals come before small letters. The extension must be exactly
    // ".json" in small letters, and names starting with a dot are left out.
    EXPECT_EQ(SettingsStore::listPresets(), (std::vector<std::string>{"B", "Sân khấu", "a", "b"}));

    const auto text = readFile(*SettingsStore::presetFile("b"));
    ASSERT_TRUE(text);
    // The quotes are part of the search, so neither "sourceTransition" nor "fallbackSource" can
    // match by accident.
    EXPECT_EQ(text->find("\"source\""), std::string::npos);
    const auto read = SettingsMerge::decode(*text, ChannelSettings());
    ASSERT_TRUE(read);
    ChannelSettings expected = c;
    expected.source.reset();
    EXPECT_EQ(*read, expected) << "id, name and fallback source stay";

    EXPECT_TRUE(SettingsStore::deletePreset("b"));
    // Deleting a preset that does not exist counts as success, because the wanted state is already
    // reached. A refused name returns false instead.
    EXPECT_TRUE(SettingsStore::deletePreset("never saved"));
    EXPECT_EQ(SettingsStore::listPresets(), (std::vector<std::string>{"B", "Sân khấu", "a"}));
}

// The limit applies to the file name in bytes: 250 letters plus the five of ".json" make 255. One
// letter more is still a well-formed preset name, and it is the file system that turns it down.
TEST(SettingsStore, PresetNamesTakeEveryLengthTheirFileNameTakes) {
    StoreSandbox box;
    const std::string longest(255 - std::string(".json").size(), 'p');
    EXPECT_NO_THROW(SettingsStore::savePreset(ChannelSettings(), longest));
    EXPECT_EQ(SettingsStore::listPresets(), std::vector<std::string>{longest});
    EXPECT_THROW(SettingsStore::savePreset(ChannelSettings(), longest + "p"), PresetError) << "the folder refuses it";
}

// The largest float is written in its shortest form, 3.4028235e38, which as a double is slightly
// above the float's exact value. A reader comparing the double with the float maximum would refuse
// what the writer had just produced, so the value has to be judged after rounding to float.
TEST(SettingsStore, EveryFloatTheReaderTakesIsWrittenSoThatItIsTakenAgain) {
    for (const char* number : {"3.4028234e38", "-3.4028235e38", "3.40282356e38", "1e-45", "0.1"}) {
        const auto loaded =
            SettingsMerge::decodeAppSettings(std::string(R"({"channels":[{"threshold":)") + number + "}]}");
        ASSERT_TRUE(loaded) << number;
        const std::string written = prettyJson(loaded->toJson());
        const auto again = SettingsMerge::decodeAppSettings(written);
        ASSERT_TRUE(again) << number << " was written as " << written.substr(0, 200);
        EXPECT_EQ(again->channels[0].threshold, loaded->channels[0].threshold) << number;
    }
    // The first number lies exactly halfway between the largest float and the next power of two,
    // and the tie rounds up to infinity. 3.40282356e38 above is just below that point and still
    // rounds down.
    for (const char* number : {"3.4028235677973366e38", "3.5e38"}) {
        EXPECT_FALSE(SettingsMerge::decodeAppSettings(std::string(R"({"channels":[{"threshold":)") + number + "}]}"))
            << number << " rounds to infinity";
    }
}

// Refusal has to hold in all four functions that take a name. They cover path separators, names
// starting with a dot, control characters and incomplete UTF-8.
TEST(SettingsStore, PresetNamesThatAreNotPlainFileNamesAreRefused) {
    StoreSandbox box;
    fs::create_directories(box.folder());
    // Lies one level above the presets, where "../victim" would lead if the name were simply
    // appended to the preset folder.
    std::ofstream(box.folder() / "victim.json") << "keep";
    // The embedded null needs the explicit length of 3; from the plain literal the string would
    // end after "a" and be valid. The last name ends in the first byte of a two-byte character
    // whose second byte is missing.
    const std::string refused[] = {"", "../victim", "a/b", "a\\b", std::string("a\0b", 3), ".", "..", ".hidden",
                                   "a\tb", "line\nbreak", "\x1b[31mred", "cut \xC3"};
    for (const std::string& name : refused) {
        EXPECT_FALSE(SettingsStore::isValidPresetName(name)) << name;
        EXPECT_THROW(SettingsStore::savePreset(ChannelSettings(), name), PresetError) << name;
        EXPECT_FALSE(SettingsStore::deletePreset(name)) << name;
        EXPECT_FALSE(SettingsStore::presetFile(name)) << name;
    }
    EXPECT_EQ(readFile(box.folder() / "victim.json"), "keep");
    EXPECT_TRUE(SettingsStore::listPresets().empty());
    EXPECT_TRUE(box.logged("preset not deleted"));
    // Dots inside a name, accents and a leading space are allowed; a dot is refused only in first
    // place.
    for (const char* name : {"a.b", "Tên có dấu", " space", "x..y"}) EXPECT_TRUE(SettingsStore::isValidPresetName(name));
}

TEST(SettingsStore, FailedPresetWriteThrowsWithTheReasonInTheUsersWords) {
    StoreSandbox box;
    SettingsStore::setFileWriterForTesting([](const fs::path& path, std::string_view, std::string* error) {
        if (error) *error = "cannot create a temporary file in " + path.parent_path().string() + ": No space left";
        // Set after the string work, which may itself change errno. The store picks the user's
        // message from this value, while the technical text goes only to the log.
        errno = ENOSPC;
        return false;
    });
    try {
        SettingsStore::savePreset(ChannelSettings(), "x");
        FAIL();
    } catch (const PresetError& error) {
        EXPECT_EQ(std::string(error.what()), Localization::shared().string("ổ đĩa đã hết chỗ trống"));
    }
    EXPECT_TRUE(box.logged("No space left")) << "the details go to the log";
}

TEST(SettingsStore, UnreadableDocumentIsMovedAsideSoTheNextSaveCannotReplaceIt) {
    {
        // A folder in the document's place reads as nothing at all.
        StoreSandbox box;
        // Creating "inner" makes settings.json itself a folder. Its contents cannot be copied as
        // text, but a move works on a folder too, and the check for "inner" shows that nothing in
        // it was lost.
        fs::create_directories(box.settingsFile() / "inner");
        SettingsStore::load();
        ASSERT_EQ(box.rescueCopies().size(), 1u);
        EXPECT_TRUE(fs::exists(box.rescueCopies()[0] / "inner"));
        EXPECT_EQ(SettingsStore::save(normalDocument()), SettingsStore::SaveResult::written);
        EXPECT_TRUE(fs::is_regular_file(box.settingsFile()));
    }
    if (geteuid() == 0) return;  // root reads any file
    StoreSandbox box;
    box.store(R"({"channels":[]})");
    // Without read permission a copy is impossible, but renaming needs rights on the folder only,
    // so the move still succeeds. The permission is given back below just to compare the contents.
    fs::permissions(box.settingsFile(), fs::perms::none);
    SettingsStore::load();
    ASSERT_EQ(box.rescueCopies().size(), 1u);
    fs::permissions(box.rescueCopies()[0], fs::perms::owner_read);
    EXPECT_EQ(readFile(box.rescueCopies()[0]), R"({"channels":[]})");
    EXPECT_TRUE(box.logged("moved aside"));
}

// A document past the limits (too large, a name longer than any the application writes, a
// byte that is no UTF-8) is set aside like any unreadable one; the report says where it is,
// and the next save does not replace it.
TEST(SettingsStore, DocumentsPastTheLimitsAreSetAsideAndReported) {
    StoreSandbox box;
    // The name alone is as long as the whole document may be, so the JSON around it takes the text
    // over the limit.
    std::string large = R"({"channels":[{"name":")" + std::string(SettingsMerge::maxDocumentBytes, 'n') + R"("}]})";
    const std::string longName = R"({"channels":[{"name":")" + std::string(256, 'n') + R"("}]})";
    // The byte E9 opens a three-byte sequence in UTF-8, but a plain "r" follows it. The letter is
    // no hex digit, so it also ends the escape in the source.
    const std::string notUtf8 = "{\"channels\":[{\"name\":\"Cam\xE9ra\"}]}";
    for (const std::string& text : {large, longName, notUtf8}) {
        // Shows only the start of the text on a failure, as the first document is very large.
        SCOPED_TRACE(text.substr(0, 40));
        box.store(text);
        SettingsStore::LoadReport report;
        const AppSettings s = SettingsStore::load(&report);
        ASSERT_EQ(s.channels.size(), 1u);
        EXPECT_EQ(s.channels[0].name, AppSettings().channels[0].name);
        ASSERT_TRUE(report.setAside);
        EXPECT_EQ(report.setAside->parent_path(), box.folder());
        EXPECT_TRUE(report.setAside->filename().string().ends_with("broken.json"));
        EXPECT_EQ(readFile(*report.setAside, nullptr), text);
        EXPECT_EQ(SettingsStore::save(s), SettingsStore::SaveResult::written);
        EXPECT_EQ(readFile(*report.setAside, nullptr), text) << "the next save leaves the set-aside document alone";
    }
    EXPECT_TRUE(box.logged("a name of 256 bytes"));
    // The last save left a valid document, so this load sets nothing aside and the report stays
    // empty. A caller can therefore take a filled path as news about this very load.
    SettingsStore::LoadReport report;
    SettingsStore::load(&report);
    EXPECT_FALSE(report.setAside);
}

// The list is cut to the first maxChannels entries in their stored order, and the rest is dropped
// from the file as well when the migrated document is saved.
TEST(SettingsStore, OnlyTheChannelsTheApplicationRunsAreReadAndWrittenBack) {
    StoreSandbox box;
    std::string text = R"({"channels":[)";
    for (int i = 0; i < 10000; ++i) text += std::string(i ? "," : "") + R"({"name":"Kênh )" + std::to_string(i) + "\"}";
    text += "]}";
    box.store(text);  // counters 0: the migrations run and the document is saved
    const AppSettings s = SettingsStore::load();
    ASSERT_EQ(s.channels.size(), AppSettings::maxChannels);
    EXPECT_EQ(s.channels[7].name, "Kênh 7");
    EXPECT_EQ(json::parse(box.stored())["channels"].size(), AppSettings::maxChannels);
}

TEST(SettingsStore, NamesInADocumentAreReadAsOneLineOfWholeCharacters) {
    StoreSandbox box;
    // The custom delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end an ordinary raw string. The backslashes reach the parser as JSON
    // escapes, which turns them into real control characters.
    box.store(R"j({"channels":[{"name":"Cam\tA\u001b[1m","ndiName":"Out\nput","source":{"kind":"ndi",)j"
              R"j("identifier":"HOST (a\tb)","displayName":"HOST (a\tb)"}}]})j");
    const AppSettings s = SettingsStore::load();
    ASSERT_EQ(s.channels.size(), 1u);
    // The tab becomes a space and the escape character is dropped, while the printable "[1m" after
    // it stays.
    EXPECT_EQ(s.channels[0].name, "Cam A[1m");
    EXPECT_EQ(s.channels[0].ndiName, "Out put");
    EXPECT_EQ(s.channels[0].source->displayName, "HOST (a b)");
    EXPECT_EQ(s.channels[0].source->identifier, "HOST (a\tb)") << "the sender's own name, to connect to";
}

// Saves killed between writing their temporary file and renaming it leave it behind; the
// next start removes those, but not one a running save may still be writing.
TEST(SettingsStore, TemporaryFilesOfKilledSavesAreRemovedAtTheNextLoad) {
    StoreSandbox box;
    fs::create_directories(box.folder() / "Presets");
    // Old files are dated five minutes back, because age is what separates an abandoned file from
    // one that is still being written.
    const auto make = [](const fs::path& file, bool old) {
        std::ofstream(file) << "partial";
        if (old) fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    };
    // These share one shape: a leading dot, the target's name, ".tmp." and six characters.
    // Leftovers of other documents in the folder and of presets are removed too.
    const fs::path gone[] = {box.folder() / ".settings.json.tmp.Ab12Cd", box.folder() / ".outputs.json.tmp.xY34zW",
                             box.folder() / "Presets" / ".Live.json.tmp.q1w2e3"};
    // The first has the right shape but is new. The others are old but miss the shape: no leading
    // dot, no ".tmp." part, or an ending of eight characters.
    const fs::path kept[] = {box.folder() / ".settings.json.tmp.fresh1", box.folder() / "notes.tmp.txt1234",
                             box.folder() / ".hidden-note", box.folder() / ".x.tmp.toolong7"};
    for (const auto& file : gone) make(file, true);
    make(kept[0], false);
    for (size_t i = 1; i < std::size(kept); ++i) make(kept[i], true);
    SettingsStore::load();
    for (const auto& file : gone) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(box.logged("left by a save that did not finish"));
}
