/*
 * Checks the saving and loading of show packages on real folders: how media are copied in and
 * their paths rewritten, what a save may replace, what survives a failed or killed save, and which
 * stored paths a load refuses. Each test sets up a Stage with redirected folders, builds settings
 * with channelWith and showWith, and inspects the result with folderEntries, storedSettings and
 * storedIdentifier or by loading it again. Loading also fills the media library, which several
 * tests read afterwards. The current show, the replaceable file writer and TMPDIR belong to the
 * whole process, so whatever changes them has to put them back.
 */
#include "settings/ShowDocument.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "base/Uuid.h"
#include "settings/SettingsStore.h"
#include "support/BoundedChild.h"
#include "support/TempDir.h"
#include "video/model/MediaLibrary.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

SourceDescriptor mediaSource(const std::string& path, const std::string& name = "Clip") {
    return SourceDescriptor{SourceKind::media, path, name};
}

ChannelSettings channelWith(std::optional<SourceDescriptor> source, const std::string& name = "Camera") {
    ChannelSettings channel;
    channel.name = name;
    channel.source = std::move(source);
    return channel;
}

/// A document that opening leaves as it is: every migration counter already current.
AppSettings showWith(std::vector<ChannelSettings> channels) {
    AppSettings settings;
    settings.setCountersCurrent();
    settings.channels = std::move(channels);
    return settings;
}

// Hidden names are listed too, so a work folder such as ".veltrin-save-…" left beside a package
// makes the comparisons fail. Directory order is unspecified, hence the sort.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the raw file instead of calling load, which would turn media paths into absolute ones and
// also add to the library. value() throws if nothing could be read, so a missing file ends the
// test here.
nlohmann::json storedSettings(const fs::path& package) {
    return nlohmann::json::parse(readFile(package / "settings.json").value());
}

// Gives the path exactly as stored, such as "media/a.mov" for a copied clip or a full path for one
// that was not copied.
std::string storedIdentifier(const fs::path& package, size_t channel) {
    return storedSettings(package)["channels"][channel]["source"]["identifier"].get<std::string>();
}

/// Redirected user folders, a folder of the user's media files and a folder for packages.
class Stage {
public:
    Stage() {
        fs::create_directories(files());
        fs::create_directories(shows());
    }

    fs::path files() const { return m_paths.root() / "files"; }
    fs::path shows() const { return m_paths.root() / "shows"; }

    // The parent folder is made first because a stream creates none: "sub/a.mov" needs "sub". The
    // temporary stream closes at the end of its statement, so the content is on disk when the path
    // is returned.
    fs::path makeFile(const std::string& relative, const std::string& content = "frame") const {
        const fs::path file = files() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
        return file;
    }

    // Runs before m_paths is destroyed, so the next test does not inherit a current show that
    // points into this one's folders.
    ~Stage() { ShowDocument::resetCurrentURLForTesting(); }

private:
    test::PathsRedirect m_paths;
};

}  // namespace

TEST(ShowDocument, SavedShowOpensBackEqualFromAnotherFolder) {
    Stage stage;
    const fs::path clip = stage.makeFile("a.mov", "clip");
    // Same file name as the first clip but other content, so copying by name alone would lose one
    // of the two.
    const fs::path other = stage.makeFile("sub/a.mov", "other clip");
    const fs::path still = stage.makeFile("logo.png", "still");
    SourceDescriptor camera{SourceKind::avfoundation, "0x1234", "FaceTime"};
    ChannelSettings withFallback = channelWith(mediaSource(still.string(), "Logo"), "Logo");
    // The fallback names a file that the second channel also plays. The file is therefore copied
    // for that channel, yet the fallback must keep its original path.
    withFallback.fallbackSource = mediaSource(other.string(), "Fallback");
    AppSettings settings = showWith({channelWith(mediaSource(clip.string(), "Intro"), "One"),
                                     channelWith(mediaSource(other.string(), "Intro 2"), "Two"),
                                     channelWith(camera, "Cam"), withFallback});
    settings.syncAllCameras = true;
    settings.hiddenQuickSources = {"ndi|Stage"};

    const fs::path package = stage.shows() / "Concert.veltrin";
    const ShowSaveReport report = ShowDocument::save(settings, package);
    EXPECT_TRUE(report.uncopiedMedia.empty());

    // Two different files of the same name each get a copy of their own.
    EXPECT_EQ(folderEntries(package), (std::vector<std::string>{"media", "settings.json"}));
    // In this sorted list "a-1.mov" comes before "a.mov" because '-' sorts before '.'. The plain
    // name still went to the first channel, as the stored identifiers show.
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"a-1.mov", "a.mov", "logo.png"}));
    EXPECT_EQ(readFile(package / "media" / "a.mov"), "clip");
    EXPECT_EQ(readFile(package / "media" / "a-1.mov"), "other clip");
    EXPECT_EQ(storedIdentifier(package, 0), "media/a.mov");
    EXPECT_EQ(storedIdentifier(package, 1), "media/a-1.mov");
    EXPECT_EQ(storedIdentifier(package, 2), "0x1234");
    EXPECT_EQ(storedSettings(package)["channels"][3]["fallbackSource"]["identifier"], other.string())
        << "fallback sources are carried as they are, and not copied";
    EXPECT_EQ(folderEntries(stage.shows()), (std::vector<std::string>{"Concert.veltrin"}))
        << "no work folder is left beside the package";

    const fs::path moved = stage.files() / "elsewhere" / "Concert.veltrin";
    fs::create_directories(moved.parent_path());
    // Moving the package makes each path to its old place invalid, so loading can only succeed in
    // finding the clips if they are stored relative to the package.
    fs::rename(package, moved);
    const OpenedShow opened = ShowDocument::load(moved);
    EXPECT_TRUE(opened.refusedMedia.empty());

    // Only the three media sources differ after loading: their relative paths are joined to the
    // folder the package was opened from. The camera identifier, the fallback and the other
    // settings must come back unchanged.
    AppSettings expected = settings;
    expected.channels[0].source->identifier = (moved / "media" / "a.mov").string();
    expected.channels[1].source->identifier = (moved / "media" / "a-1.mov").string();
    expected.channels[3].source->identifier = (moved / "media" / "logo.png").string();
    EXPECT_EQ(opened.settings, expected);

    // Opening also offers the package's media in the library, with paths at the new location.
    std::vector<std::string> library;
    for (const auto& entry : MediaLibrary::load()) library.push_back(entry.identifier);
    EXPECT_EQ(library, (std::vector<std::string>{(moved / "media" / "a-1.mov").string(),
                                                 (moved / "media" / "a.mov").string(),
                                                 (moved / "media" / "logo.png").string()}));
}

