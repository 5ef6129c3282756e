#pragma once
// What the segmentation engines share around one segmenter call: the call itself, guarded
// so that a throwing or missing segmenter reads as an error, and the check that a person
// mask has a size the picture can have given it.
//
// Free functions without state, on the calling engine's queue.

#include <string>

#include "matte/PersonSegmenter.h"

namespace veltrin {

/// Runs the segmenter; a null segmenter or an exception becomes Segmentation::error.
Segmentation segmentGuarded(PersonSegmenter* segmenter, const PixelBuffer& picture, const SegmentationRequest& request);

/// True when `mask` is a one-component mask ('L008' or 'L00f') whose size is the picture's
/// scaled by one factor of at most 1 (within rounding). A mask of another shape or larger
/// than the picture is a segmenter fault: resampling it would stretch the person.
bool isPictureShapedMask(const PixelBuffer& mask, const PixelBuffer& picture);

/// The engines' last step: drops stray regions smaller than 0.1 % of the mask (0.02 %
/// always; the larger ones only where `support` averages under 0.3).
void removeStrayRegions(PixelBuffer& mask, const PixelBuffer* support);

/// The name of the segmenter's backend, or a placeholder when there is no segmenter.
std::string segmenterName(const PersonSegmenter* segmenter);

}  // namespace veltrin
