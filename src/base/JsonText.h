#pragma once
// JSON helpers shared by the documents that Veltrin writes.

#include <string>

#include <nlohmann/json.hpp>

namespace veltrin {

/// The double whose shortest decimal form equals the shortest form of `value` as a 32-bit
/// float, so that 0.1f is written "0.1" and not "0.10000000149011612". Non-finite values
/// pass through unchanged (callers decide what to write instead).
double shortestDouble(float value);

/// Pretty-printed text with sorted keys (nlohmann's objects are ordered), ending in a line feed.
std::string prettyJson(const nlohmann::json& value);

}  // namespace veltrin
