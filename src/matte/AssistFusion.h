#pragma once
// The assisted three-way fusion behind PersonAssist::fuse(into, vision, veltrin, guide):
// the RVM alpha, the own engine's mask and optionally a segmentation mask become one alpha.
//
// Decisions are made on a grid of 4 × 4-pixel cells (gw = ⌈W / 4⌉ by gh = ⌈H / 4⌉, cell
// values 0…255, 128 and above count as person); the output is written per pixel:
// - the result is never below the own engine's mask (sampled bilinearly);
// - the RVM alpha counts where person evidence (own engine, segmentation, a confident
//   RVM value) lies within six cells, or where RVM itself is confident;
// - the segmentation fills only blobs the own engine misses: blobs more than 10 chamfer
//   units (3 per straight cell step, 4 per diagonal) from every own-engine person cell,
//   and either far from them or with enough RVM alpha inside.
//
// Owned by one PersonAssist and used from one thread at a time; its buffers only grow.
// Also holds the planar 8-bit scaler and minimum/maximum filters both fusions use.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/PersonAssist.h"

namespace veltrin {

class AssistFusion {
public:
    static constexpr int cellSize = 4;
    static constexpr int nearRadiusCells = 6;     ///< evidence window 13 × 13 cells
    static constexpr int keepGrowthCells = 2;     ///< accepted blobs widen by 2 cells
    static constexpr int touchingDistance = 10;   ///< chamfer units that count as touching
    static constexpr uint16_t noDistance = 65535;

    /// Fuses into `alpha` ('L008', W × H ≥ 9 × 9, changed in place), writing the fill value
    /// of every pixel into `inner` (W × H bytes, row stride W). `vision` may be null or
    /// unsuitable (then there is no segmentation). False, with no output written, when
    /// `alpha` or `veltrin` is unsuitable, a buffer cannot be had or a filter fails.
    bool fuse(PixelBuffer& alpha, const PixelBuffer* vision, const PixelBuffer& veltrin,
              const PersonAssist::Tables& tables, uint8_t* inner);

    /// Chamfer distances in place over gw × gh values where 0 marks the seeds: each other
    /// value becomes the smallest of itself and 3 per straight, 4 per diagonal step from a
    /// seed. Values of noDistance stay where no seed is reachable.
    static void chamfer(uint16_t* distances, int gw, int gh);

    /// The distance in chamfer units from which a segmentation blob counts as far from the
    /// own engine's people: 6 % of the picture's width, in cells, times 3.
    static int farLimit(int width);

    /// Resamples an 'L008' buffer to width × height bytes (row stride width). An equal
    /// size copies exactly. False for another format or a failing scaler.
    static bool scalePlanar(const PixelBuffer& source, uint8_t* destination, int width, int height);
    /// Minimum (erode) or maximum (dilate) over a window × window square, clipped at the
    /// picture's edges; source and destination are width × height bytes, distinct.
    static bool minimumFilter(const uint8_t* source, uint8_t* destination, int width, int height, int window);
    static bool maximumFilter(const uint8_t* source, uint8_t* destination, int width, int height, int window);

private:
    bool classifyVisionBlobs(int gw, int gh, int width);
    bool allocateCells(size_t count);
    bool allocateLines(int width, int height);
    void releaseCells();

    size_t m_cellCapacity = 0;
    std::vector<uint8_t> m_cellVisionValue;  ///< segmentation resampled to the cell grid
    std::vector<uint8_t> m_cellAssistValue;  ///< own-engine mask at each cell centre
    std::vector<uint8_t> m_cellRVMValue;     ///< RVM alpha at each cell centre
    std::vector<uint8_t> m_cellSource;       ///< strongest evidence; later the eroded segmentation
    std::vector<uint8_t> m_cellNear;         ///< m_cellSource dilated over 13 × 13 cells
    std::vector<uint16_t> m_cellDistance;    ///< chamfer distance to the own engine's people
    std::vector<int32_t> m_cellLabel;        ///< visited mark of the blob search
    std::vector<int32_t> m_cellQueue;        ///< cells of the blob being collected
    std::vector<uint8_t> m_cellKeep;         ///< 1 for cells of accepted blobs
    std::vector<uint8_t> m_cellKeepGrown;    ///< m_cellKeep widened outside the segmentation

    // For each output column (row): the two source columns (rows) of the own engine's mask
    // and the weight of the second.
    size_t m_lineWidth = 0;
    size_t m_lineHeight = 0;
    std::vector<int32_t> m_lineCol0, m_lineCol1;
    std::vector<float> m_lineColW;
    std::vector<int32_t> m_lineRow0, m_lineRow1;
    std::vector<float> m_lineRowW;
};

}  // namespace veltrin
