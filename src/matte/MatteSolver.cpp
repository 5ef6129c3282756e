#include "matte/MatteSolver.h"

#include "matte/MatteSolverState.h"

namespace veltrin {

void MatteSolver::State::release() {
    State empty;
    empty.kernel = kernel;
    empty.plateKernel = plateKernel;
    empty.guidePool = std::move(guidePool);
    empty.guideW = guideW;
    empty.guideH = guideH;
    empty.platePool = std::move(platePool);
    empty.plateW = plateW;
    empty.plateH = plateH;
    *this = std::move(empty);
}

void MatteSolver::State::allocate(int cellsW, int cellsH, int pixelsW, int pixelsH) {
    release();
    gw = cellsW;
    gh = cellsH;
    pw = pixelsW;
    ph = pixelsH;
    const size_t n = cellCount();
    for (auto* v : {&aMean, &instability}) v->assign(n, 0.0f);
    for (auto* v : {&aMax, &prevMax, &trailRef}) v->assign(n, 0);
    for (auto* v : {&color, &prevColor}) v->assign(n, Shorts4{0, 0, 0, 0});
    plateCell.assign(n, Vec4{0, 0, 0, 0});
    still.assign(n, 0);
    for (auto* m : {&conf, &trusted, &moving, &motion, &core, &trail, &trailAge, &cand, &member,
                    &memberPrev, &keep, &valid, &matchBG, &differBG, &filled,
                    &learn, &coreNear, &memberNear, &scratchA, &scratchB, &scratchC}) {
        m->assign(n, 0);
    }
    runsPerRow = (size_t(gw) + 1) / 2;
    const size_t maxRuns = size_t(gh) * runsPerRow;
    candidateRuns.assign(maxRuns, Run{});
    rowRuns.assign(size_t(gh), RowRuns{});
    holeRuns.clear();
    holeRuns.reserve(maxRuns + 1);  // none of these grows during a frame
    gapsAbove.clear();
    gapsAbove.reserve(runsPerRow + 1);
    gapsHere.clear();
    gapsHere.reserve(runsPerRow + 1);
    regions.assign(maxRuns, Region{});
    rowHalfCount.assign(size_t(gh), 0);
    rowLargestMean.assign(size_t(gh), 0.0f);
    rowFar.assign(size_t(gh), 0);
    rowDiffering.assign(size_t(gh), 0);
    bandRows.assign(size_t(maxCellBands) * bandRowCount * size_t(gw), 0);
    bandHistograms.assign(size_t(maxRowBands) * ratioHistogram.size(), 0);
    bandSamples.assign(size_t(maxRowBands), 0);
    bandCounts.assign(size_t(maxRowBands), {0, 0, 0});
    plate.assign(size_t(pw) * size_t(ph), PlatePixel{0, 0, 0, 0});
    xOffset.assign(size_t(pw) + 1, 0);
    yOffset.assign(size_t(ph) + 1, 0);
    capacity = n;  // last: a failed allocation leaves the state empty
}

MatteSolver::MatteSolver() : m_state(std::make_unique<State>()) {}

MatteSolver::~MatteSolver() = default;

void MatteSolver::limitToPlainKernelsForTesting() {
    m_state->kernel = kernels(false);
    m_state->plateKernel = PlateKernels(PlateKernels::Lanes::one);
}

void MatteSolver::resetHistory() { m_state->hasPrevious = false; }

bool MatteSolver::hasPrevious() const { return m_state->hasPrevious; }

std::shared_ptr<PixelBufferPool> MatteSolver::makePool(int width, int height, PixelFormat format) {
    if (width <= 0 || height <= 0) return nullptr;
    try {
        auto pool = std::make_shared<PixelBufferPool>(width, height, format, poolMinimumCount);
        if (pool->stats().allocated == 0) return nullptr;
        return pool;
    } catch (const std::exception&) {
        return nullptr;
    }
}

MatteSolver::Output MatteSolver::solve(PixelBuffer& alpha, const PixelBuffer* image, ImageOrigin imageOrigin,
                                       std::optional<ImageContent> imageContent) {
    State& s = *m_state;
    if (alpha.format() != PixelFormat::oneComponent8) return {};
    const int w = alpha.width();
    const int h = alpha.height();
    if (w < minimumMaskSize || h < minimumMaskSize) return {};
    if (!alpha.data()) return {};

    try {
        const int cellsW = (w + cellSize - 1) / cellSize;
        const int cellsH = (h + cellSize - 1) / cellSize;
        if (s.capacity == 0 || cellsW != s.gw || cellsH != s.gh || w != s.pw || h != s.ph) {
            s.allocate(cellsW, cellsH, w, h);
        }
        const size_t n = s.cellCount();

        FrameView frame;
        const bool hasImage = s.mapFrame(image, imageOrigin, imageContent, frame);
        const bool learningAllowed = plateEnabled.load() && hasImage;

        // A request is taken only by a frame that can act on it; until then it stays pending,
        // so switching learning off or a dropped frame never swallows the user's capture.
        bool captureTaken = false;
        if (learningAllowed) {
            std::lock_guard guard(requestLock);
            captureTaken = captureRequested;
            captureRequested = false;
        }

        const bool withHistory = hasImage && s.hasPrevious;
        s.analyseCells(alpha, hasImage ? &frame : nullptr, withHistory);
        if (!withHistory) s.forgetHistory();
        const State::PlateJudgement plate = s.judgePlate(learningAllowed);
        s.cellRules(s.coreThreshold(), withHistory);
        s.components();
        s.fillHoles();
        s.guideMasks();

        Output output;
        output.guide = s.writeGuide();

        // Keying waits for the plate pass, which does it on the way, unless a capture is
        // taken first: the capture may rewrite plate pixels that keying must read as they were.
        const bool keyInPlatePass = plate.usable && !captureTaken;
        if (plate.usable && !keyInPlatePass) s.keyMask(alpha, frame);

        // Learning. The figures count valid cells, which only a frame that may learn has; a
        // plate forgotten below leaves none valid in this frame, as it was judged a mismatch.
        bool blend = false;
        size_t validCells = 0;
        size_t trustedCells = 0;
        if (learningAllowed) {
            if (captureTaken) s.capture(frame);
            const State::Maintenance kept = s.maintain();
            blend = kept.blend;
            validCells = kept.validCells;
            trustedCells = kept.trustedCells;
            s.countMismatch(plate.mismatch);
        }
        if (learningAllowed && validCells > 0) output.plate = s.makePlateBuffer(w, h);
        if (output.plate && !output.plate->data()) output.plate.reset();
        if (blend || output.plate || keyInPlatePass) {
            s.finishPlate(blend ? &frame : nullptr, output.plate.get(), keyInPlatePass ? &alpha : nullptr, &frame);
        }
        {
            std::lock_guard guard(requestLock);
            coverageValue = float(validCells) / float(n);
            trustedValue = float(trustedCells) / float(n);
        }

        // This frame becomes the previous one; the swapped-out buffers are rewritten next frame.
        std::swap(s.prevMax, s.aMax);
        std::swap(s.memberPrev, s.member);
        if (hasImage) std::swap(s.prevColor, s.color);
        s.hasPrevious = hasImage;
        return output;
    } catch (const std::exception& error) {
        // Only allocation can fail here; start over at the next frame rather than run half-built.
        s.release();
        SystemLog::write(std::string("MatteSolver: frame skipped: ") + error.what());
        return {};
    }
}

}  // namespace veltrin
