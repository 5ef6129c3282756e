/*
 * Checks two halves of the catalog: what it derives from a file name alone, and which files it
 * picks up from disk. The first half is a table of names run through `descriptor()`, with no files
 * needed. The second half builds real folders through `ModelFolders`, then compares
 * `locateModels()`, which goes by extension, with `available()`, which also drops names that yield
 * no usable model. Each folder test owns its own `ModelFolders`, so files made by one are not seen
 * by the other.
 */
#include "matte/ModelCatalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// Compared as whole vectors, so the order of the names matters as well as their presence.
const std::vector<std::string> rvmInputs{"r1i", "r2i", "r3i", "r4i"};
const std::vector<std::string> rvmOutputs{"r1o", "r2o", "r3o", "r4o"};

TEST(ModelCatalog, DescribesModelsByTheirNames) {
    struct Case {
        const char* name;
        std::optional<MatteModelKind> kind;  // nothing: no descriptor
        int size;
        const char* input;
        const char* output;
    };
    using K = MatteModelKind;
    // Sizes show when a number in the name counts: 720 is taken for rvm, while 1080 gives the same
    // 512 as a name without a number. In `ben_rvm_720.onnx` the 720 is not taken either, because
    // the name belongs to the other family.
    const Case cases[] = {
        {"RVM1080.onnx", K::rvm, 512, "src", "pha"},
        {"rvm720.onnx", K::rvm, 720, "src", "pha"},
        {"rvm_mobilenetv3_1280x720.onnx", K::rvm, 720, "src", "pha"},
        {"RobustVideoMatting-384.onnx", K::rvm, 384, "src", "pha"},
        {"rvm_256_720.onnx", K::rvm, 256, "src", "pha"},
        {"birefnet-1024.onnx", K::modnet, 1024, "input_image", "output"},
        {"BEN2_768.onnx", K::modnet, 768, "input_image", "output"},
        {"birefnet.onnx", K::modnet, 512, "input_image", "output"},
        {"ben_rvm_720.onnx", K::modnet, 512, "input_image", "output"},  // the first family wins
        {"modnet_portrait_384.onnx", K::modnet, 384, "input", "output"},
        {"MODNet.onnx", K::modnet, 512, "input", "output"},
        {"deeplab.onnx", std::nullopt, 0, "", ""},
        {"", std::nullopt, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto descriptor = ModelCatalog::descriptor(c.name);
        // Must stop the test on a mismatch: the lines below dereference both optionals. For rows
        // without a kind, the remaining columns are never compared.
        ASSERT_EQ(descriptor.has_value(), c.kind.has_value()) << c.name;
        if (!descriptor) continue;
        EXPECT_EQ(descriptor->fileName, c.name);
        EXPECT_EQ(descriptor->id(), c.name);
        EXPECT_EQ(descriptor->kind, *c.kind) << c.name;
        EXPECT_EQ(descriptor->size, c.size) << c.name;
        EXPECT_EQ(descriptor->imageInputName, c.input) << c.name;
        EXPECT_EQ(descriptor->alphaOutputName, c.output) << c.name;
        const bool recurrent = *c.kind == MatteModelKind::rvm;
        EXPECT_EQ(descriptor->recurrentInputNames, recurrent ? rvmInputs : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(descriptor->recurrentOutputNames, recurrent ? rvmOutputs : std::vector<std::string>{}) << c.name;
    }
}

/// Both model folders inside a temporary root for the lifetime of the object.
struct ModelFolders {
    void touch(const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a listing runs.
        std::ofstream(folder / name) << "model";
    }
    std::vector<std::string> availableNames() {
        std::vector<std::string> names;
        for (const auto& d : ModelCatalog::available()) names.push_back(d.fileName);
        return names;
    }
    // Declared before the two paths because members initialize in declaration order: the redirect
    // must be in force when the catalog is asked for its folders.
    test::PathsRedirect paths;
    const fs::path user = ModelCatalog::userModelsFolder();
    const fs::path bundled = ModelCatalog::bundledModelsFolder();
};

TEST(ModelCatalog, ListsTheUserFolderFirstAndFiltersByExtensionAndName) {
    ModelFolders folders;
    const fs::path& user = folders.user;
    const fs::path& bundled = folders.bundled;
    auto touch = [&](const fs::path& folder, const std::string& name) { folders.touch(folder, name); };
    touch(user, "rvm720.onnx");
    touch(user, ".hidden_modnet.onnx");
    touch(user, "rvm720.ONNX");  // extensions compare case-sensitively
    touch(user, "notes.txt");
    touch(user, "MatAnyone2_encoder.onnx");
    touch(user, "deeplab.onnx");
    fs::create_directories(user / "sub");
    touch(user / "sub", "rvm1080.onnx");  // not searched: no recursion
    fs::create_directories(bundled / "rvm_rn720.onnx");  // a folder entry counts like a file
    touch(bundled, "rvm720.onnx");
    touch(bundled, "matanyone_decoder.onnx");
    touch(bundled, "rvm_matanyone.onnx");  // only the beginning of the name is tested

    const auto located = ModelCatalog::locateModels();
    // Four entries from each folder: the user's loses `rvm720.ONNX`, `notes.txt` and the one in
    // `sub`. The models that `available()` later rejects still count here.
    ASSERT_EQ(located.size(), 8u);
    for (size_t i = 0; i < located.size(); ++i) {
        // Directory iteration has no specified order, so only the folder of each position is
        // checked, not its name.
        EXPECT_EQ(located[i].parent_path(), i < 4 ? user : bundled) << located[i];
    }

    EXPECT_THAT(folders.availableNames(), ::testing::UnorderedElementsAre("rvm720.onnx", ".hidden_modnet.onnx",
                                                                  "rvm_rn720.onnx", "rvm720.onnx",
                                                                  "rvm_matanyone.onnx"));
    const auto descriptors = ModelCatalog::available();
    // Eight located minus `deeplab.onnx` and the two names beginning with matanyone in either
    // case: two remain from the user's folder, three from the bundled one.
    ASSERT_EQ(descriptors.size(), 5u);
    // The same name in both folders is listed twice, the user's first, with one identity.
    std::vector<size_t> twins;
    for (size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].id() == "rvm720.onnx") twins.push_back(i);
    }
    ASSERT_EQ(twins.size(), 2u);
    // The user's two models fill positions 0 and 1, so the bundled twin can start at 2 at the
    // earliest.
    EXPECT_LT(twins[0], 2u);
    EXPECT_GE(twins[1], 2u);
}

TEST(ModelCatalog, CreatesTheUserFolderAndToleratesMissingFolders) {
    ModelFolders folders;
    const fs::path& user = folders.user;
    const fs::path& bundled = folders.bundled;
    auto touch = [&](const fs::path& folder, const std::string& name) { folders.touch(folder, name); };
    // Asking for the path must not create the folder; the listing on the next line does, while the
    // bundled folder is still missing.
    EXPECT_FALSE(fs::exists(user));
    EXPECT_TRUE(ModelCatalog::available().empty());
    EXPECT_TRUE(fs::is_directory(user));

    touch(user, "modnet.onnx");
    EXPECT_THAT(folders.availableNames(), ::testing::ElementsAre("modnet.onnx"));

    // A user folder that cannot be made (a file stands in its way) just contributes nothing.
    fs::remove_all(user);
    std::ofstream(user) << "in the way";
    touch(bundled, "rvm720.onnx");
    EXPECT_THAT(folders.availableNames(), ::testing::ElementsAre("rvm720.onnx"));
}

}  // namespace
}  // namespace veltrin
