/*
 * Exercises the media library through its static functions and through the JSON file it keeps on
 * disk. Apart from the extension check, each test first builds a Library, which redirects the
 * settings folder for as long as it lives, then makes real files, adds their paths and reads the
 * result back. Two views are compared: load leaves out files that no longer exist, while the
 * stored array changes only at the next add.
 */
#include "video/model/MediaLibrary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

// A redirected settings folder with helpers to make files and read the library back.
class Library {
public:
    // The stream is a temporary, so the file is written and closed before the path is returned and
    // add can already see it.
    fs::path touch(const std::string& name) {
        const fs::path file = m_paths.root() / "files" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        return file;
    }

    std::vector<std::string> identifiers() {
        std::vector<std::string> result;
        for (const auto& source : MediaLibrary::load()) result.push_back(source.identifier);
        return result;
    }

    // Reads the file itself instead of calling load, so entries that load leaves out still show.
    // Text that is not JSON makes parse throw, which fails the test.
    nlohmann::json stored() { return nlohmann::json::parse(readFile(MediaLibrary::fileLocation()).value()); }

private:
    // Must be in place before the first MediaLibrary call, so a test declares its Library first.
    test::PathsRedirect m_paths;
};

}  // namespace

TEST(MediaLibrary, FirstAddCreatesTheFileAndLoadDescribesEachEntry) {
    Library library;
    EXPECT_TRUE(MediaLibrary::load().empty());
    // A load with no file present gives an empty list and must not create the file.
    EXPECT_FALSE(fs::exists(MediaLibrary::fileLocation()));

    const fs::path clip = library.touch("Concert Intro.mov");
    MediaLibrary::add({clip});

    EXPECT_EQ(library.stored(), nlohmann::json::array({clip.string()}));
    const auto sources = MediaLibrary::load();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].kind, SourceKind::media);
    EXPECT_EQ(sources[0].identifier, clip.string());
    EXPECT_EQ(sources[0].displayName, "Concert Intro.mov");
}

TEST(MediaLibrary, AddKeepsOrderSkipsDuplicatesAndNonMediaFiles) {
    Library library;
    const fs::path still = library.touch("logo.png");
    const fs::path upper = library.touch("SHOW.MOV");
    const fs::path text = library.touch("notes.txt");
    const fs::path bare = library.touch("README");
    const fs::path hidden = library.touch(".mov");
    // Two of the six paths survive: the second logo.png is a duplicate, .txt is no media
    // extension, README has none, and std::filesystem regards .mov as a bare name without
    // extension. The next call repeats a path across two adds.
    MediaLibrary::add({still, text, upper, still, bare, hidden});
    MediaLibrary::add({upper});
    // The extension is lower-cased only for the check; the stored path is unchanged.
    EXPECT_EQ(library.identifiers(), (std::vector<std::string>{still.string(), upper.string()}));
}

TEST(MediaLibrary, EveryKnownExtensionIsAccepted) {
    for (auto extension : MediaLibrary::imageExtensions) {
        EXPECT_TRUE(MediaLibrary::isMediaFile("a." + std::string(extension))) << extension;
    }
    for (auto extension : MediaLibrary::videoExtensions) {
        // Only the part after the last dot counts, so the extra .B does no harm.
        EXPECT_TRUE(MediaLibrary::isMediaFile("/x/a.B." + std::string(extension))) << extension;
    }
    for (const char* other : {"a.txt", "a.json", "a", "mov", "a.mov.bak", "a.mo"}) {
        EXPECT_FALSE(MediaLibrary::isMediaFile(other)) << other;
    }
}

TEST(MediaLibrary, RelativePathsAreStoredAbsolute) {
    Library library;
    const fs::path clip = library.touch("relative.mp4");
    const fs::path previous = fs::current_path();
    fs::current_path(clip.parent_path());
    MediaLibrary::add({"relative.mp4"});
    // The working directory belongs to the whole process, so it is put back before the check and
    // later tests start where they expect.
    fs::current_path(previous);
    EXPECT_EQ(library.identifiers(), (std::vector<std::string>{clip.string()}));
}

TEST(MediaLibrary, DeletedFilesVanishFromLoadAndFromTheFileAtTheNextAdd) {
    Library library;
    const fs::path gone = library.touch("gone.mp4");
    const fs::path kept = library.touch("kept.jpg");
    MediaLibrary::add({gone, kept});
    fs::remove(gone);

    EXPECT_EQ(library.identifiers(), (std::vector<std::string>{kept.string()}));
    EXPECT_EQ(library.stored().size(), 2u) << "load alone writes nothing";
    // An add with no paths still rewrites the list, and that is when the missing file's entry
    // goes.
    MediaLibrary::add({});
    EXPECT_EQ(library.stored(), nlohmann::json::array({kept.string()}));
}

TEST(MediaLibrary, DamagedFilesLoadAsEmptyAndAreOverwrittenByTheNextAdd) {
    Library library;
    const fs::path clip = library.touch("a.mkv");
    for (const char* content : {"{}", "not json", "[1, 2]", "[\"/a\", 3]", "", "null"}) {
        // No add has run before the first round, so the folder may not exist yet.
        ensureDirectory(MediaLibrary::fileLocation().parent_path());
        ASSERT_TRUE(writeFileAtomically(MediaLibrary::fileLocation(), content));
        EXPECT_TRUE(MediaLibrary::load().empty()) << content;
        MediaLibrary::add({clip});
        EXPECT_EQ(library.stored(), nlohmann::json::array({clip.string()})) << content;
    }
}

TEST(MediaLibrary, ConcurrentAddsLoseNothing) {
    Library library;
    constexpr int threads = 4;
    constexpr int filesPerThread = 5;
    // Filled completely before the threads start and only read by them, so the batches need no
    // lock.
    std::vector<std::vector<fs::path>> batches(threads);
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < filesPerThread; ++i) {
            batches[t].push_back(library.touch("t" + std::to_string(t) + "-" + std::to_string(i) + ".mp4"));
        }
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // One path per call gives 20 separate updates of the same file. If two of them read
            // the same old list, one would overwrite the other and fewer than 20 entries would
            // remain.
            for (const auto& file : batches[t]) MediaLibrary::add({file});
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(MediaLibrary::load().size(), size_t(threads * filesPerThread));
}

TEST(MediaLibrary, NamesThatAreNotUtf8AreSkippedWithALogLine) {
    Library library;
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be reset before the vector goes out of
    // scope.
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, and a JSON string cannot carry them.
    const fs::path bad = library.touch("bad\xff\xfe.mov");
    const fs::path good = library.touch("góc máy.mov");
    MediaLibrary::add({bad, good});
    SystemLog::setSinkForTesting({});

    EXPECT_EQ(library.identifiers(), (std::vector<std::string>{good.string()}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("UTF-8"), std::string::npos);
}
