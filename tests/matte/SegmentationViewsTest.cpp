#include "matte/SegmentationViews.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace veltrin {
namespace {

struct LayoutCase {
    const char* what;
    int width, height, reachWidth, reachHeight;
    int columns, rows;
};

const LayoutCase layoutCases[] = {
    {"1280 × 720 at a reach of 512", 1280, 720, 512, 512, 3, 2},
    {"one view resolves it", 512, 288, 512, 512, 1, 1},
    {"odd sizes", 1281, 721, 512, 512, 3, 2},
    {"a 4:3 picture", 1279, 959, 341, 341, 4, 3},
    {"narrower than a view", 100, 2000, 512, 512, 1, 4},
    {"wider than a view, one row", 2000, 37, 512, 512, 4, 1},
    {"tiny: a reach of one pixel keeps one pixel per share", 3, 2, 1, 1, 3, 2},
    {"one pixel", 1, 1, 512, 512, 1, 1},
};

TEST(ViewLayout, coversEveryPixelWithOverlappingViewsInsideThePicture) {
    ViewLayout layout;
    for (const LayoutCase& c : layoutCases) {
        SCOPED_TRACE(c.what);
        ViewLayout::plan(c.width, c.height, c.reachWidth, c.reachHeight, layout);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.rows, c.rows);
        ASSERT_EQ(layout.count(), c.columns * c.rows == 1 ? 1 : 1 + c.columns * c.rows);
        EXPECT_EQ(layout.views[0], (ViewRect{0, 0, c.width, c.height}));  // the whole picture first
        if (!layout.isGrid()) continue;

        std::vector<int> covered(size_t(c.width) * size_t(c.height), 0);
        for (int i = 1; i < layout.count(); ++i) {
            const ViewRect& view = layout.views[size_t(i)];
            ASSERT_GE(view.x, 0);
            ASSERT_GE(view.y, 0);
            ASSERT_GE(view.width, 1);
            ASSERT_GE(view.height, 1);
            ASSERT_LE(view.x + view.width, c.width);
            ASSERT_LE(view.y + view.height, c.height);
            // About 1.25 times its share, never less than the share.
            EXPECT_LE(view.width, int(std::ceil(ViewLayout::overlap * c.width / c.columns)));
            EXPECT_GE(view.width, c.width / c.columns);
            for (int y = view.y; y < view.y + view.height; ++y) {
                for (int x = view.x; x < view.x + view.width; ++x) covered[size_t(y) * size_t(c.width) + size_t(x)] += 1;
            }
        }
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 0), 0) << "every pixel lies in a grid view";

        // Neighbours overlap by about a quarter of a share, where the picture is wide enough.
        for (int row = 0; row < c.rows; ++row) {
            for (int column = 0; column + 1 < c.columns; ++column) {
                const ViewRect& left = layout.views[size_t(1 + row * c.columns + column)];
                const ViewRect& right = layout.views[size_t(2 + row * c.columns + column)];
                EXPECT_EQ(left.y, right.y);
                const int overlap = left.x + left.width - right.x;
                EXPECT_GE(overlap, int((ViewLayout::overlap - 1.0) * c.width / c.columns) - 1);
            }
        }
        for (int row = 0; row + 1 < c.rows; ++row) {
            const ViewRect& upper = layout.views[size_t(1 + row * c.columns)];
            const ViewRect& lower = layout.views[size_t(1 + (row + 1) * c.columns)];
            EXPECT_GE(upper.y + upper.height - lower.y, int((ViewLayout::overlap - 1.0) * c.height / c.rows) - 1);
        }
    }
}

TEST(ViewLayout, anEmptyPictureHasNoViewAndPlanningAgainReusesTheLayout) {
    ViewLayout layout;
    ViewLayout::plan(0, 720, 512, 512, layout);
    EXPECT_EQ(layout.count(), 0);
    ViewLayout::plan(1280, 720, 512, 512, layout);
    EXPECT_EQ(layout.count(), 7);
    ViewLayout::plan(500, 300, 512, 512, layout);
    EXPECT_EQ(layout.count(), 1);
    EXPECT_FALSE(layout.isGrid());
}

/// What a model of `side` × `side` reports for each view of `layout`: `probability(x, y)`
/// sampled at the picture point each model pixel stands for.
using Field = std::function<float(const ViewRect& view, double x, double y)>;

PixelBufferRef merged(const ViewLayout& layout, int outWidth, int outHeight, const Field& field, int side = 64,
                      ViewMerge* reused = nullptr) {
    ViewMerge fresh;
    ViewMerge& merge = reused ? *reused : fresh;
    merge.begin(layout, outWidth, outHeight);
    std::vector<float> probability(size_t(side) * size_t(side));
    for (int i = 0; i < layout.count(); ++i) {
        const ViewRect& view = layout.views[size_t(i)];
        for (int v = 0; v < side; ++v) {
            for (int u = 0; u < side; ++u) {
                const double x = view.x + (u + 0.5) * view.width / side;
                const double y = view.y + (v + 0.5) * view.height / side;
                probability[size_t(v) * size_t(side) + size_t(u)] = field(view, x, y);
            }
        }
        merge.add(i, probability.data(), side, side);
    }
    auto mask = PixelBuffer::create(outWidth, outHeight, PixelFormat::oneComponent8);
    merge.finish(*mask);
    return mask;
}