TEST(ShowDocument, MissingFilesKeepTheirPathAndLibraryFilesKeepTheirNames) {
    Stage stage;
    const fs::path clip = stage.makeFile("clip.mov", "channel clip");
    const fs::path sameName = stage.makeFile("library/clip.mov", "library clip");
    const fs::path extra = stage.makeFile("library/extra.mp4", "extra");
    const fs::path deleted = stage.makeFile("deleted.mov");
    MediaLibrary::add({sameName, extra, deleted});
    // Removed only after it was added, which leaves a library entry without a file. The save has
    // to pass over it, so "deleted.mov" is absent from the media folder below.
    fs::remove(deleted);
    const fs::path missing = stage.files() / "never-there.mov";

    const fs::path package = stage.shows() / "Show.veltrin";
    // A save carries the library's files as well as those of the channels. That is why extra.mp4
    // ends up in the package although no channel plays it.
    ShowDocument::save(
        showWith({channelWith(mediaSource(clip.string())), channelWith(mediaSource(missing.string()))}),
        package);

    // A path that leads nowhere is kept in full, so the channel still names its clip if the file
    // returns.
    EXPECT_EQ(storedIdentifier(package, 1), missing.string());
    // The library's clip.mov is not copied under another name: the channel's copy holds it.
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"clip.mov", "extra.mp4"}));
    EXPECT_EQ(readFile(package / "media" / "clip.mov"), "channel clip");
}

TEST(ShowDocument, UncopiableMediaKeepsItsPathAndIsReported) {
    Stage stage;
    const fs::path good = stage.makeFile("good.mov");
    // A folder that carries a clip's name exists but cannot be copied as a file.
    const fs::path broken = stage.files() / "broken.mov";
    // The subfolder keeps the folder from being empty, so it cannot pass for an empty item that is
    // simple to copy or replace.
    fs::create_directories(broken / "inside");
    const fs::path package = stage.shows() / "Show.veltrin";

    const ShowSaveReport report = ShowDocument::save(
        showWith({channelWith(mediaSource(broken.string())), channelWith(mediaSource(good.string()))}),
        package);

    // One clip that cannot be copied does not stop the save. It is reported and keeps its own
    // path, while the other clip is copied and rewritten as usual.
    EXPECT_EQ(report.uncopiedMedia, (std::vector<fs::path>{broken}));
    EXPECT_EQ(storedIdentifier(package, 0), broken.string());
    EXPECT_EQ(storedIdentifier(package, 1), "media/good.mov");
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"good.mov"}));
}

