#pragma once
// Carries what the views held from earlier frames found along with the picture, so that a
// view run in turns keys its people where they are now rather than where they were when it
// last ran.
//
// A view held for a few frames at a camera's rate shows a walker a body's width behind: the
// held mask keys the pavement the walker left and loses the half that walked on. Each frame
// of a rotation, follow() measures the motion from this picture back to the last one (dense
// optical flow on a small grey copy), and every held view's origins, a coarse grid of where
// in its own output each of its places now comes from, follow that motion one frame
// further. The merge then reads the held output through its origins in place of scaling it
// (ViewMerge::add), so the probabilities are resampled once however long they are held.
//
// Owned by one segmenter and used on its thread only. After the first frame of a layout it
// allocates nothing. Throws only what OpenCV throws (cv::Exception).

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "base/PixelBuffer.h"
#include "matte/PersonSegmenter.h"
#include "matte/SegmentationViews.h"

namespace veltrin {

class ViewMotion {
public:
    /// The long side of the grey copy the motion is measured on (at most).
    static constexpr int trackingLongSide = 320;
    /// The origins' grid, per side of a view.
    static constexpr int originsSide = 32;

    /// Takes this frame's BGRA picture for a layout of `viewCount` views. True when the
    /// motion from the last picture taken is known (the last one had the same size and was
    /// not forgotten since): then carry() moves held views from that picture to this one.
    /// A new view count forgets every view's origins. A picture whose short side is under
    /// a tenth of its long one (or 32 pixels, when smaller than the tracking size) has no
    /// motion: it is forgotten, and its held views stay where they were found.
    bool follow(const cv::Mat& bgra, int viewCount);

    /// The motion follow() measured, from this picture back to the last: empty when it
    /// returned false. Valid until the next follow() or forget().
    PictureMotion motion() const;

    /// How far the content of `rect` (picture pixels) moved since the last picture, on
    /// average over its places, in picture pixels; 0 when follow() returned false.
    double movement(const ViewRect& rect) const;

    /// Forgets the last picture and every view's origins.
    void forget();

    /// View `view` ran on this picture: its output lies where it was found.
    void ranNow(int view);

    /// View `view` is held: its origins follow this frame's motion. `rect` is the view's
    /// place in the picture, `width` × `height` its output's size. Only after follow()
    /// returned true.
    void carry(int view, const ViewRect& rect, int width, int height);

    /// Where in the view's output each place of the view now comes from, as an
    /// originsSide × originsSide grid of positions in output pixels (CV_32FC2, at the
    /// centres of equal cells, as a linear resize places them); null while the view lies
    /// where it was found. Valid until the next call.
    const cv::Mat* origins(int view);

private:
    cv::Ptr<cv::DISOpticalFlow> m_flowFinder;
    cv::Mat m_small;     // the picture at the tracking size, BGRA
    cv::Mat m_grey;      // this picture, grey at the tracking size
    cv::Mat m_previous;  // the last picture taken, grey at the tracking size
    cv::Mat m_flow;      // from this picture back to the last, in tracking pixels
    bool m_hasPrevious = false;
    int m_pictureWidth = 0;
    int m_pictureHeight = 0;
    int m_outputWidth = 0;  // the size of a view's output, as carry() was last told
    int m_outputHeight = 0;
    // Per view: how far each cell's content lies from where it was found, in output pixels.
    std::vector<cv::Mat> m_offsets;
    std::vector<bool> m_moved;  // per view: its offsets are in use
    cv::Mat m_carried;          // one view's offsets as they are being carried
    cv::Mat m_origins;          // what origins() last gave
};

/// Moves a mask kept from the last picture to where its content lies in this one, so that
/// what is blended with it is the same person, not the place the person left. Used on its
/// owner's thread only; after the first mask of a size it allocates nothing.
class MaskFollower {
public:
    /// Moves `mask` (one 8-bit component, of the picture's size) along `motion`, reading
    /// past its edges as the edge. False, leaving it as it is, when the motion is empty or
    /// the mask is of another format.
    bool follow(PixelBuffer& mask, const PictureMotion& motion);

    /// The long side a mask is moved at (at most).
    static constexpr int followingLongSide = 640;

private:
    cv::Mat m_small;  // a large mask at the size it is moved at
    cv::Mat m_map;    // where each mask pixel reads from
    cv::Mat m_moved;  // the moved mask before it is copied back
};

}  // namespace veltrin
