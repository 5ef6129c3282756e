#include "testmodes/MatteBenchOptions.h"

#include <algorithm>

#include "testmodes/BenchText.h"

namespace veltrin::MatteBench {

std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments) {
    const auto mode = std::find(arguments.begin(), arguments.end(), "--mattetest");
    if (mode == arguments.end()) return std::nullopt;
    const size_t i = size_t(mode - arguments.begin());
    if (i + 2 >= arguments.size()) return std::nullopt;

    Arguments result;
    result.video = arguments[i + 1];
    result.outputFolder = arguments[i + 2];
    if (i + 3 < arguments.size()) {
        if (auto frames = parseDecimalInteger(arguments[i + 3])) result.framesPerPass = *frames;
    }
    if (i + 4 < arguments.size()) {
        if (auto passes = parseDecimalInteger(arguments[i + 4])) result.passes = std::max<int64_t>(*passes, 1);
    }
    return result;
}

namespace {

bool isExactly(const char* name, std::string_view word) {
    const auto text = environmentText(name);
    return text && *text == word;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Tuning Tuning::fromEnvironment() {
    Tuning tuning;
    if (auto text = environmentText("VELTRIN_CAPTURE_AT")) {
        if (auto frame = parseDecimalInteger(*text)) tuning.captureFrame = *frame;
    }
    tuning.plateLearning = !isExactly("VELTRIN_PLATE", "0");
    tuning.gpuLoad = isExactly("VELTRIN_GPULOAD", "1");
    if (auto text = environmentText("VELTRIN_PACE_FPS")) {
        if (auto pace = parseWholeFloat(*text)) tuning.paceFPS = *pace;
    }
    if (auto text = environmentText("VELTRIN_EVERY")) {
        if (auto every = parseDecimalInteger(*text)) tuning.compositeInterval = std::max<int64_t>(*every, 1);
    }
    if (auto text = environmentText("VELTRIN_MASKDIR"); text && !text->empty()) tuning.maskFolder = std::filesystem::path(*text);
    if (isExactly("VELTRIN_MASKSRC", "engine")) tuning.maskSource = MaskSource::engine;

    const auto engine = environmentText("VELTRIN_ENGINE");
    if (engine == "vision") {
        tuning.engine.kind = BenchEngineKind::vision;
    } else if (engine == "velt") {
        tuning.engine.kind = BenchEngineKind::veltrin;
    } else if (engine == "matanyone") {
        tuning.engine.kind = BenchEngineKind::matAnyone;
    } else if (engine == "composite") {
        tuning.engine.kind = BenchEngineKind::composite;
    }
    if (auto quality = environmentText("VELTRIN_VISION_QUALITY")) {
        tuning.engine.visionQualityText = *quality;
        tuning.engine.visionQualityLevel = *quality == "accurate" ? 0 : (*quality == "fast" ? 2 : 1);
    }
    tuning.antiFlicker = !isExactly("VELTRIN_PHANTOM", "0");
    if (auto text = environmentText("VELTRIN_LED")) tuning.ledZone = parseLEDZone(*text);
    return tuning;
}

std::optional<PhantomFilter::Zone> parseLEDZone(std::string_view text) {
    std::vector<float> values;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            if (auto value = parseWholeFloat(trimmed(piece))) values.push_back(*value);
        }
        start = comma + 1;
    }
    if (values.size() != 4) return std::nullopt;
    return PhantomFilter::Zone{values[0], values[1], values[2], values[3]};
}

std::string ledZoneText(const std::optional<PhantomFilter::Zone>& zone) {
    if (!zone) return "tắt";
    return shortestFloatText(zone->left) + "," + shortestFloatText(zone->top) + "," +
           shortestFloatText(zone->right) + "," + shortestFloatText(zone->bottom);
}

}  // namespace veltrin::MatteBench
