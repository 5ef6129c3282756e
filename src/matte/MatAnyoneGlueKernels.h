#pragma once
// MatAnyoneGlueKernels: the MatAnyone glue's per-row work. Bilinear and nearest sampling
// tables for one axis, and the rows of the core's tensor, of RVM's person mask and of the
// combined mask.
//
// Every kernel has a plain body and an AVX2 twin, chosen per call; both do the same float
// operations in the same order, without fused multiply-adds, so they give the same values.
// The person mask takes the nearest sample and blends nothing.
// Bilinear sampling blends in floats and rounds once, at the end (a tensor sample to the
// byte an 8-bit picture would hold, a mask sample to its byte).
//
// Threading: the kernels keep no state. Tables are built by their owner and then only read,
// so any number of threads may run kernels on their own rows with them at once.

#include <cstdint>
#include <vector>

namespace veltrin::glue {

enum class Lanes { one, eight };

/// Eight where the processor has AVX2, else one.
Lanes widestLanes();

/// Bilinear sampling along one axis, pixel centres aligned and edges clamped: target t is
/// near[t] × sample first[t] + far[t] × sample second[t]. second is first + 1 wherever the
/// source has two samples or more (the last target reads its last pair), so a kernel may
/// read both as one pair.
class Axis {
public:
    /// Rebuilds the tables when a size differs from the last build.
    void build(int source, int target);
    int source() const { return m_source; }
    int target() const { return int(first.size()); }

    std::vector<int> first;
    std::vector<int> second;
    std::vector<float> near;
    std::vector<float> far;

    // Widening: block b (targets 8b … 8b + 7) reads only the eight source samples from
    // windowBase[b] on, at offsets windowFirst and windowSecond (eight each); windowBase is
    // -1 where a block's samples spread further (narrowing).
    std::vector<int> windowBase;
    std::vector<int> windowFirst;
    std::vector<int> windowSecond;

private:
    int m_source = -1;
};

/// One row of the tensor from BGRA frame rows `top` and `bottom`, weighed `upper` and
/// `lower`: each sample rounded to a byte, then scaled to 0 … 1, into R, G, B.
void tensorRow(const uint8_t* top, const uint8_t* bottom, float upper, float lower, const Axis& columns, float* red,
               float* green, float* blue, Lanes lanes);

/// The source sample nearest position `at` of `count` when `sourceCount` span the same extent.
int nearestSample(int at, int count, int sourceCount);

/// Nearest sampling across a row of samples `sampleBytes` wide: target t reads the sample
/// whose first byte is at offset[t]. Rebuilt only when a size changes.
class NearestColumns {
public:
    void build(int source, int target, int sampleBytes);
    int target() const { return int(offset.size()); }

    std::vector<int> offset;

    // Quads: targets 4q … 4q + 3 read only the 16 bytes from quadBase[q] (-1 where their
    // samples spread further or those bytes pass the row's end); quadPick (16 bytes per
    // quad) moves each target's sample bytes to the start of its 32-bit lane, zeros after.
    std::vector<int> quadBase;
    std::vector<uint8_t> quadPick;

private:
    int m_source = -1;
    int m_sampleBytes = 0;
};

/// One row of the person mask, `columns.target()` positions: 1 where the mask byte at
/// maskColumns is 128 or more; with guide `cells` (pairs of keep and solid bytes), only
/// where its cell at cellColumns keeps at 64 or more and the mask says so or the cell is
/// solid at 128 or more.
void personRow(const uint8_t* mask, const uint8_t* cells, const NearestColumns& maskColumns,
               const NearestColumns& cellColumns, float* person, Lanes lanes);

/// Two rows of MatAnyone 2's alpha as levels (× 255, held to 0 … 255, NaN as 0), blended
/// with weights `upper` and `lower` into `count` levels.
void levelsRow(const float* top, const float* bottom, float upper, float lower, float* levels, int count, Lanes lanes);

/// A row of levels scaled to columns.target() bytes, each + 0.5 and truncated. `levels`
/// must be readable for 7 values past columns.source().
void widenRow(const float* levels, const Axis& columns, uint8_t* bytes, Lanes lanes);

/// Raises a mask row to RVM's row wherever its guide cell (four pixels; `cells` pairs of
/// keep and solid bytes, `cellCount` of them) keeps at 128 or more; the last cell covers
/// whatever the row has past it.
void raiseRow(uint8_t* ours, const uint8_t* theirs, const uint8_t* cells, int cellCount, int width, Lanes lanes);

}  // namespace veltrin::glue
