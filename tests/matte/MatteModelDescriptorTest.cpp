/*
 * Checks the descriptor's JSON form, its strict reader, and its equality and hash. Each altered
 * copy starts from a fresh rvm(), so a failure points at one field.
 */
#include "matte/MatteModelDescriptor.h"

#include <gtest/gtest.h>

#include <functional>

namespace veltrin {
namespace {

MatteModelDescriptor rvm() {
    return {"rvm720.onnx", MatteModelKind::rvm, 720, "src", "pha", {"r1i", "r2i"}, {"r1o", "r2o"}};
}

TEST(MatteModelDescriptor, RoundTripsThroughJsonWithItsFieldNames) {
    const auto json = rvm().toJson();
    EXPECT_EQ(json.at("kind"), "rvm");
    EXPECT_EQ(json.at("size"), 720);
    // The exact count makes an added JSON key fail here; the key and change lists below need it
    // too.
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(MatteModelDescriptor::fromJson(json), rvm());
    // The parser stores 720 as an unsigned integer, so the reader has to accept that type after a
    // trip through text.
    EXPECT_EQ(MatteModelDescriptor::fromJson(nlohmann::json::parse(json.dump())), rvm());
}

TEST(MatteModelDescriptor, ReadsStrictly) {
    const char* keys[] = {"fileName", "kind", "size", "imageInputName", "alphaOutputName", "recurrentInputNames",
                          "recurrentOutputNames"};
    for (const char* key : keys) {
        auto missing = rvm().toJson();
        missing.erase(key);
        EXPECT_FALSE(MatteModelDescriptor::fromJson(missing)) << "without " << key;
        auto null = rvm().toJson();
        null[key] = nullptr;
        EXPECT_FALSE(MatteModelDescriptor::fromJson(null)) << key << " null";
    }
    // Kind names are case-sensitive, and one non-string element refuses the whole list. The low 32
    // bits of 2^40 are all zero, so plain narrowing would read size 0 instead of failing.
    const std::pair<const char*, nlohmann::json> wrong[] = {
        {"kind", "RVM"},          {"kind", "birefnet"}, {"size", 7.5},
        {"size", "720"},          {"size", 1ULL << 40}, {"size", -(1LL << 40)},
        {"recurrentInputNames", nlohmann::json::array({"r1i", 2})},
    };
    for (const auto& [key, value] : wrong) {
        auto json = rvm().toJson();
        json[key] = value;
        EXPECT_FALSE(MatteModelDescriptor::fromJson(json)) << key << " = " << value.dump();
    }
    EXPECT_FALSE(MatteModelDescriptor::fromJson(nlohmann::json::array()));
}

TEST(MatteModelDescriptor, EqualityAndHashCoverEveryField) {
    std::vector<std::function<void(MatteModelDescriptor&)>> changes = {
        [](auto& d) { d.fileName = "rvm1080.onnx"; },
        [](auto& d) { d.kind = MatteModelKind::modnet; },
        [](auto& d) { d.size = 512; },
        [](auto& d) { d.imageInputName = "input"; },
        [](auto& d) { d.alphaOutputName = "alpha"; },
        [](auto& d) { d.recurrentInputNames.push_back("r3i"); },
        [](auto& d) { d.recurrentOutputNames = {"r2o", "r1o"}; },
    };
    const std::hash<MatteModelDescriptor> hash;
    EXPECT_EQ(hash(rvm()), hash(rvm()));
    for (size_t i = 0; i < changes.size(); ++i) {
        auto changed = rvm();
        changes[i](changed);
        EXPECT_NE(changed, rvm()) << "change " << i;
        // Different values may legally share a hash, so this holds for these samples only. The
        // last change merely swaps two names, which needs an order-dependent hash.
        EXPECT_NE(hash(changed), hash(rvm())) << "change " << i;
    }
}

}  // namespace
}  // namespace veltrin
