/*
 * Checks the texts that tell the user which frame outputs are available and why one is not. The
 * state of a loaded runtime belongs to the whole process, so cases that need "not loaded yet" or
 * "failed to load" run in a fresh process, while successful loads use the fake NDI in the test's
 * own. Expected texts mostly go through the same translation table as the program, so they hold in
 * the language in force; the last test fixes English and spells the words out.
 */
#include "video/BuildFeatures.h"

#include <gtest/gtest.h>

#include "FakeNDI.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "i18n/Texts.h"
#include "support/LanguageScope.h"
#include "video/OutputSink.h"

using namespace veltrin;
using veltrin::test::FakeNDI;

namespace {

// Keys are the Vietnamese texts themselves.
std::string tr(std::string_view key) { return Localization::shared().string(key); }

}  // namespace

TEST(BuildFeatures, NDIDetailNamesThePathOrTheReason) {
    // The variable points the loader at a library lacking a required function. The failed load and
    // the changed environment stay in the child, so the load below starts from a clean state.
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_EQ(BuildFeatures::ndiDetail(), tr("NDI: chưa có"));  // before any load
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        EXPECT_EQ(BuildFeatures::ndiDetail(), "NDI: " + formatText(tr("thiếu hàm %@"), {"NDIlib_recv_free_video_v2"}));
    });
    FakeNDI::load();
    EXPECT_EQ(BuildFeatures::ndiDetail(), std::string("NDI: ") + ndb_loaded_path());
}

// An output switched on while its runtime failed to load is told why, in the channel's words;
// nothing is said before a load has completed, and none is started.
TEST(BuildFeatures, BlockersNameTheRuntimeThatFailedToLoad) {
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_FALSE(BuildFeatures::ndiBlocker());  // before any load
        EXPECT_FALSE(BuildFeatures::syphonBlocker());
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        EXPECT_EQ(BuildFeatures::ndiBlocker(),
                  OutputError(OutputError::Kind::ndiUnavailable,
                              formatText(tr("thiếu hàm %@"), {"NDIlib_recv_free_video_v2"}))
                      .description());
    });
    FakeNDI::load();
    // After a good load there is no blocker, as before any load; only a failed one gives a text.
    EXPECT_FALSE(BuildFeatures::ndiBlocker());
}

TEST(BuildFeatures, MissingHintNamesWhatIsMissingInOrderAndWhatStillWorks) {
    const std::string lead = tr("Máy này chưa có %@ — ");
    auto led = [&](const std::string& names) { return formatText(lead, {names}); };
    // The first argument stands for frame sharing and the second for NDI, as the cases below show;
    // with both present there is no hint.
    EXPECT_FALSE(BuildFeatures::missingHint(true, true));
    const std::string sharing = tr("chia sẻ khung hình qua PipeWire");
    EXPECT_EQ(BuildFeatures::missingHint(true, false),
              led("NDI") + tr("hình chỉ tới được các chương trình trên máy này, qua chia sẻ khung hình PipeWire "
                              "(khi PipeWire đang chạy); không gửi hình qua mạng được."));
    EXPECT_EQ(BuildFeatures::missingHint(false, true),
              led(sharing) + tr("hình vẫn đi qua mạng bằng NDI; các chương trình trên máy này không nhận được "
                                "hình qua PipeWire."));
    // With both missing, sharing is named before NDI, joined by the word for "and", and the ending
    // says that no picture gets out.
    EXPECT_EQ(BuildFeatures::missingHint(false, false),
              led(sharing + tr(" và ") + "NDI") +
                  tr("không có hình nào ra khỏi Veltrin: cài NDI SDK cho Linux (libndi.so.6) hoặc cài lại "
                     "Veltrin kèm libveltrin-framesharing.so (chia sẻ khung hình qua PipeWire)."));
}

// The loaders give their reasons in Vietnamese; a window in another language shows each of
// their wordings translated, and keeps the system loader's texts and the paths as they are.
TEST(BuildFeatures, LoaderReasonsAreShownInTheWindowsLanguage) {
    test::LanguageScope english(AppLanguage::english);
    // Reasons joined by " | " are translated part by part, keeping the path before each. The last
    // rows are edge cases: a missing function name leaves two spaces, and an empty reason or a
    // bare separator comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(Texts::ndiNotFound), "libndi.so.6 or libndi.so.5 not found"},
        {"thiếu hàm NDIlib_send_create", "function NDIlib_send_create missing"},
        {std::string(Texts::ndiInitializeFailed), "NDIlib_initialize failed (CPU not supported?)"},
        {std::string(Texts::frameSharingNotFound), "libveltrin-framesharing.so not found"},
        {std::string(Texts::preloaded), "(already loaded)"},
        {"/a b/x.so: bản cũ, không có vfs_backend_v1 (cần giao diện bản 1+) | /c.so: /c.so: invalid ELF header",
         "/a b/x.so: old version without vfs_backend_v1 (interface version 1+ needed) | /c.so: /c.so: invalid ELF header"},
        {"libndi.so.5: cannot open shared object file: No such file or directory",
         "libndi.so.5: cannot open shared object file: No such file or directory"},
        {"thiếu hàm ", "function  missing"},
        {"", ""},
        {" | ", " | "},
    };
    for (const auto& [reason, shown] : cases) EXPECT_EQ(BuildFeatures::translatedReason(reason), shown) << reason;

    // The same wording reached through a real failed load, with English still in force.
    EXPECT_IN_FRESH_PROCESS({
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        EXPECT_EQ(BuildFeatures::ndiDetail(), "NDI: function NDIlib_recv_free_video_v2 missing");
        EXPECT_EQ(BuildFeatures::ndiBlocker(), "NDI unavailable: function NDIlib_recv_free_video_v2 missing");
    });
}