TEST(ShowDocument, SparseClipsStaySparseInThePackage) {
    Stage stage;
    const fs::path clip = stage.files() / "sparse.mov";
    // 32 << 20 is 33,554,432 bytes, of which only the first four are written. Growing the file
    // afterwards leaves the rest as a hole where the file system supports it.
    constexpr off_t size = 32 << 20;
    {
        std::ofstream(clip) << "head";
        fs::resize_file(clip, size);
    }
    struct stat source {};
    ASSERT_EQ(::stat(clip.c_str(), &source), 0);
    // st_blocks counts units of 512 bytes. If more than half of the 32 MiB is really allocated,
    // the source has no hole worth keeping and the test could prove nothing.
    if (source.st_blocks * 512 > size / 2) GTEST_SKIP() << "this file system keeps no holes";

    const fs::path package = stage.shows() / "Show.veltrin";
    ShowDocument::save(showWith({channelWith(mediaSource(clip.string()))}), package);
    struct stat copy {};
    ASSERT_EQ(::stat((package / "media" / "sparse.mov").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, size);
    // The extra 64 blocks allow 32 KiB of difference in how the copy is laid out. A copy with its
    // zeros written out would take about 65,536 blocks and fail clearly.
    EXPECT_LE(copy.st_blocks, source.st_blocks + 64) << "the holes were filled with zeros";
}

TEST(ShowDocument, SavingOverAPackageReplacesItAsAWhole) {
    Stage stage;
    const fs::path package = stage.shows() / "Show.veltrin";
    ShowDocument::save(showWith({channelWith(mediaSource(stage.makeFile("old.mov").string()))}), package);
    ASSERT_TRUE(fs::exists(package / "media" / "old.mov"));

    // The second show no longer uses old.mov, and neither does the library, so the new package
    // must not inherit it. Merging into the old folder would leave it there.
    ShowDocument::save(showWith({channelWith(mediaSource(stage.makeFile("new.mov").string()))}), package);
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"new.mov"}));
    EXPECT_EQ(folderEntries(stage.shows()), (std::vector<std::string>{"Show.veltrin"}));
}

TEST(ShowDocument, OnlyAShowPackageIsReplacedAndNothingIsSavedInsideOne) {
    Stage stage;
    using Kind = ShowDocument::SaveTarget::Kind;
    // Serves as the target of the link below. If a save followed Link.veltrin, precious.txt would
    // be replaced or gain neighbours, which the check after the loop would reveal.
    const fs::path kept = stage.files() / "kept";
    fs::create_directories(kept);
    std::ofstream(kept / "precious.txt") << "keep";
    const fs::path outer = stage.shows() / "Outer.veltrin";
    ShowDocument::save(showWith({}), outer);
    ShowDocument::save(showWith({}), stage.shows() / "Inner.veltrin");
    fs::rename(stage.shows() / "Inner.veltrin", outer / "Inner.veltrin");  // as an earlier version saved it
    const fs::path withSubfolder = stage.shows() / "Sub.veltrin";
    ShowDocument::save(showWith({}), withSubfolder);
    // A package's media folder holds plain files. A folder inside it is not part of a show, so
    // replacing the package would destroy something no save put there.
    fs::create_directories(withSubfolder / "media" / "takes");
    fs::create_directories(stage.shows() / "Empty.veltrin");
    fs::create_directories(stage.shows() / "Folder.veltrin");
    std::ofstream(stage.shows() / "Folder.veltrin" / "notes.txt") << "mine";
    std::ofstream(stage.shows() / "File.veltrin") << "not a package";
    fs::create_directory_symlink(kept, stage.shows() / "Link.veltrin");

    // An empty refusal here means that the text is not compared for that case, not that there is
    // none.
    struct Case {
        fs::path url;
        Kind kind;
        std::vector<std::string> otherItems;
        std::string refusal;
    };
    const Localization& texts = Localization::shared();
    // The cases run from allowed to refused: a free name and an empty folder may be used, while a
    // place inside a package, a package with extra items, and a folder, file or link that is no
    // package may not.
    const Case cases[] = {
        {stage.shows() / "New.veltrin", Kind::absent, {}, ""},
        {stage.shows() / "Empty.veltrin", Kind::showPackage, {}, ""},
        {outer / "Inner.veltrin", Kind::insidePackage, {},
         formatText(texts.string("Không lưu show vào bên trong gói show khác (%@)."), {"Outer.veltrin"})},
        {outer / "media" / "Deep.veltrin", Kind::insidePackage, {},
         formatText(texts.string("Không lưu show vào bên trong gói show khác (%@)."), {"Outer.veltrin"})},
        {outer, Kind::holdsOtherItems, {"Inner.veltrin"}, ""},
        {withSubfolder, Kind::holdsOtherItems, {"media/takes"}, ""},
        {stage.shows() / "Folder.veltrin", Kind::notAShowPackage, {},
         formatText(texts.string("%@ không phải gói show; Veltrin chỉ thay thế một gói show."), {"Folder.veltrin"})},
        {stage.shows() / "File.veltrin", Kind::notAShowPackage, {}, ""},
        {stage.shows() / "Link.veltrin", Kind::notAShowPackage, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.string());
        const auto target = ShowDocument::checkSaveTarget(c.url);
        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(target.otherItems, c.otherItems);
        if (!c.refusal.empty()) {
            EXPECT_EQ(ShowDocument::refusal(c.url, target), c.refusal);
        }
        // Saving to these two would succeed and change the folder that the later cases are
        // compared with, so they are only classified here.
        if (c.kind == Kind::absent || c.kind == Kind::showPackage) continue;
        const auto before = folderEntries(stage.shows());
        try {
            ShowDocument::save(showWith({}), c.url);
            ADD_FAILURE() << "saved over what is not a show package of its own";
        } catch (const ShowDocumentError& error) {
            // The save has to give the same reason as the check made beforehand, so what the user
            // reads does not depend on which of the two found the problem.
            EXPECT_EQ(error.what(), ShowDocument::refusal(c.url, target));
        }
        EXPECT_EQ(folderEntries(stage.shows()), before);
    }
    EXPECT_TRUE(fs::exists(outer / "Inner.veltrin" / "settings.json"));
    EXPECT_TRUE(fs::is_directory(withSubfolder / "media" / "takes"));
    EXPECT_EQ(readFile(stage.shows() / "File.veltrin"), "not a package");
    EXPECT_TRUE(fs::is_symlink(stage.shows() / "Link.veltrin"));
    EXPECT_EQ(folderEntries(kept), (std::vector<std::string>{"precious.txt"}));
    // The table leaves this text open, so it is checked here that the refusal at least names the
    // item in the way.
    const std::string refusedOuter = ShowDocument::refusal(outer, ShowDocument::checkSaveTarget(outer));
    EXPECT_NE(refusedOuter.find("Inner.veltrin"), std::string::npos) << refusedOuter;

    // Left until after the loop, because by then the folder has served as an empty target. Saving
    // fills it and turns it into a real package.
    ShowDocument::save(showWith({}), stage.shows() / "Empty.veltrin");
    EXPECT_TRUE(fs::exists(stage.shows() / "Empty.veltrin" / "settings.json"));
}

