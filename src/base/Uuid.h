#pragma once
// 128-bit identifiers, random (version 4), in the RFC 4122 text form with upper-case hex
// digits (the form stored in settings documents). Parsing accepts either case.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

class Uuid {
public:
    Uuid() = default;  ///< all zero
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return m_bytes; }
    bool isNull() const;

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> m_bytes{};
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::Uuid> {
    size_t operator()(const veltrin::Uuid& id) const noexcept;
};
