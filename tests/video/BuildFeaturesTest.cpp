#include "video/BuildFeatures.h"

#include <gtest/gtest.h>

#include "FakeNDI.h"
#include "i18n/Localization.h"

using namespace veltrin;
using veltrin::test::FakeNDI;

namespace {

std::string tr(std::string_view key) { return Localization::shared().string(key); }

}  // namespace

TEST(BuildFeatures, NDIDetailNamesThePathOrTheReason) {
    EXPECT_IN_FRESH_PROCESS({
        EXPECT_EQ(BuildFeatures::ndiDetail(), tr("NDI: chưa có"));  // before any load
        ::setenv("NDI_RUNTIME_DIR_V6", FakeNDI::folder("without-required").c_str(), 1);
        EXPECT_FALSE(ndb_load());
        EXPECT_EQ(BuildFeatures::ndiDetail(), "NDI: thiếu hàm NDIlib_recv_free_video_v2");
    });
    FakeNDI::load();
    EXPECT_EQ(BuildFeatures::ndiDetail(), std::string("NDI: ") + ndb_loaded_path());
}