// One merge serves every layout in turn, twice over: what it keeps of a layout (the sum of
// the grid's weights) must follow each change, or the seams of another layout would show.
TEST(ViewMerge, aFlatProbabilityStaysFlatWithoutSeams) {
    ViewMerge reused;
    for (const LayoutCase& c : {layoutCases[0], layoutCases[2], layoutCases[3], layoutCases[1], layoutCases[2],
                                layoutCases[2], layoutCases[3]}) {
        SCOPED_TRACE(c.what);
        ViewLayout layout;
        ViewLayout::plan(c.width, c.height, c.reachWidth, c.reachHeight, layout);
        const int outWidth = (c.width * 3) / 5;
        const int outHeight = (c.height * 3) / 5;
        auto mask = merged(layout, outWidth, outHeight, [](const ViewRect&, double, double) { return 0.6f; }, 64, &reused);
        for (int y = 0; y < outHeight; ++y) {
            for (int x = 0; x < outWidth; ++x) ASSERT_EQ(mask->row(y)[x], 153) << x << "," << y;
        }
    }
}

// A view sees a person cut by its own edge poorly: the model misses the person within a few
// pixels of the cut. The ramps hand that strip to the neighbour that sees the person whole.
TEST(ViewMerge, aPersonCrossingAViewBoundaryStaysWhole) {
    ViewLayout layout;
    ViewLayout::plan(1280, 720, 512, 512, layout);
    ASSERT_EQ(layout.columns, 3);
    // Standing across the boundary between the first and the second column's shares.
    const double boundary = 1280.0 / 3.0;
    const double left = boundary - 40, right = boundary + 40, top = 200, bottom = 520;
    const double cut = 20;  // the model misses the person this close to a view's inner edge
    auto field = [&](const ViewRect& view, double x, double y) {
        const bool inPerson = x >= left && x < right && y >= top && y < bottom;
        if (!inPerson) return 0.0f;
        if (view.width == 1280) return 0.3f;  // the whole picture: too small to be sure
        const bool nearInnerEdge = (view.x > 0 && x < view.x + cut) || (view.x + view.width < 1280 && x > view.x + view.width - cut);
        return nearInnerEdge ? 0.0f : 1.0f;
    };
    auto mask = merged(layout, 768, 432, field);
    const double scale = 768.0 / 1280.0;
    // Every pixel of the person, but for the blur of scaling at its outline, is keyed.
    const int margin = 4;
    for (int y = int(top * scale) + margin; y < int(bottom * scale) - margin; ++y) {
        for (int x = int(left * scale) + margin; x < int(right * scale) - margin; ++x) {
            ASSERT_GE(mask->row(y)[x], 128) << x << "," << y;
        }
    }
    // Around the person nothing is.
    for (int x = 0; x < 768; ++x) {
        EXPECT_EQ(mask->row(int(top * scale) - 10)[x], 0);
        EXPECT_EQ(mask->row(int(bottom * scale) + 10)[x], 0);
    }
}

TEST(ViewMerge, theWholeViewAloneKeysNothingTheGridDoesNotSeeButCarriesAPersonItSeesInParts) {
    ViewLayout layout;
    ViewLayout::plan(1280, 720, 512, 512, layout);
    // A blob only the whole view finds stays below one half.
    auto blob = merged(layout, 640, 360, [](const ViewRect& view, double, double) { return view.width == 1280 ? 1.0f : 0.0f; });
    EXPECT_LT(blob->row(180)[320], 128);
    // A person filling the frame whom the grid views half recognise is kept.
    auto large = merged(layout, 640, 360, [](const ViewRect& view, double, double) { return view.width == 1280 ? 1.0f : 0.4f; });
    for (int y = 0; y < 360; y += 7) {
        for (int x = 0; x < 640; x += 7) ASSERT_GE(large->row(y)[x], 128) << x << "," << y;
    }
}

// Probabilities outside 0 … 1 are clamped, and every texel of a row (those merged sixteen at
// a time and the rest) gets the same level, for the whole view alone and for a grid.
TEST(ViewMerge, levelsAreClampedAndRoundedAlongTheWholeRow) {
    struct Case { float probability; uint8_t level; };
    const Case cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.6f, 153}, {1.0f, 255}, {1.7f, 255}};
    for (const bool grid : {false, true}) {
        ViewLayout layout;
        if (grid) ViewLayout::plan(1280, 720, 512, 512, layout);
        else ViewLayout::plan(512, 288, 512, 512, layout);
        ASSERT_EQ(layout.isGrid(), grid);
        const int outWidth = grid ? 771 : 251;  // not a multiple of sixteen
        const int outHeight = grid ? 433 : 141;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(grid ? "grid, " : "whole view, ") + std::to_string(c.probability));
            auto mask = merged(layout, outWidth, outHeight, [&](const ViewRect&, double, double) { return c.probability; });
            for (int y = 0; y < outHeight; y += 7) {
                for (int x = 0; x < outWidth; ++x) ASSERT_EQ(mask->row(y)[x], c.level) << x << "," << y;
            }
        }
    }
}

TEST(ViewMerge, oneViewIsThePictureScaled) {
    ViewLayout layout;
    ViewLayout::plan(512, 288, 512, 512, layout);
    auto mask = merged(layout, 256, 144, [](const ViewRect&, double x, double) { return x < 256 ? 1.0f : 0.0f; });
    EXPECT_EQ(mask->row(70)[10], 255);
    EXPECT_EQ(mask->row(70)[245], 0);
}

}  // namespace
}  // namespace veltrin
