/*
 * Turns the formats a capture device reports into the rows a user chooses from, picks the device
 * format that suits a preference best, and words formats and preferences for display. formats()
 * and bestMatch() both read the raw device list, and both name pixel codes through fourCCString(),
 * so a code stored from a row can be compared in bestMatch(). The functions hold no state. The
 * text functions rely on the order formats() gives the rates, highest first.
 */
#include "video/SourceCapabilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <linux/videodev2.h>

#include "base/TextFormat.h"
#include "i18n/Localization.h"

namespace veltrin {

namespace {

// In Hz. It absorbs rounding in reported rates: 59.995 counts as whole and is shown as 60, while
// 29.97 is 0.03 away from 30 and keeps its decimals.
constexpr double rateTolerance = 0.01;

// A stored side beyond what a device can report cannot match one; clamping it keeps every
// product of two sides inside 64 bits.
int64_t clampedSide(int64_t side) { return std::clamp<int64_t>(side, 0, std::numeric_limits<int32_t>::max()); }

bool isUsableRange(const FrameRateRange& range) {
    return std::isfinite(range.minimum) && std::isfinite(range.maximum);
}

bool isWholeRate(double rate) { return std::fabs(rate - std::round(rate)) < rateTolerance; }


struct CodeMapping {
    uint32_t v4l2;
    uint32_t capture;
};

// These four have different letters in the two schemes, so reversing the bytes would not translate
// them. Both directions search this table first and fall back to the swap.
constexpr std::array<CodeMapping, 4> v4l2Mappings{{
    {V4L2_PIX_FMT_YUYV, SourceCapabilities::fourCCCode("yuvs")},
    {V4L2_PIX_FMT_UYVY, SourceCapabilities::fourCCCode("2vuy")},
    {V4L2_PIX_FMT_NV12, SourceCapabilities::fourCCCode("420v")},
    {V4L2_PIX_FMT_MJPEG, SourceCapabilities::fourCCCode("dmb1")},
}};

// V4L2 keeps its first letter in the least significant byte; our codes keep it in the most.
uint32_t byteSwapped(uint32_t code) {
    return (code >> 24) | ((code >> 8) & 0xff00u) | ((code << 8) & 0xff0000u) | (code << 24);
}

}  // namespace

namespace SourceCapabilities {

// Reads the letters from the top byte down and trims blanks at both ends, so the bytes 59 31 36 20
// (hex) give "Y16". A byte of 0x80 or more is no ASCII letter, and the whole code is then written
// as a decimal number.
std::string fourCCString(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = uint8_t(code >> shift);
        if (byte >= 0x80) return std::to_string(code);
        text.push_back(char(byte));
    }
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

uint32_t captureCodeForV4L2(uint32_t v4l2PixelFormat) {
    for (const auto& mapping : v4l2Mappings) {
        if (mapping.v4l2 == v4l2PixelFormat) return mapping.capture;
    }
    return byteSwapped(v4l2PixelFormat);
}

uint32_t v4l2CodeForCapture(uint32_t captureCode) {
    for (const auto& mapping : v4l2Mappings) {
        if (mapping.capture == captureCode) return mapping.v4l2;
    }
    return byteSwapped(captureCode);
}

// NaN, infinity, zero and negative rates count as no preference, so the scoring and the texts need
// not handle them.
std::optional<double> usableRate(const std::optional<double>& rate) {
    if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
    return rate;
}

std::vector<SourceFormat> formats(const std::vector<DeviceFormat>& deviceFormats) {
    struct Group {
        SourceFormat format;
        std::set<double> rates;
    };
    std::vector<Group> groups;  // in the device's order
    std::map<std::string, size_t> groupIndex;
    for (const DeviceFormat& device : deviceFormats) {
        SourceFormat row{device.width, device.height, fourCCString(device.pixelFormat), {}};
        // try_emplace keeps the first index for an id, so device entries with equal ids merge
        // their rates into one row at the first one's place.
        auto [place, created] = groupIndex.try_emplace(row.id(), groups.size());
        if (created) groups.push_back({std::move(row), {}});
        auto& rates = groups[place->second].rates;
        for (const FrameRateRange& range : device.frameRateRanges) {
            if (!isUsableRange(range)) continue;
            for (double rate : commonRates) {
                if (rate >= range.minimum - rateTolerance && rate <= range.maximum + rateTolerance) {
                    rates.insert(rate);
                }
            }
            // The range's own maximum is listed even when it is no common rate, so a usable range
            // adds at least one rate. 59.94006 becomes 59.94, and the set drops exact duplicates.
            rates.insert(std::round(range.maximum * 100) / 100);
        }
    }
    std::vector<SourceFormat> rows;
    rows.reserve(groups.size());
    for (auto& group : groups) {
        // The set ascends, so reading it backwards puts the highest rate first. topRate below and
        // displayLabel() take front() as the maximum.
        group.format.frameRates.assign(group.rates.rbegin(), group.rates.rend());
        rows.push_back(std::move(group.format));
    }
    const auto pixels = [](const SourceFormat& row) { return row.width * row.height; };
    const auto topRate = [](const SourceFormat& row) { return row.frameRates.empty() ? 0.0 : row.frameRates.front(); };
    std::stable_sort(rows.begin(), rows.end(), [&](const SourceFormat& a, const SourceFormat& b) {
        if (pixels(a) != pixels(b)) return pixels(a) > pixels(b);
        return topRate(a) > topRate(b);
    });
    return rows;
}

// Scores each device format and keeps the highest; nullopt means that none qualified. A size
// counts when both sides are set, and maxPixels limits the choice only without one. The index in
// the result refers to deviceFormats, not to the sorted rows of formats().
std::optional<FormatMatch> bestMatch(const std::vector<DeviceFormat>& deviceFormats,
                                     const FormatPreference& preference, int64_t maxPixels) {
    const std::optional<double> preferredRate = usableRate(preference.frameRate);
    const bool sizeSet = preference.width && preference.height;
    const int64_t preferredWidth = sizeSet ? clampedSide(*preference.width) : 0;
    const int64_t preferredHeight = sizeSet ? clampedSide(*preference.height) : 0;
    const int64_t preferredPixels = preferredWidth * preferredHeight;

    std::optional<FormatMatch> best;
    double bestScore = 0;
    for (size_t index = 0; index < deviceFormats.size(); ++index) {
        const DeviceFormat& device = deviceFormats[index];
        const int64_t pixels = int64_t(device.width) * int64_t(device.height);
        const std::string code = fourCCString(device.pixelFormat);

        double maxRate = 0;
        std::optional<double> minRate;
        for (const FrameRateRange& range : device.frameRateRanges) {
            if (!isUsableRange(range)) continue;
            maxRate = std::max(maxRate, range.maximum);
            minRate = std::min(minRate.value_or(range.minimum), range.minimum);
        }
        if (!(maxRate > 0)) continue;
        // With the minimum below, this fits the wanted rate into the device's limits: 5 Hz on a 15
        // to 30 Hz device becomes 15. Without a preference the rate is capped at 60.
        const double wanted = preferredRate ? std::max(*preferredRate, minRate.value_or(0)) : 60.0;

        double sizeScore;
        if (!sizeSet) {
            if (pixels > maxPixels) continue;
            sizeScore = double(pixels) / 1000;
        } else if (device.width == preferredWidth && device.height == preferredHeight) {
            sizeScore = 10000;
        } else {
            const int64_t difference = pixels > preferredPixels ? pixels - preferredPixels : preferredPixels - pixels;
            // Each 1000 pixels of difference cost one point. For 1920×1080 at 60 Hz, an exact size
            // limited to 30 Hz scores 10000 - 500 = 9500, while 1280×720 at 60 Hz scores 8848 +
            // 1000 = 9848 and wins.
            sizeScore = 10000 - double(difference) / 1000;
        }
        // The bonus outweighs a size difference of up to two million pixels or, with a preferred
        // rate, 40 Hz.
        const double codeBonus = preference.fourCC && *preference.fourCC == code ? 2000 : 0;
        const double rate = std::min(maxRate, wanted);
        const double rateScore = preferredRate ? 1000 - 50 * std::fabs(rate - *preferredRate) : rate;

        const double score = sizeScore + codeBonus + rateScore;
        // Strictly greater, so the device's earlier format wins a tie.
        if (!best || score > bestScore) {
            best = FormatMatch{index, device, rate};
            bestScore = score;
        }
    }
    return best;
}

}  // namespace SourceCapabilities

std::string formatRate(double rate) { return formatDecimal(rate, isWholeRate(rate) ? 0 : 2); }

std::string codecLabel(const SourceFormat& format) {
    const std::string& code = format.fourCC;
    if (code == "420v" || code == "420f") return "YUV 4:2:0";
    if (code == "2vuy" || code == "yuvs" || code == "yuvf") return "YUV 4:2:2";
    if (code == "BGRA" || code == "32BGRA") return "BGRA";
    if (code == "dmb1" || code == "jpeg") return "MJPEG";
    if (code == "v210") return "10-bit 4:2:2";
    if (code == "x420") return "10-bit 4:2:0";
    return code;
}

std::string displayLabel(const SourceFormat& format) {
    const double topRate = format.frameRates.empty() ? 0 : format.frameRates.front();
    return formatText(lookedUp("%@×%@ · %@ · tối đa %@ Hz"),
                      {std::to_string(format.width), std::to_string(format.height), codecLabel(format),
                       formatRate(topRate)});
}

std::string label(const ActiveFormat& format) {
    if (format.width < 1) return "—";
    return formatText(lookedUp("%@×%@ @ %@ Hz"),
                      {std::to_string(format.width), std::to_string(format.height), formatRate(format.frameRate)});
}

// An unusable rate is treated as absent, and a preference that holds just a pixel code reads as
// automatic, in line with isExplicit() in the registry.
std::string summary(const FormatPreference& preference) {
    const std::optional<double> rate = SourceCapabilities::usableRate(preference.frameRate);
    if (!preference.width && !preference.height && !rate) return lookedUp("Tự động");
    std::vector<std::string> parts;
    if (preference.width && preference.height) {
        parts.push_back(
            formatText(lookedUp("%@×%@"), {std::to_string(*preference.width), std::to_string(*preference.height)}));
    }
    if (rate) parts.push_back(formatDecimal(*rate, isWholeRate(*rate) ? 0 : 2) + " Hz");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " · ") + part;
    return text;
}

}  // namespace veltrin
