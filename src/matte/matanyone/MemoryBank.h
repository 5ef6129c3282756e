#pragma once
// The token memory of the MatAnyone inference core.
//
// Every memorised frame adds one token per feature position: a key (keyDim channels), a
// shrinkage weight and a value (valueDim channels). The first frame added after a clear
// can become permanent; later frames are temporary and the oldest of them drop out beyond
// maxMemFrames frames. An object value is summed over every frame added since the last
// clear (dropped frames stay in the sum). readout() lets every query position attend to
// its top-k most similar tokens (MemoryMath).
//
// Layouts (row-major float): a frame's key and the query key and selection are keyDim × hw
// (channel-major), shrinkage is 1 × hw, a frame's value and the read-out are valueDim × hw.
//
// Threads: a bank belongs to one inference core and is used on that core's thread only.
// Errors: sizes that do not fit throw std::invalid_argument before anything is read or
// changed: a topK below 1, a negative maxMemFrames, non-positive dimensions, and keys,
// shrinkages, values, queries or object values whose lengths differ from what the bank's
// sizes and the frame's h × w call for.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrin {

class MemoryBank {
public:
    MemoryBank(int maxMemFrames, int topK, int keyDim, int valueDim);

    /// Memorises one frame of h × w tokens. The frame becomes the permanent prefix when
    /// asPermanent is set and no permanent tokens exist yet.
    void addMemory(std::span<const float> key, std::span<const float> shrinkage, std::span<const float> value,
                   std::span<const float> objValue, std::span<const int64_t> objValueShape, int h, int w,
                   bool asPermanent);

    /// The attention read-out for the last added frame's h × w query positions, valueDim × hw
    /// values; all zeros while the bank holds no token.
    std::vector<float> readout(std::span<const float> queryKey, std::span<const float> querySelection);

    /// Empties the whole memory: tokens, the permanent prefix and the object value.
    void clearTemp();

    int maxMemFrames() const { return m_maxMemFrames; }
    int topK() const { return m_topK; }
    int keyDim() const { return m_keyDim; }
    int valueDim() const { return m_valueDim; }
    int h() const { return m_h; }
    int w() const { return m_w; }
    int n() const { return m_n; }
    int permEnd() const { return m_permEnd; }
    const std::vector<float>& key() const { return m_key; }
    const std::vector<float>& shrinkage() const { return m_shrinkage; }
    const std::vector<float>& valueT() const { return m_valueT; }
    const std::optional<std::vector<float>>& objV() const { return m_objV; }
    const std::optional<std::vector<int64_t>>& objVShape() const { return m_objVShape; }

private:
    void accumulateObj(std::span<const float> objValue, std::span<const int64_t> objValueShape);
    /// Drops the oldest temporary tokens beyond hw · maxMemFrames.
    void fifo();
    int hw() const { return m_h * m_w; }

    int m_maxMemFrames;
    int m_topK;
    int m_keyDim;
    int m_valueDim;
    int m_h = 0;
    int m_w = 0;
    std::vector<float> m_key;        ///< keyDim rows of n, oldest token first
    std::vector<float> m_shrinkage;  ///< n
    std::vector<float> m_valueT;     ///< n rows of valueDim
    int m_n = 0;
    int m_permEnd = 0;
    std::optional<std::vector<float>> m_objV;
    std::optional<std::vector<int64_t>> m_objVShape;
    std::vector<float> m_simLHS;  ///< memory-side factor, valid while m_simLHSValid
    bool m_simLHSValid = false;
    std::vector<float> m_simRHS;
    std::vector<float> m_simT;
    std::vector<float> m_readoutT;
};

}  // namespace veltrin
