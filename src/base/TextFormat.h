#pragma once
// Fills the placeholders of user texts: "%@" (text), "%d" / "%ld" (whole number),
// "%.0f" / "%.1f" / "%f" / "%.Nf" (decimal), "%%" (a percent sign).
//
// Looked-up translations are data, never printf formats: a text whose placeholders do not
// match its arguments still gives a readable result. A missing argument leaves its
// placeholder as written; extra arguments are ignored; a number given for "%@" is written
// as text; a text given for "%d" or "%f" is written as it stands; an unknown "%x" is kept.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace veltrin {

class FormatArg {
public:
    FormatArg(std::string_view s) : m_value(std::string(s)) {}
    FormatArg(const std::string& s) : m_value(s) {}
    FormatArg(const char* s) : m_value(std::string(s ? s : "")) {}
    FormatArg(int v) : m_value(int64_t(v)) {}
    FormatArg(long v) : m_value(int64_t(v)) {}
    FormatArg(long long v) : m_value(int64_t(v)) {}
    FormatArg(unsigned v) : m_value(int64_t(v)) {}
    FormatArg(unsigned long v) : m_value(int64_t(v)) {}
    FormatArg(unsigned long long v) : m_value(int64_t(v)) {}
    FormatArg(double v) : m_value(v) {}
    FormatArg(float v) : m_value(double(v)) {}

    const std::variant<std::string, int64_t, double>& value() const { return m_value; }

private:
    std::variant<std::string, int64_t, double> m_value;
};

std::string formatText(std::string_view format, std::initializer_list<FormatArg> args);

/// Decimal text of `value` with exactly `decimals` digits after the point ("%.Nf" rules:
/// round half away from zero as printf does; non-finite values as "nan", "inf", "-inf").
std::string formatDecimal(double value, int decimals);

}  // namespace veltrin
