#pragma once
// IEEE 754 half floats as 16-bit patterns, for the one-component half-float mattes.
//
// halfFromFloat rounds to nearest with halves rounded up in magnitude (not to even), turns
// overflow into infinity, keeps NaN as a quiet NaN and gives a signed zero below the
// smallest half subnormal (2^-24). Both functions are pure.

#include <bit>
#include <cstdint>

namespace veltrin {

constexpr uint16_t halfFromFloat(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFFu) {
        if (mantissa == 0) return uint16_t(sign | 0x7C00u);
        return uint16_t(sign | 0x7E00u | (mantissa >> 13));
    }
    if ((bits & 0x7FFFFFFFu) < 0x33800000u) return sign;  // below 2^-24
    const int halfExponent = int(exponent) - 127 + 15;
    if (halfExponent >= 31) return uint16_t(sign | 0x7C00u);
    if (halfExponent <= 0) {
        // Subnormal: the significand counted in steps of 2^-24, the half step rounded up.
        const uint32_t significand = mantissa | 0x800000u;
        const uint32_t shift = 126u - exponent;
        return uint16_t(sign | ((significand + (1u << (shift - 1))) >> shift));
    }
    // A carry out of the mantissa moves into the exponent, up to infinity: as it should.
    const uint32_t half = (uint32_t(halfExponent) << 10 | (mantissa >> 13)) + ((mantissa >> 12) & 1u);
    return uint16_t(sign | (half < 0x7C00u ? half : 0x7C00u));
}

constexpr float floatFromHalf(uint16_t half) {
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1Fu) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0) return std::bit_cast<float>(sign);
        int shift = 0;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            ++shift;
        }
        return std::bit_cast<float>(sign | uint32_t(127 - 15 + 1 - shift) << 23 | (mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 127 - 15) << 23 | mantissa << 13);
}

}  // namespace veltrin
