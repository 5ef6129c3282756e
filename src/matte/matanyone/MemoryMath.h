#pragma once
// The matrix routines behind the MatAnyone memory read-out (MemoryBank::readout).
//
// Memory token i (key mk, shrinkage ms) and query position j (key qk, selection qe, per key
// channel c) are compared by the negative weighted squared distance
//     sim(i, j) = −(1/√ck) · ms_i · Σ_c qe_c,j · (mk_c,i − qk_c,j)²,
// computed without differences as one product of a memory-side factor (2ck + 1 rows of n)
// and a query-side factor (2ck + 1 rows of hw): a single OpenBLAS sgemm. Each query
// position then takes the softmax-weighted mean of the values of its top-k tokens.
//
// Layouts are row-major float: keys and selections are ck rows of positions, values are
// token-major (n rows of cv). Every `into` / `scratch` vector is resized (and zero-filled)
// only when its size differs, so repeated calls at one size allocate nothing.
//
// Threads: no state; every routine may run on any thread. topKReadout spreads its rows over
// the process's parallel loop, and sgemm uses OpenBLAS's own threads; both are safe with
// several channels calling at once.
// Errors: sizes are the caller's contract (MemoryBank checks them before calling); the
// routines read exactly the sizes they are given.

#include <span>
#include <vector>

namespace veltrin {

struct MemoryMath {
    MemoryMath() = delete;

    /// Memory-side factor, (2ck + 1) × n, s = 1/√ck: row c = −s·ms·mk_c², row ck + c =
    /// 2·s·ms·mk_c, row 2ck = −s·ms.
    static void similarityLHS(std::span<const float> key, std::span<const float> shrinkage, int ck, int n,
                              std::vector<float>& into);

    /// Query-side factor, (2ck + 1) × hw: rows 0 … ck−1 = qe, rows ck … 2ck−1 = qe·qk,
    /// row 2ck = Σ_c qe_c·qk_c².
    static void similarityRHS(std::span<const float> qk, std::span<const float> qe, int ck, int hw,
                              std::vector<float>& into);

    /// Similarities hw × n = rhsᵀ · lhs; entry (j, i) is sim(i, j).
    static void similarityT(std::span<const float> lhs, std::span<const float> rhs, int ck, int n, int hw,
                            std::vector<float>& into);

    /// The k-th largest value of `row` (1 ≤ k ≤ row size). Keeps the k largest values seen in
    /// `scratch` sorted ascending, so afterwards scratch[k − 1] is the row's maximum.
    static float kthLargest(std::span<const float> row, int k, std::vector<float>& scratch);

    /// The read-out, cv × hw: query row j weighs every token whose similarity reaches the
    /// row's k-th largest (ties may select more than k) by exp(sim − max), normalised, and
    /// sums their value rows. `scratch` receives the hw × cv rows before the transpose.
    static std::vector<float> topKReadout(std::span<const float> simT, std::span<const float> valueT, int n,
                                          int hw, int cv, int k, std::vector<float>& scratch);

    /// The number of threads OpenBLAS uses for the matrix product.
    static int blasThreadCount();
};

}  // namespace veltrin
