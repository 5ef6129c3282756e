/*
 * Checks how the engine finds its models and settings: whether it is available, which file serves
 * a grid, and which grid is fixed. The answers come from environment variables, user defaults and
 * the model folders, which are state shared by the whole process. That is why each test, and each
 * row of the table, begins with a clean environment and redirected paths before it sets anything.
 */
#include "matte/Veltrin.h"

#include <gtest/gtest.h>

#include "base/UserDefaults.h"
#include "matte/support/VeltrinTestSupport.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

using Grid = Veltrin::Grid;
using test::ModelFolder;

TEST(Veltrin, AvailableOnlyWithTheFastOrACustomModel) {
    test::CleanVeltrinEnvironment clean;
    test::PathsRedirect paths;
    EXPECT_FALSE(Veltrin::isAvailable());

    // The larger grids alone do not make the engine available.
    test::installModel(Grid::hd);
    test::installModel(Grid::mid);
    EXPECT_FALSE(Veltrin::isAvailable());

    test::installModel(Grid::fast, ModelFolder::user);
    EXPECT_TRUE(Veltrin::isAvailable());
    {
        // The variable wins over an installed model. The block ends this override before the next
        // one begins.
        test::ScopedEnvironment off("VELTRIN_VELT", "0");
        EXPECT_FALSE(Veltrin::isAvailable());
    }
    test::ScopedEnvironment on("VELTRIN_VELT", "1");
    EXPECT_TRUE(Veltrin::isAvailable());
}

TEST(Veltrin, CustomModelCountsOnlyWhenSomethingIsThere) {
    test::CleanVeltrinEnvironment clean;
    test::PathsRedirect paths;
    const auto file = paths.root() / "mine.onnx";
    test::ScopedEnvironment custom("VELTRIN_VELT_MODEL", file.c_str());
    EXPECT_EQ(Veltrin::customModelURL(), std::nullopt);
    EXPECT_FALSE(Veltrin::isAvailable());
    // An empty file is enough: only its presence counts here, not whether it could be loaded as a
    // model.
    ASSERT_TRUE(writeFileAtomically(file, ""));
    EXPECT_EQ(Veltrin::customModelURL(), file);
    EXPECT_TRUE(Veltrin::isAvailable());
}

TEST(Veltrin, UserModelFolderComesBeforeTheBundledOne) {
    test::CleanVeltrinEnvironment clean;
    test::PathsRedirect paths;
    EXPECT_EQ(Veltrin::modelURL(Grid::mid), std::nullopt);
    const auto bundled = test::installModel(Grid::mid, ModelFolder::bundled);
    EXPECT_EQ(Veltrin::modelURL(Grid::mid), bundled);
    // Installed second, while the bundled file is still there, so the next check shows precedence
    // and not just the only file present.
    const auto user = test::installModel(Grid::mid, ModelFolder::user);
    EXPECT_EQ(Veltrin::modelURL(Grid::mid), user);
    EXPECT_EQ(user.filename(), "veltrin-mid.onnx");
    // A folder of the model's name is not a model file.
    std::filesystem::create_directories(ModelCatalog::userModelsFolder() / "veltrin-hd.onnx");
    EXPECT_EQ(Veltrin::modelURL(Grid::hd), std::nullopt);
}

TEST(Veltrin, FixedGridFromEnvironmentThenUserDefault) {
    struct Case {
        const char* environment;
        const char* userDefault;
        // nullopt means that no grid is fixed, and it comes out alike for nothing set, for auto
        // and for an unknown value such as 1080.
        std::optional<Grid> expected;
    };
    // Names match in any case (HD, Mid, fast), and the number stands for the same grid as its
    // name: 768 and HD both give hd.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"768", nullptr, Grid::hd},
        {"HD", nullptr, Grid::hd},
        {"576", nullptr, Grid::mid},
        {"Mid", nullptr, Grid::mid},
        {"384", nullptr, Grid::fast},
        {"fast", nullptr, Grid::fast},
        {"auto", nullptr, std::nullopt},
        {"1080", nullptr, std::nullopt},
        {nullptr, "HD", Grid::hd},
        {nullptr, "auto", std::nullopt},
        {"fast", "hd", Grid::fast},     // the environment wins
        {"auto", "hd", std::nullopt},   // …also when it asks for the automatic choice
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << (t.environment ? t.environment : "-") << " / "
                                        << (t.userDefault ? t.userDefault : "-"));
        test::CleanVeltrinEnvironment clean;
        test::PathsRedirect paths;
        test::ScopedEnvironment grid("VELTRIN_VELT_GRID", t.environment);
        // Left unset for a null entry, so that a missing default is tested and not an empty one.
        if (t.userDefault) UserDefaults::shared().set("Veltrin.veltGrid", t.userDefault);
        EXPECT_EQ(Veltrin::fixedGrid(), t.expected);
    }
}

}  // namespace
}  // namespace veltrin
