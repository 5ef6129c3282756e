/*
 * Turns a format text and its typed arguments into a finished string. formatText() scans the text
 * once, copying plain characters and handing each placeholder it knows to one of three renderers.
 * A renderer looks at the type the argument holds, so a mismatch with the placeholder still gives
 * text. Decimal output, and doubles too large for a whole-number placeholder, go through
 * formatDecimal().
 */
#include "base/TextFormat.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace veltrin {

std::string formatDecimal(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    // With 17 decimals the largest double needs 309 digits, a sign, a point and the terminator,
    // 329 bytes in all, so the buffer holds the whole text.
    if (decimals > 17) decimals = 17;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

namespace {
std::string asText(const FormatArg& arg) {
    const auto& v = arg.value();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    const double d = std::get<double>(v);
    // Whole doubles print without a fraction: 3.0 gives "3", while 2.5 falls through to %g. The
    // limit also keeps the cast inside the range of int64_t.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(int64_t(d));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

std::string asInteger(const FormatArg& arg) {
    const auto& v = arg.value();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    const double d = std::get<double>(v);
    if (!std::isfinite(d)) return formatDecimal(d, 0);
    // Just below 2^63, about 9.22e18: casting a double beyond that to int64_t is undefined.
    if (std::fabs(d) >= 9.2e18) return formatDecimal(d, 0);
    return std::to_string(int64_t(d));  // truncation, as a C cast would
}

std::string asDecimal(const FormatArg& arg, int decimals) {
    const auto& v = arg.value();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<int64_t>(&v)) return formatDecimal(double(*i), decimals);
    return formatDecimal(std::get<double>(v), decimals);
}
}  // namespace

std::string formatText(std::string_view format, std::initializer_list<FormatArg> list) {
    const std::vector<FormatArg> args(list);
    size_t next = 0;
    std::string out;
    out.reserve(format.size() + 16);
    for (size_t i = 0; i < format.size();) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::string_view rest = format.substr(i);
        auto take = [&](size_t length, auto render) {
            // `next` moves only when an argument is used, so "%d of %@" with the single argument 3
            // gives "3 of %@".
            if (next < args.size()) {
                out += render(args[next++]);
            } else {
                out.append(rest.substr(0, length));
            }
            i += length;
        };
        if (rest.starts_with("%%")) {
            out.push_back('%');
            i += 2;
        } else if (rest.starts_with("%@")) {
            take(2, asText);
        } else if (rest.starts_with("%d") || rest.starts_with("%i")) {
            take(2, asInteger);
        } else if (rest.starts_with("%ld") || rest.starts_with("%lu")) {
            take(3, asInteger);
        } else if (rest.starts_with("%lld")) {
            take(4, asInteger);
        } else if (rest.starts_with("%f")) {
            take(2, [](const FormatArg& a) { return asDecimal(a, 6); });
        } else if (rest.size() >= 4 && rest[1] == '.' && rest[2] >= '0' && rest[2] <= '9' && rest[3] == 'f') {
            // One digit is accepted here, so "%.2f" is 4 bytes long; "%.12f" falls to the branch
            // below and stays as written.
            const int decimals = rest[2] - '0';
            take(4, [decimals](const FormatArg& a) { return asDecimal(a, decimals); });
        } else {
            out.push_back('%');  // unknown or lone '%': kept as written
            ++i;
        }
    }
    return out;
}

}  // namespace veltrin
