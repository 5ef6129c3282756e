// The clean plate: exposure gain, judging the plate, keying the mask against it,
// capture and maintenance.
#include "matte/MatteSolverState.h"

namespace veltrin {

// Keeps a picture of the background and uses it to correct the mask. judgePlate decides which
// cells are valid, updates the gain and marks the cells that match or differ; keyMask or
// finishPlate then keys the mask from valid. capture fills the plate from a frame, while maintain
// picks still cells into learn for finishPlate to blend in. countMismatch drops the plate after a
// long run of misfits. The masks hold 0 or 1, because they are combined with bit operations, and
// scratchA and scratchB are overwritten by several of these steps.
void MatteSolver::State::countGainSamples(int band, int cy0, int cy1, const Mask& exclude) {
    int32_t* histogram = bandHistograms.data() + size_t(band) * ratioHistogram.size();
    // Each band counts into its own histogram, so the bands need no lock; updateGain adds them up
    // once all have finished.
    std::fill_n(histogram, ratioHistogram.size(), 0);
    int64_t sampled = 0;
    constexpr size_t chunk = 512;
    uint8_t chosen[chunk];
    const size_t end = cellIndex(0, cy1);
    for (size_t first = cellIndex(0, cy0); first < end; first += chunk) {
        const size_t count = std::min(chunk, end - first);
        for (size_t k = 0; k < count; ++k) {
            const size_t i = first + k;
            chosen[k] = valid[i] & (aMax[i] < clearLevel) & (exclude[i] ^ 1);
        }
        sampled += plateKernel.countGainBins(color.data() + first, plateCell.data() + first, chosen, int(count),
                                             histogram);
    }
    bandSamples[size_t(band)] = sampled;
}

// Takes the median colour ratio of each channel from the band histograms and moves the gain
// halfway towards it. It must be given the band count that countGainSamples ran with, or it would
// miss bands or add stale ones.
void MatteSolver::State::updateGain(int bands) {
    const size_t n = cellCount();
    ratioHistogram.fill(0);
    int64_t samples = 0;
    for (int band = 0; band < bands; ++band) {
        const int32_t* histogram = bandHistograms.data() + size_t(band) * ratioHistogram.size();
        for (size_t b = 0; b < ratioHistogram.size(); ++b) ratioHistogram[b] += histogram[b];
        samples += bandSamples[size_t(band)];
    }
    // The two forms meet at n = 1500, where 750 / 25 is also 30; a grid of 3600 cells needs 72
    // samples. With fewer, the gain stays as it was.
    const int64_t needed = n <= 1499 ? 30 : int64_t(n / 2) / 25;
    if (samples < needed) return;
    const int64_t half = samples / 2;
    for (int k = 0; k < 3; ++k) {
        int64_t cumulative = 0;
        // The last bin stands if the running count never passes half.
        int bin = gainBins - 1;
        for (int b = 0; b < gainBins; ++b) {
            cumulative += ratioHistogram[size_t(k * gainBins + b)];
            if (cumulative > half) {
                bin = b;
                break;
            }
        }
        // The middle of the bin stands for all its samples.
        const float median = gainBinFirst + (float(bin) + 0.5f) * gainBinWidth;
        // The clamp limits what one odd frame can do: from a gain of 1.0, a median of 2.0 counts
        // as 1.6 and gives 1.3.
        gain[k] = 0.5f * gain[k] + 0.5f * std::clamp(median, 0.6f, 1.6f);
    }
}

MatteSolver::State::PlateJudgement MatteSolver::State::judgePlate(bool learningAllowed) {
    // Without a plate held no cell can be valid: skip the passes.
    if (!learningAllowed || !plateHeld) {
        // The masks are refilled only if something may be set in them, so repeated frames without
        // a plate cost nothing here.
        if (!plateMasksClear) {
            for (Mask* m : {&valid, &matchBG, &differBG}) std::fill(m->begin(), m->end(), 0);
        }
        plateMasksClear = true;
        return {};
    }
    const size_t n = cellCount();
    // One pass per band over its rows: validity, the last frame's person grown by three
    // and by two cells, and the gain histograms outside the first.
    const int bands = bandCount(gh, maxRowBands);
    forEachIndexedBand(gh, maxRowBands, [&](int band, int cy0, int cy1) {
        const size_t first = cellIndex(0, cy0);
        const size_t end = cellIndex(0, cy1);
        const uint8_t* __restrict confidence = conf.data();
        const float* __restrict unstable = instability.data();
        uint8_t* __restrict out = valid.data();
        int64_t count = 0;
        for (size_t i = first; i < end; ++i) {
            out[i] = (confidence[i] >= confidentSamples) & (unstable[i] < instabilityLimit);
            count += out[i];
        }
        bandCounts[size_t(band)] = {count, 0, 0};
        // Cleared before the early return below, so that plateMasksClear is true to all three
        // masks when no cell is valid.
        std::fill(matchBG.begin() + ptrdiff_t(first), matchBG.begin() + ptrdiff_t(end), 0);
        std::fill(differBG.begin() + ptrdiff_t(first), differBG.begin() + ptrdiff_t(end), 0);
        // scratchA has to be ready for these rows before countGainSamples reads it as the
        // exclusion mask. scratchB is kept for the tally after the gain update.
        morphRows<true>(memberPrev, 3, scratchA, cy0, cy1);
        morphRows<true>(memberPrev, 2, scratchB, cy0, cy1);
        countGainSamples(band, cy0, cy1, scratchA);
    });
    int64_t validCount = 0;
    for (int band = 0; band < bands; ++band) validCount += bandCounts[size_t(band)][0];
    plateMasksClear = validCount == 0;
    if (plateMasksClear) return {};
    updateGain(bands);

    // Compare with the plate; tally, per cell row, the background far from the person
    // and how much of it differs: whether the plate still fits at all.
    forEachCellRow([&](int cy) {
        const size_t first = cellIndex(0, cy);
        plateKernel.compareCells(color.data() + first, plateCell.data() + first, valid.data() + first, gw, gain,
                                 cellMatch, cellDiffer, matchBG.data() + first, differBG.data() + first);
        int32_t far = 0;
        int32_t differing = 0;
        for (size_t i = first; i < first + size_t(gw); ++i) {
            const int isFar = valid[i] & (scratchB[i] ^ 1) & (aMax[i] < clearLevel);
            far += isFar;
            differing += isFar & differBG[i];
        }
        // Each row writes its own slot, and the totals are added after the parallel pass, so no
        // counter is shared.
        rowFar[size_t(cy)] = far;
        rowDiffering[size_t(cy)] = differing;
    });
    int64_t far = 0;
    int64_t differing = 0;
    for (int cy = 0; cy < gh; ++cy) {
        far += rowFar[size_t(cy)];
        differing += rowDiffering[size_t(cy)];
    }
    // The plate is rejected when the far background is more than a twentieth of the grid and over
    // 40% of it differs. With 3600 cells and 200 far ones, 81 differing cells reject it (400 <
    // 405) and 80 do not. Clearing the masks then keeps the later steps from using any cell of the
    // plate in this frame.
    if (20 * far > int64_t(n) && 2 * far < 5 * differing) {
        std::fill(valid.begin(), valid.end(), 0);
        std::fill(matchBG.begin(), matchBG.end(), 0);
        std::fill(differBG.begin(), differBG.end(), 0);
        plateMasksClear = true;
        return {false, true};
    }
    return {true, false};
}

void MatteSolver::State::keyMask(PixelBuffer& alpha, const FrameView& frame) {
    // keyRow reads coreNear, so it must be complete before the first row is keyed; finishPlate
    // does the same before its own calls.
    morph(core, 2, coreNear, true);
    forEachCellRow([&](int cy) { keyRow(alpha, frame, cy); });
}

void MatteSolver::State::keyRow(PixelBuffer& alpha, const FrameView& frame, int cy) {
    // Kinds: 0 not keyed; else 1 + near the core + 2 × direct.
    auto kind = [&](int cx) {
        const size_t i = cellIndex(cx, cy);
        return valid[i] & memberNear[i] ? 1 + coreNear[i] + 2 * int(frame.direct(cx, cy)) : 0;
    };
    forCellRuns(kind, [&](int cx0, int cx1, int k) {
        // Taking off the 1 leaves two flags: a cell near the core that is read directly has kind
        // 4, and 3 has both bits set.
        const bool nearCore = (k - 1) & 1;
        for (int y = cellY0(cy); y < cellY1(cy); ++y) {
            const PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
            uint8_t* mask = alpha.row(y);
            overFrameRun(frame, (k - 1) & 2, cellX0(cx0), cellX1(cx1 - 1), y,
                         [&](int x, int count, auto... samples) {
                             plateKernel.key(row + x, samples..., count, gain, nearCore, mask + x);
                         });
        }
    });
}

Vec4 MatteSolver::State::inverseGain() const {
    // The floor limits the inverse to 20 and rules out a division by zero, also in the fourth
    // lane, which is then set to 0.
    const Vec4 floor = {0.05f, 0.05f, 0.05f, 0.05f};
    Vec4 inv = 1.0f / (gain > floor ? gain : floor);
    inv[3] = 0;
    return inv;
}

// Brings the cell's mean colour back in step with its plate pixels, so it must run after those
// pixels are written. compareCells and the gain samples work from this mean, not from the pixels.
void MatteSolver::State::updatePlateCell(int cx, int cy) {
    const int x0 = cellX0(cx);
    const int y0 = cellY0(cy);
    // The short way samples at offsets 0 and 2, so the cell must be at least three pixels wide and
    // high; smaller cells go through cellMean.
    if (x0 + 2 < cellX1(cx) && y0 + 2 < cellY1(cy)) {
        // All four sample points: their steps add up exactly in floats too, so the mean is
        // their integer sum over four plate units, without a conversion per point.
        const PlatePixel* top = plate.data() + size_t(y0) * size_t(pw) + size_t(x0);
        const PlatePixel* below = top + 2 * size_t(pw);
        const Int4 sum = widen(top[0]) + widen(top[2]) + widen(below[0]) + widen(below[2]);
        plateCell[cellIndex(cx, cy)] = __builtin_convertvector(sum, Vec4) * (1.0f / (4.0f * plateUnit));
        return;
    }
    plateCell[cellIndex(cx, cy)] = cellMean(cx, cy, [&](int x, int y) {
        return loadPlate(plate[size_t(y) * size_t(pw) + size_t(x)]);
    });
}

void MatteSolver::State::capture(const FrameView& frame) {
    const size_t n = cellCount();
    plateHeld = true;
    size_t solidCells = 0;
    for (size_t i = 0; i < n; ++i) solidCells += aMean[i] >= 0.8f;
    // Under one solid cell in a hundred counts as empty: in a grid of 3600, 35 solid cells still
    // do and 36 do not.
    if (solidCells * 100 < n) {
        std::fill(learn.begin(), learn.end(), 1);  // empty scene: take everything
    } else {
        // Away from anything the model sees: 3 cells from any alpha, 4 from the core.
        for (size_t i = 0; i < n; ++i) cand[i] = aMax[i] >= captureGuardLevel;
        morph(cand, 3, scratchA, true);
        morph(core, 4, scratchB, true);
        for (size_t i = 0; i < n; ++i) learn[i] = !scratchA[i] & !scratchB[i];
    }
    const Vec4 inv = inverseGain();
    forEachCellRow([&](int cy) {
        // Cells outside learn get kind 0 and keep their earlier plate pixels, confidence and
        // trust.
        auto kind = [&](int cx) { return learn[cellIndex(cx, cy)] ? 1 + int(frame.direct(cx, cy)) : 0; };
        forCellRuns(kind, [&](int cx0, int cx1, int k) {
            for (int y = cellY0(cy); y < cellY1(cy); ++y) {
                PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
                overFrameRun(frame, k == 2, cellX0(cx0), cellX1(cx1 - 1), y,
                             [&](int x, int count, auto... samples) {
                                 plateKernel.capture(row + x, samples..., count, inv);
                             });
            }
        });
    });
    // A second pass, because updatePlateCell needs all the pixel rows of a cell to be written.
    parallel([&](int cy0, int cy1) {
        for (int cy = cy0; cy < cy1; ++cy) {
            for (int cx = 0; cx < gw; ++cx) {
                const size_t i = cellIndex(cx, cy);
                if (!learn[i]) continue;
                // Full confidence at once, where blended cells gain one step a frame. This is also
                // the only place that sets trusted, without which maintain selects no cell.
                conf[i] = 255;
                trusted[i] = 1;
                instability[i] = 0;
                updatePlateCell(cx, cy);
            }
        }
    });
}

MatteSolver::State::Maintenance MatteSolver::State::maintain() {
    const int bands = bandCount(gh, maxRowBands);
    forEachIndexedBand(gh, maxRowBands, [&](int band, int cy0, int cy1) {
        const size_t first = cellIndex(0, cy0);
        const size_t end = cellIndex(0, cy1);
        const uint8_t* __restrict isMoving = moving.data();
        const uint8_t* __restrict isCore = core.data();
        const uint8_t* __restrict near = memberNear.data();
        float* __restrict score = instability.data();
        for (size_t i = first; i < end; ++i) {
            const bool background = isMoving[i] & (isCore[i] ^ 1) & (near[i] ^ 1);
            const float up = std::min(score[i] + 1.0f, maxInstability);
            const float down = std::max(score[i] - 0.1f, 0.0f);
            // One frame of background motion adds 1 and a calm frame takes off 0.1, so it takes
            // ten calm frames to make up for one moving frame.
            score[i] = background ? up : down;
        }
        // Without a plate held nothing is trusted, so nothing is selected; learn is read only
        // when something is.
        int64_t any = 0;
        // learn is left untouched when no plate is held and may still hold an older selection, so
        // finishPlate should get a blend frame only when the result's blend is set.
        if (plateHeld) {
            morphRows<true>(member, 4, scratchA, cy0, cy1);
            any = selectStillBackground(end - first, trusted.data() + first, scratchA.data() + first,
                                        core.data() + first, matchBG.data() + first, aMax.data() + first,
                                        still.data() + first, learn.data() + first, conf.data() + first);
        }
        int64_t validCells = 0;
        int64_t trustedCells = 0;
        // With plateMasksClear set, valid is all zero and both counts would be 0 anyway.
        if (!plateMasksClear) {
            const uint8_t* __restrict usable = valid.data();
            const uint8_t* __restrict captured = trusted.data();
            for (size_t i = first; i < end; ++i) {
                validCells += usable[i];
                trustedCells += usable[i] & captured[i];
            }
        }
        bandCounts[size_t(band)] = {any, validCells, trustedCells};
    });
    Maintenance result;
    for (int band = 0; band < bands; ++band) {
        result.blend |= bandCounts[size_t(band)][0] != 0;
        result.validCells += size_t(bandCounts[size_t(band)][1]);
        result.trustedCells += size_t(bandCounts[size_t(band)][2]);
    }
    return result;
}

void MatteSolver::State::countMismatch(bool mismatch) {
    // A single call without a mismatch starts the count again, so only an unbroken run of them
    // drops the plate.
    if (!mismatch) {
        mismatchStreak = 0;
        return;
    }
    if (++mismatchStreak < mismatchForgetFrames) return;
    // The plate's pixels stay, but with confidence at 0 they cannot become valid again, even when
    // a later capture renews only part of the frame.
    std::fill(conf.begin(), conf.end(), 0);
    std::fill(trusted.begin(), trusted.end(), 0);
    mismatchStreak = 0;
    plateHeld = false;
}

// Does the remaining plate work in one pass over the cell rows: keying, blending, the picture and
// the cell means. A null blendFrame, picture or keyed leaves out its part, but keyed needs
// keyFrame as well.
void MatteSolver::State::finishPlate(const FrameView* blendFrame, PixelBuffer* picture, PixelBuffer* keyed,
                 const FrameView* keyFrame) {
    const Vec4 inv = inverseGain();
    // The cast goes through the bytes, so the 255 lands in the fourth byte of a pixel whatever the
    // byte order.
    static constexpr uint32_t opaqueAlpha = std::bit_cast<uint32_t>(Byte4{0, 0, 0, 255});
    Vec4 toPicture = gain * 255.0f;
    toPicture[3] = 0;
    if (keyed) morph(core, 2, coreNear, true);
    forEachCellRow([&](int cy) {
        // Keying comes before blending in each row, so the mask is compared with the plate as it
        // was judged and not with pixels that already contain this frame.
        if (keyed) keyRow(*keyed, *keyFrame, cy);
        // Kinds: 0 nothing to do; else 1 + valid + 2 × blended + 4 × direct (blended only).
        auto kind = [&](int cx) {
            const size_t i = cellIndex(cx, cy);
            const bool blend = blendFrame && learn[i];
            if (!blend && !picture) return 0;
            // A valid cell that is blended from direct samples has kind 8, and the 7 left after
            // taking off 1 sets all three bits. Without a picture, cells that are not blended get
            // 0.
            return 1 + valid[i] + 2 * int(blend) + 4 * int(blend && blendFrame->direct(cx, cy));
        };
        forCellRuns(kind, [&](int cx0, int cx1, int k) {
            const bool blend = (k - 1) & 2;
            // B, G, R from the plate; the alpha lane (0 so far) from the cells' validity.
            const uint32_t alphaWord = (k - 1) & 1 ? opaqueAlpha : 0u;
            const int x0 = cellX0(cx0);
            const int x1 = cellX1(cx1 - 1);
            for (int y = cellY0(cy); y < cellY1(cy); ++y) {
                PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
                uint8_t* out = picture ? picture->row(y) : nullptr;
                auto run = [&](int x, int count, auto... samples) {
                    plateKernel.blendAndPicture(row + x, samples..., count, blend, inv,
                                                out ? out + 4 * size_t(x) : nullptr, toPicture, alphaWord);
                };
                if (blend) overFrameRun(*blendFrame, (k - 1) & 4, x0, x1, y, run);
                else run(x0, x1 - x0, nullptr, nullptr);  // the picture alone reads no frame
            }
        });
        // Only blending changes plate pixels, so without it the cell means still hold.
        if (!blendFrame) return;
        for (int cx = 0; cx < gw; ++cx) {
            if (learn[cellIndex(cx, cy)]) updatePlateCell(cx, cy);
        }
    });
}

}  // namespace veltrin
