#pragma once
// FastModelLayers: OpenCV DNN layers of our own for the person model's small layers that
// OpenCV 4.6 runs at many times the cost of their work, substituted under the same
// FastConvolutions::Scope as the fast convolutions (internal to src/matte).
//
// The layers and what OpenCV spent on them per pass of the square model on one core:
//  - the 2×2 stride-2 transposed convolution of 16 planes into the mask (0.27 ms): a matrix
//    product into a column buffer, then a second pass adding the columns back into place,
//    for what is one sum of 16 products per output;
//  - global average pooling (0.19 ms on 16 planes of 128×128): one chain of dependent scalar
//    additions per plane;
//  - the three 2× half-pixel bilinear upsamplings (0.35 ms): cv::resize called plane by
//    plane, each call building its tables and buffers for a few thousand outputs;
//  - the constant padding before the stride-2 convolutions (0.25 ms): the whole output
//    filled, then the input copied over it;
//  - the sums of two branches (0.42 ms for 14): added value by value.
// Each computes OpenCV's result up to rounding (the upsampling with OpenCV's weights in its
// order) and hands everything else to OpenCV's layer for the same parameters, as the fast
// convolutions do.
//
// Threads: the layers hold no state but their parameters after finalize, so copies of one
// network run at once on different threads.

#include <vector>

#include <opencv2/dnn.hpp>

#include "matte/FastConvolutions.h"

namespace veltrin::fastconv {

/// The innermost scope open on this thread, or null (kept by FastConvolutions.cpp).
const FastConvolutions::Scope* openScope();

/// Registers the layers with OpenCV's factory; the first scope calls it once per process.
void registerModelLayers();

/// A fast layer's forward call: OpenCV's layer `builtIn` computes it where the layer handed
/// it over at finalize (`delegated`) or where the inputs are not plain float matrices, and
/// the answer is false; else the arrays as matrices, to compute, and true.
bool ownForward(bool delegated, cv::dnn::Layer& builtIn, cv::InputArrayOfArrays inputsArray,
                cv::OutputArrayOfArrays outputsArray, cv::OutputArrayOfArrays internalsArray,
                std::vector<cv::Mat>& inputs, std::vector<cv::Mat>& outputs, std::vector<cv::Mat>& internals);

}  // namespace veltrin::fastconv
