#pragma once
// FastConvolutions: OpenCV DNN layers of our own for three convolution shapes and two
// activations that OpenCV's CPU path runs slowly, used by the person model's networks.
//
// OpenCV 4.6 has a fast path for 3×3 depthwise convolutions only: a 5×5 one (the person
// model has five, 96 or 128 planes of 16×16) goes through its general path, made for many
// input planes per output, at 0.4-0.5 ms where one pass over the plane's rows takes under
// 0.1. And the model's first layer, a 3×3 stride-2 convolution of the RGB picture into 16
// planes of 128×128, spent most of its 2.3 ms in OpenCV's fused hard swish, which branches
// per value. Together those six layers were nearly half of the model's forward pass.
//
// OpenCV's general path also runs the model's forty-odd 1×1 convolutions (8 to 128 channels
// in and out, on planes of 128×128 down to 1×1) at 8-20 G multiply-adds a second, about 2.3
// ms of a pass; it first transposes the input into a row of every channel per pixel. Ours
// copies 24 pixels of every input plane together and sums four output channels by those 24
// pixels at once (twelve AVX vectors), at 30-40 G a second. With four lanes of separate
// multiplies and adds it was no faster than OpenCV's layer, so only processors with AVX2 and
// FMA take it.
//
// OpenCV's hard swish and sigmoid layers compute value by value, branching or calling the C
// library's expf: the hard swish fused into five of the model's 1×1 convolutions and the
// sigmoid of its 256×256 mask cost about 0.5 ms of a pass. Ours compute four values at once,
// or eight with AVX2 and FMA (the mask's sigmoid then takes a quarter of the time of four),
// on their own or fused into the layer before (OpenCV's convolutions hand a fused
// activation slices of their output), to a few units in the last place of OpenCV's result.
//
// The layers here compute the same sums over contiguous rows (stride-2 rows split into even
// and odd columns first) in another order of addition, so their outputs differ from OpenCV's
// by rounding only. A following activation is fused as OpenCV fuses it, computed by the
// activation layer itself (the hard swish being one of ours, without branches); to OpenCV a
// batch norm is one too. The layers refuse OpenCV's folding of a following scale, batch norm
// or identity into their weights, so a scale or an identity runs on its own. A following sum
// OpenCV 4.6 fuses on the OpenCL target only, where its own layer computes (see below).
//
// Use: while a Scope lives on a thread, a convolution of these shapes, a hard swish or a
// sigmoid that a network creates on that thread gets one of these layers; every other
// convolution, and every network created elsewhere, gets OpenCV's own layer (and with it
// OpenCV's OpenCL kernels and its other fusions). OpenCV creates a network's layers when it reads the file and when it
// first runs it: the scope must cover both. The first Scope registers the layers with
// OpenCV's factory, once per process. Builds against OpenCV 4.7 or later never substitute:
// their CPU fusions take every "Convolution" layer for OpenCV's own class.
//
// A fast layer keeps OpenCV's layer for the same parameters and hands it everything it does
// not compute itself: inputs of another shape or type than it was made for, the OpenCL target.
//
// Threads: a layer's weights are read-only after creation and its scratch rows are its
// network's internal blob, so copies of one network run at once on different threads. A
// Scope belongs to the thread that made it.
//
// The same scope substitutes the person model's other costly small layers: see
// FastModelLayers.h.
//
// Errors: an input no layer here can compute throws cv::Exception, as OpenCV's layers do.

namespace veltrin {

class FastConvolutions {
public:
    /// How many outputs a layer sums at once: `four` is the plain code every processor runs,
    /// `eight` needs AVX2 and FMA. Both give OpenCV's result up to rounding. 1×1 convolutions
    /// are computed eight at a time only; with `four` they keep OpenCV's layer.
    enum class Lanes { four = 4, eight = 8 };

    /// The widest lanes this processor runs.
    static Lanes widestLanes();

    /// Lets networks created on this thread take the fast layers, with kernels of at most
    /// `lanes`, while it lives; scopes nest.
    class Scope {
    public:
        explicit Scope(Lanes lanes = widestLanes());
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        Lanes lanes() const { return m_lanes; }

    private:
        Lanes m_lanes;
        const Scope* m_outer;  // the scope this one nests in on its thread, or null
    };

    /// Whether this build substitutes at all (OpenCV before 4.7).
    static bool available();
};

}  // namespace veltrin