TEST(ShowDocument, AFailedSaveLeavesTheOldPackageWholeAndNoWorkFolder) {
    Stage stage;
    const fs::path package = stage.shows() / "Show.veltrin";
    ShowDocument::save(showWith({channelWith(mediaSource(stage.makeFile("old.mov").string()))}), package);
    const auto before = readFile(package / "settings.json");

    ShowDocument::setFileWriterForTesting([](const fs::path& file, std::string_view, std::string* error) {
        *error = "cannot write " + file.string() + ": No space left on device";
        // Set after the message is built, since building a string may itself change errno. The
        // expected text shows that the cause given to the user comes from this value and not from
        // the English message.
        errno = ENOSPC;
        return false;
    });
    try {
        // The show plays another clip this time, so a save that touched the old package before
        // writing its settings would show up as new.mov in the media folder.
        ShowDocument::save(showWith({channelWith(mediaSource(stage.makeFile("new.mov").string()))}), package);
        ADD_FAILURE() << "the failed write was not reported";
    } catch (const ShowDocumentError& error) {
        EXPECT_EQ(error.reason(), ShowDocumentError::Reason::fileSystem);
        // The user reads their own language and the show's name, not the hidden work folder.
        EXPECT_EQ(error.what(), formatText(Localization::shared().string("Không lưu được show %@: %@"),
                                           {"Show.veltrin", Localization::shared().string("ổ đĩa đã hết chỗ trống")}));
    }
    // The writer is shared by the whole process. Left in place, it would make each later save
    // fail.
    ShowDocument::setFileWriterForTesting({});

    EXPECT_EQ(readFile(package / "settings.json"), before);
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"old.mov"}));
    EXPECT_EQ(folderEntries(stage.shows()), (std::vector<std::string>{"Show.veltrin"}));
}

