#pragma once
// Developer lines, "Veltrin: " followed by the text, to standard error: one write per
// line, so lines from different threads never interleave. Never translated.

#include <functional>
#include <string>
#include <string_view>

namespace veltrin {

class SystemLog {
public:
    /// Writes "Veltrin: " + message + "\n". [[thread_safe]]
    static void write(std::string_view message);

    /// Tests capture the lines (the full text, prefix included, without the line feed);
    /// an empty function restores standard error.
    static void setSinkForTesting(std::function<void(const std::string&)> sink);
};

}  // namespace veltrin
