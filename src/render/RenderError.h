#pragma once
// Why a renderer could not be created. Errors of the domain "Veltrin": 11 no command queue,
// 12 no kernel library, 13 a kernel missing from the library (its name in the text). The
// description is in the current interface language.

#include <stdexcept>
#include <string>

namespace veltrin {

class RenderError : public std::runtime_error {
public:
    static constexpr const char* domain = "Veltrin";
    static constexpr int noQueue = 11;
    static constexpr int noLibrary = 12;
    static constexpr int missingKernel = 13;

    RenderError(int code, const std::string& description) : std::runtime_error(description), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

}  // namespace veltrin