TEST(ShowDocument, SavingOverTheOpenShowKeepsEveryFileItStillUses) {
    Stage stage;
    const fs::path package = stage.shows() / "Show.veltrin";
    const fs::path own = stage.makeFile("own/clip.mov", "the show's clip");
    const fs::path still = stage.makeFile("own/still.png", "the show's still");
    // In the library but played by no channel, so the first save carries it into the package as
    // media/still.png.
    MediaLibrary::add({still});
    ShowDocument::save(showWith({channelWith(mediaSource(own.string()))}), package);
    // Loading points the channel at the package's own copy and adds that copy to the library. From
    // here on, the package being replaced is also the source of files that must survive.
    const OpenedShow opened = ShowDocument::load(package);
    ASSERT_EQ(opened.settings.channels[0].source->identifier, (package / "media" / "clip.mov").string());

    // The channel now plays another file of the same name; the package's own clip lives on
    // in the media library only, and the fallback still points into the package.
    AppSettings edited = opened.settings;
    edited.channels[0].source = mediaSource(stage.makeFile("other/clip.mov", "another clip").string());
    edited.channels[0].fallbackSource = mediaSource((package / "media" / "still.png").string());
    // The new folder has to be filled from the old package before that one goes away, because
    // clip.mov and still.png are read from it.
    ShowDocument::save(edited, package);

    EXPECT_EQ(storedIdentifier(package, 0), "media/clip.mov");
    EXPECT_EQ(readFile(package / "media" / "clip.mov"), "another clip");
    // The channel's new clip takes the name clip.mov, so the show's earlier clip, now only in the
    // library, becomes clip-1.mov. still.png meets no clash and keeps its name, which keeps the
    // fallback's full path valid.
    EXPECT_EQ(folderEntries(package / "media"), (std::vector<std::string>{"clip-1.mov", "clip.mov", "still.png"}));
    EXPECT_EQ(readFile(package / "media" / "clip-1.mov"), "the show's clip");
    EXPECT_EQ(storedSettings(package)["channels"][0]["fallbackSource"]["identifier"],
              (package / "media" / "still.png").string());
    EXPECT_EQ(readFile(package / "media" / "still.png"), "the show's still");
    std::vector<std::string> library;
    for (const auto& entry : MediaLibrary::load()) library.push_back(entry.identifier);
    // The library entry has to follow the renaming. With its old path it would silently offer
    // "another clip" under the entry of the show's own.
    EXPECT_NE(std::find(library.begin(), library.end(), (package / "media" / "clip-1.mov").string()), library.end())
        << "the library still offers the show's own clip";
}

