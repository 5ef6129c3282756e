#pragma once
// Views of one picture for a segmentation model with a fixed input size, and the merge of
// what the model found in each.
//
// A model that takes 256 × 256 pixels sees a whole 1280 × 720 picture at a fifth of its
// size, where a person at the back of a hall is a few pixels tall. ViewLayout covers such a
// picture with a grid of overlapping views, each about 1.25 times its share of the picture,
// so that every view reaches the model at no less than half its size; it keeps one
// whole-picture view as well, so that a person filling the frame is still seen whole. A
// picture one view resolves gets that one view only.
//
// ViewMerge blends the grid views' probabilities as a weighted mean: a view weighs one
// inside and ramps down linearly towards each of its edges inside the picture, so a flat
// probability stays flat and no seam shows. The whole-picture view then counts one third
// against the grid's two: it sees small people as uncertain blobs, and a blob the grid does
// not confirm stays under one half, while a person the grid views see only in parts (half
// sure of each) is still keyed.
//
// Both are owned by one segmenter and used on its thread only. After the first frame of a
// size they allocate nothing: plan() and begin() reuse their storage while the size stays.
// Neither throws for sizes of at least 1 × 1; smaller ones give an empty layout.

#include <cstdint>
#include <vector>

#include "base/PixelBuffer.h"

namespace cv {
class Mat;
}

namespace veltrin {

struct ViewRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const ViewRect&) const = default;
};

struct ViewLayout {
    /// Each grid view spans this many times its share of the picture (less where the
    /// picture is too narrow for it).
    static constexpr double overlap = 1.25;

    int pictureWidth = 0;
    int pictureHeight = 0;
    int columns = 1;  ///< grid columns; 1 × 1 means the whole-picture view only
    int rows = 1;
    /// views[0] is the whole picture; then the grid, row by row (none for 1 × 1).
    std::vector<ViewRect> views;

    /// Lays out views over a width × height picture for a model that resolves `reachWidth` ×
    /// `reachHeight` picture pixels in one view: ceil(width / reachWidth) columns and
    /// ceil(height / reachHeight) rows. Reuses `layout`'s storage.
    static void plan(int width, int height, int reachWidth, int reachHeight, ViewLayout& layout);

    int count() const { return int(views.size()); }
    bool isGrid() const { return columns * rows > 1; }

    bool operator==(const ViewLayout&) const = default;
};

class ViewMerge {
public:
    /// Starts a merge of `layout`'s views into a map of outWidth × outHeight (the picture's
    /// shape at any scale).
    void begin(const ViewLayout& layout, int outWidth, int outHeight);

    /// Adds what the model found in view `index` of the layout: a probability per pixel in
    /// 0 … 1, `width` × `height` floats row by row, covering the view's rectangle. A view
    /// held from an earlier picture comes with its `origins` (ViewMotion::origins): it is
    /// read through them instead of in place.
    void add(int index, const float* probability, int width, int height, const cv::Mat* origins = nullptr);

    /// Writes the merged probability into `mask` ('L008' of the out size), 255 for 1.
    void finish(PixelBuffer& mask);

    int outWidth() const { return m_outWidth; }
    int outHeight() const { return m_outHeight; }

private:
    struct Span {
        int begin = 0;
        int end = 0;
    };
    Span outSpan(int at, int length, int pictureLength, int outLength) const;
    void ramp(std::vector<float>& weights, Span span, int outLength, float rampLength) const;

    /// The grid view's feathering weights over its out rectangle, as a column and a row.
    void viewWeights(Span xs, Span ys);

    ViewLayout m_layout;
    int m_outWidth = 0;
    int m_outHeight = 0;
    std::vector<float> m_sum;      // weighted sum of the grid views
    std::vector<float> m_whole;    // the whole-picture view
    // The grid's share over the sum of its weights, per pixel (0 where no grid view
    // reaches): the weights depend on the layout only, so they are summed once for a
    // layout and out size, not again for every frame of it.
    std::vector<float> m_gridScale;
    ViewLayout m_scaleLayout;
    int m_scaleWidth = 0;
    int m_scaleHeight = 0;
    std::vector<float> m_scaled;   // one view scaled to its out rectangle
    std::vector<float> m_origins;  // a held view's origins at its out rectangle
    std::vector<float> m_columnWeights;
    std::vector<float> m_rowWeights;
};

}  // namespace veltrin