TEST(ShowDocument, AFileOfTheOldPackageThatCannotBeCopiedKeepsThePackage) {
    Stage stage;
    const fs::path package = stage.shows() / "Show.veltrin";
    ShowDocument::save(showWith({channelWith(mediaSource(stage.makeFile("clip.mov").string()))}), package);
    // An item of the package that exists but cannot be copied (here a folder in a clip's place):
    // the package holds more than a show's own items, and is not replaced.
    const fs::path stuck = package / "media" / "stuck.mov";
    fs::create_directories(stuck / "inside");
    const auto before = readFile(package / "settings.json");

    try {
        // Both channels point into the package that is about to be replaced. Outside a package an
        // uncopiable clip is only reported, but here replacing the package would delete the only
        // copy, so the save has to throw.
        ShowDocument::save(showWith({channelWith(mediaSource((package / "media" / "clip.mov").string())),
                                     channelWith(mediaSource(stuck.string()))}),
                           package);
        ADD_FAILURE() << "the save reported success";
    } catch (const ShowDocumentError& error) {
        EXPECT_EQ(error.reason(), ShowDocumentError::Reason::holdsOtherItems);
        EXPECT_NE(std::string(error.what()).find("media/stuck.mov"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(package / "settings.json"), before) << "the old package stays";
    EXPECT_TRUE(fs::is_directory(stuck / "inside"));
    EXPECT_EQ(folderEntries(stage.shows()), (std::vector<std::string>{"Show.veltrin"}));
}

TEST(ShowDocument, SavingDoesNotNeedTheTemporaryFolder) {
    Stage stage;
    const fs::path clip = stage.makeFile("clip.mov");
    // A plain file used as the temporary folder: nothing can be created beneath it, so a save that
    // relied on TMPDIR would fail.
    const fs::path unusable = stage.makeFile("not-a-folder");
    std::vector<std::string> temporaryFolders{unusable.string()};
    // A temporary folder on another file system, where moving a folder into place could not
    // be one rename.
    struct stat shm {
    }, here{};
    // /dev/shm is added only if it exists and lies on another device than the shows folder. On the
    // same device it would not test anything new.
    if (::stat("/dev/shm", &shm) == 0 && ::stat(stage.shows().c_str(), &here) == 0 &&
        shm.st_dev != here.st_dev) {
        temporaryFolders.push_back("/dev/shm");
    }
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = previous ? previous : "";
    for (const auto& temporary : temporaryFolders) {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        const fs::path package = stage.shows() / "Show.veltrin";
        EXPECT_NO_THROW(ShowDocument::save(showWith({channelWith(mediaSource(clip.string()))}), package))
            << temporary;
        // Saved twice because the two take different routes: the first creates the package when
        // none is there, the second has to replace one.
        EXPECT_NO_THROW(ShowDocument::save(showWith({channelWith(mediaSource(clip.string()))}), package))
            << temporary;
        EXPECT_TRUE(fs::exists(package / "media" / "clip.mov")) << temporary;
    }
    // A variable that was not set is removed again instead of being left as an empty string, which
    // is a different state for code that reads it.
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(ShowDocument, OnlyVeltrinFoldersAreSavedIntoOrBecomeCurrent) {
    Stage stage;
    struct Case {
        std::string name;
        bool package;
    };
    // A package name needs something before the extension and exactly ".veltrin" at the end, in
    // lower case. So ".veltrin" alone, "Concert.VELTRIN" and a name with a further ending all
    // fail.
    for (const Case& c : std::vector<Case>{{"Concert.veltrin", true},
                                           {"a.veltrin", true},
                                           {"Concert.VELTRIN", false},
                                           {".veltrin", false},
                                           {"Veltrin", false},
                                           {"Concert.veltrin.bak", false}}) {
        EXPECT_EQ(ShowDocument::isPackageName(stage.shows() / c.name), c.package) << c.name;
    }

    // The settings folder holds a settings.json too, but is never replaced by a save.
    const fs::path settingsFolder = stage.shows() / "Veltrin";
    fs::create_directories(settingsFolder);
    std::ofstream(settingsFolder / "settings.json") << "{}";
    try {
        ShowDocument::save(showWith({}), settingsFolder);
        ADD_FAILURE() << "saved into a folder that is not a package";
    } catch (const ShowDocumentError& error) {
        // The name is turned down before anything is written: the settings.json still holds "{}"
        // and no work folder stands beside it.
        EXPECT_EQ(error.reason(), ShowDocumentError::Reason::notAPackageName);
    }
    EXPECT_EQ(folderEntries(settingsFolder), (std::vector<std::string>{"settings.json"}));
    EXPECT_EQ(readFile(settingsFolder / "settings.json"), "{}");
    EXPECT_EQ(folderEntries(stage.shows()), (std::vector<std::string>{"Veltrin"}));

    EXPECT_FALSE(ShowDocument::setCurrentURL(settingsFolder));
    EXPECT_FALSE(ShowDocument::currentURL());
    // The package does not exist, so the name alone decides. The trailing slash is dropped, which
    // lets later comparisons with the plain path succeed.
    EXPECT_TRUE(ShowDocument::setCurrentURL(stage.shows() / "Show.veltrin/"));
    EXPECT_EQ(ShowDocument::currentURL(), stage.shows() / "Show.veltrin");
}

TEST(ShowDocument, UnreadablePackagesGiveTheirOwnErrors) {
    Stage stage;
    struct Case {
        std::string label;
        std::optional<std::string> settingsJson;  // absent: no file; "<dir>": a folder of that name
        ShowDocumentError::Reason reason;
    };
    const std::vector<Case> cases{
        {"no settings", std::nullopt, ShowDocumentError::Reason::missingSettings},
        {"settings is a folder", "<dir>", ShowDocumentError::Reason::unreadable},
        {"settings is a FIFO", "<fifo>", ShowDocumentError::Reason::unreadable},
        {"not JSON", "{ nope", ShowDocumentError::Reason::corrupt},
        {"channel is a number", R"({"channels": [3]})", ShowDocumentError::Reason::corrupt},
        {"threshold is text", R"({"channels": [{"threshold": "high"}]})", ShowDocumentError::Reason::corrupt},
    };
    for (const Case& c : cases) {
        const fs::path package = stage.shows() / (c.label + ".veltrin");
        fs::create_directories(package);
        // An absent optional equals neither marker and also skips the last branch, so the first
        // case gets a package without the file. The FIFO matters because opening one for reading
        // normally waits for a writer: a load that simply opened it would hang.
        if (c.settingsJson == "<dir>")
            fs::create_directories(package / "settings.json");
        else if (c.settingsJson == "<fifo>")
            ASSERT_EQ(::mkfifo((package / "settings.json").c_str(), 0600), 0);
        else if (c.settingsJson)
            std::ofstream(package / "settings.json") << *c.settingsJson;
        try {
            ShowDocument::load(package);
            ADD_FAILURE() << c.label << " opened";
        } catch (const ShowDocumentError& error) {
            EXPECT_EQ(error.reason(), c.reason) << c.label;
            EXPECT_FALSE(std::string(error.what()).empty()) << c.label;
            // Only this case has its code and full text pinned down. The others need the right
            // reason and some text.
            if (c.reason == ShowDocumentError::Reason::missingSettings) {
                EXPECT_EQ(error.code(), 60);
                EXPECT_EQ(error.what(),
                          formatText(Localization::shared().string("Không phải gói show hợp lệ — thiếu %@."),
                                     {"settings.json"}));
            }
        }
    }
}

TEST(ShowDocument, OpenedMediaPathsMustNameAFileInsideThePackage) {
    Stage stage;
    const fs::path package = stage.shows() / "Show.veltrin";
    fs::create_directories(package / "media");
    std::ofstream(package / "media" / "ok.mov") << "ok";
    const fs::path outside = stage.makeFile("secret.mov");
    // The link itself lies in the media folder and has a harmless name, so only looking at what
    // kind of item it is reveals that it leads outside.
    fs::create_symlink(outside, package / "media" / "link.mov");

    // An accepted path is "media/" followed by one plain file name. "./media/ok.mov" and
    // "media//ok.mov" would reach the good file but are refused as well, so the spelling is judged
    // and not just where the path ends up.
    for (const std::string& identifier : std::vector<std::string>{
             "media/../settings.json", "../secret.mov", outside.string(), "media/a/b.mov", "media/",
             "media/..", "media/link.mov", "other/ok.mov", "./media/ok.mov", "media//ok.mov", ""}) {
        const AppSettings stored =
            showWith({channelWith(mediaSource("media/ok.mov")), channelWith(mediaSource(identifier))});
        // Written directly, because a save would store paths of its own making.
        ASSERT_TRUE(writeFileAtomically(package / "settings.json", stored.toJson().dump()));

        const OpenedShow opened = ShowDocument::load(package);
        ASSERT_EQ(opened.settings.channels.size(), 2u);
        // The first channel is the control: a refused path must cost only its own channel the
        // source, not spoil the rest of the show.
        EXPECT_EQ(opened.settings.channels[0].source->identifier, (package / "media" / "ok.mov").string());
        EXPECT_FALSE(opened.settings.channels[1].source) << identifier;
        EXPECT_EQ(opened.refusedMedia, std::vector<std::string>{identifier});
    }

    // The link is not offered by the media library either.
    std::vector<std::string> library;
    for (const auto& entry : MediaLibrary::load()) library.push_back(entry.identifier);
    // The same package was loaded once for each path above, yet ok.mov is listed once, so repeated
    // opening adds no duplicates.
    EXPECT_EQ(library, (std::vector<std::string>{(package / "media" / "ok.mov").string()}));
}

TEST(ShowDocument, AnOpenedShowAddsABoundedNumberOfFilesToTheLibraryItsChannelsFirst) {
    Stage stage;
    const fs::path package = stage.shows() / "Received.veltrin";
    fs::create_directories(package / "media");
    const size_t bound = ShowDocument::maxLibraryFilesPerOpen;
    // Five files over the bound. The numbers are padded with zeros so that order by name equals
    // order by number; without padding "clip-10" would come before "clip-2".
    for (size_t i = 0; i < bound + 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip-%04zu.png", i);
        std::ofstream(package / "media" / name) << "x";
    }
    std::ofstream(package / "media" / "notes.txt") << "not media";
    // The channel plays a file that name order would leave out.
    const AppSettings stored = showWith({channelWith(mediaSource("media/clip-0204.png"))});
    ASSERT_TRUE(writeFileAtomically(package / "settings.json", stored.toJson().dump()));

    const OpenedShow opened = ShowDocument::load(package);
    EXPECT_EQ(opened.mediaLeftOut, 5u) << "the text file is no media and is not counted";
    std::vector<std::string> library;
    for (const auto& entry : MediaLibrary::load()) library.push_back(entry.identifier);
    // With a bound of 200, one place goes to the channel's clip and 199 to the first files by
    // name, 0000 to 0198. So 0198 sits at index 198 and 0204 at the end.
    ASSERT_EQ(library.size(), bound);
    EXPECT_EQ(library.back(), (package / "media" / "clip-0204.png").string()) << "the channel's file is among them";
    EXPECT_EQ(library[bound - 2], (package / "media" / "clip-0198.png").string()) << "then the first by name";

    // A show within the bound adds everything and leaves nothing out.
    const fs::path small = stage.shows() / "Small.veltrin";
    fs::create_directories(small / "media");
    std::ofstream(small / "media" / "one.mov") << "x";
    ASSERT_TRUE(writeFileAtomically(small / "settings.json", showWith({}).toJson().dump()));
    EXPECT_EQ(ShowDocument::load(small).mediaLeftOut, 0u);
}

TEST(ShowDocument, OpeningKeepsTheFirstEightChannels) {
    Stage stage;
    std::vector<ChannelSettings> channels;
    // The numbered names make each channel distinct, so a load that dropped channels from the
    // front or changed their order would fail the comparison below.
    for (int i = 0; i < 11; ++i) channels.push_back(channelWith(std::nullopt, "C" + std::to_string(i)));
    const fs::path package = stage.shows() / "Big.veltrin";
    ShowDocument::save(showWith(channels), package);

    const OpenedShow opened = ShowDocument::load(package);
    ASSERT_EQ(opened.settings.channels.size(), ShowDocument::maxChannels);
    for (size_t i = 0; i < ShowDocument::maxChannels; ++i) {
        EXPECT_EQ(opened.settings.channels[i], channels[i]);
    }
}

TEST(ShowDocument, OpeningMigratesOldDocumentsAndSurvivesAMissingMediaFolder) {
    Stage stage;
    const fs::path package = stage.shows() / "Old.veltrin";
    fs::create_directories(package);
    // No migration counters are stored, unlike in showWith, so the document counts as old and the
    // load changes lowLatency from false to true. There is no media folder either, which must give
    // an empty library and no error.
    std::ofstream(package / "settings.json") << R"({"channels": [{"name": "Solo", "lowLatency": false}]})";

    const OpenedShow opened = ShowDocument::load(package);
    ASSERT_EQ(opened.settings.channels.size(), 1u);
    EXPECT_EQ(opened.settings.channels[0].name, "Solo");
    EXPECT_TRUE(opened.settings.channels[0].lowLatency) << "migrated";
    EXPECT_EQ(opened.settings.matteTuningVersion, AppSettings::currentMatteTuningVersion);
    EXPECT_TRUE(MediaLibrary::load().empty());
}

// A save killed half-way leaves its hidden work folder beside the package (with copies of the
// show's media); the next start removes it and leaves the package as it was.
TEST(ShowDocument, ASaveKilledHalfWayIsClearedUpAtTheNextStart) {
    Stage stage;
    const fs::path clip = stage.makeFile("clip.mov", "clip");
    const fs::path package = stage.shows() / "Concert.veltrin";
    const AppSettings settings = showWith({channelWith(mediaSource(clip.string()), "One")});
    ShowDocument::save(settings, package);
    // The process dies while writing the new settings.json: after the media were copied.
    const test::ChildOutcome killed = test::runBoundedChild([&] {
        // _exit ends the child at once, without destructors or handlers, so nothing can tidy up
        // the work folder. The writer is installed inside the child, which leaves this process
        // with its usual one.
        ShowDocument::setFileWriterForTesting([](const fs::path&, std::string_view, std::string*) -> bool { _exit(0); });
        ShowDocument::save(settings, package);
        // Reached only if the save returns, so this text turns a save that was not interrupted
        // into a reported problem.
        return std::string("the save was not killed");
    });
    ASSERT_TRUE(killed.finished);
    ASSERT_EQ(killed.problems, "");
    std::vector<std::string> left = folderEntries(stage.shows());
    ASSERT_EQ(left.size(), 2u);
    // The hidden folder comes first in the sorted list because '.' sorts before 'C'.
    EXPECT_TRUE(left[0].starts_with(".veltrin-save-")) << left[0];
    EXPECT_EQ(folderEntries(stage.shows() / left[0] / "media"), std::vector<std::string>{"clip.mov"});

    // The count covers saves that were cleared up. The second call returns 0, which shows that the
    // record of the interrupted save is gone along with its folder.
    EXPECT_EQ(ShowDocument::finishInterruptedSaves(), 1);
    EXPECT_EQ(folderEntries(stage.shows()), std::vector<std::string>{"Concert.veltrin"});
    EXPECT_EQ(storedIdentifier(package, 0), "media/clip.mov");
    EXPECT_EQ(ShowDocument::finishInterruptedSaves(), 0) << "once";
}

// Killed between moving the old package aside and the new one in (a file system without an
// atomic exchange): the next start puts the old package back instead of removing it.
TEST(ShowDocument, AnOldPackageMovedAsideByAKilledSaveIsPutBack) {
    Stage stage;
    const fs::path package = stage.shows() / "Concert.veltrin";
    ShowDocument::save(showWith({channelWith(std::nullopt, "Kept")}), package);
    // The prefixes and the random id copy the names a save gives its own folders. Names of another
    // form would make the clean-up ignore the entry.
    const fs::path aside = stage.shows() / (".veltrin-old-" + Uuid::random().string());
    const fs::path work = stage.shows() / (".veltrin-save-" + Uuid::random().string());
    // Sets up the moment between the two renames: nothing stands at the package's own path, and
    // the only complete copy is the one moved aside.
    fs::rename(package, aside);
    fs::create_directories(work / "media");
    const fs::path outside = stage.files() / "not-ours";
    fs::create_directories(outside);
    // The first entry describes the interrupted save. The second points work and aside at an
    // ordinary folder, as a damaged journal might, and acting on it would move or delete that
    // folder.
    const nlohmann::json journal = nlohmann::json::array(
        {{{"work", work.string()}, {"aside", aside.string()}, {"package", package.string()}},
         // Entries naming anything but a save's own hidden folders are never acted on.
         {{"work", outside.string()}, {"aside", outside.string()}, {"package", package.string()}}});
    ASSERT_TRUE(writeFileAtomically(SettingsStore::directory() / "show-saves-under-way.json", journal.dump()));

    // Only the first entry counts as finished. Its old package is renamed back and the incomplete
    // work folder removed, so the shows folder holds Concert.veltrin alone.
    EXPECT_EQ(ShowDocument::finishInterruptedSaves(), 1);
    EXPECT_EQ(folderEntries(stage.shows()), std::vector<std::string>{"Concert.veltrin"});
    EXPECT_EQ(ShowDocument::load(package).settings.channels.at(0).name, "Kept");
    // Still there although the journal named it twice, which proves that the names are checked
    // before anything is moved or removed.
    EXPECT_TRUE(fs::exists(outside));
}
