/*
 * Turns the words after the switch and the process environment into two plain value structs,
 * Arguments and Tuning. Both start from the defaults in the structs, so an absent count or number
 * keeps its default. Refusals travel differently: parseArguments() returns nothing and fills the
 * caller's optional message, while fromEnvironment() still returns a Tuning and leaves the message
 * in its `problem`, which the caller has to check before using the rest.
 */
#include "testmodes/MatteBenchOptions.h"

#include <algorithm>

#include "testmodes/BenchText.h"

namespace veltrin::MatteBench {

std::optional<Arguments> parseArguments(const std::vector<std::string>& arguments, std::string* problem) {
    const auto mode = std::find(arguments.begin(), arguments.end(), "--mattetest");
    if (mode == arguments.end()) return std::nullopt;
    const size_t i = size_t(mode - arguments.begin());
    // Both the video and the folder must follow: with {"app", "--mattetest", "a.mp4"} i is 1 and i
    // + 2 = 3 reaches the size, so nothing is returned. `problem` stays untouched here, unlike in
    // the refusals below.
    if (i + 2 >= arguments.size()) return std::nullopt;
    auto refuse = [problem](std::string text) -> std::optional<Arguments> {
        if (problem) *problem = std::move(text);
        return std::nullopt;
    };

    Arguments result;
    if (arguments[i + 1].empty()) return refuse("thiếu đường dẫn video");
    if (arguments[i + 2].empty()) return refuse("thiếu thư mục ra");
    result.video = arguments[i + 1];
    result.outputFolder = arguments[i + 2];
    // A count that was given must be one: a typo must not silently run the whole video, or
    // no frame at all. An empty argument only holds the place of an absent one.
    auto count = [&](size_t at, const char* what, int64_t* value) {
        // Returning true without touching `*value` keeps the default; the size is tested first
        // because the element may not exist.
        if (at >= arguments.size() || arguments[at].empty()) return true;
        const std::optional<int64_t> parsed = parseDecimalInteger(arguments[at]);
        if (!parsed || *parsed < 1) {
            refuse(std::string(what) + " phải là số nguyên dương: " + printableText(arguments[at]));
            return false;
        }
        *value = *parsed;
        return true;
    };
    // The first bad count ends the check, so its message is not overwritten by the second. An
    // empty frame count still lets passes be given: "" and "3" mean all frames, three passes.
    if (!count(i + 3, "số khung", &result.framesPerPass) || !count(i + 4, "số vòng", &result.passes)) {
        return std::nullopt;
    }
    return result;
}

namespace {

// False for an unset variable, so a switch tested against "0" stays on by default and one tested
// against "1" stays off. The whole text must match: "false" does not count as "0".
bool isExactly(const char* name, std::string_view word) {
    const auto text = environmentText(name);
    return text && *text == word;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank character exists by now, so the search from the end succeeds: for " 0.5 " first
    // is 1, last is 3 and the length 3. The result points into the caller's text.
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
        // A pace the clock cannot keep (1e-30 puts the next frame past any time) is refused.
        const std::optional<float> pace = parseWholeFloat(*text);
        // Zero is accepted apart from the range because it means off. NaN fails every comparison
        // and is refused too.
        if (pace && (*pace == 0.0f || (*pace >= minPaceFPS && *pace <= maxPaceFPS))) {
            tuning.paceFPS = *pace;
        } else {
            tuning.problem = "VELTRIN_PACE_FPS phải là 0 (tắt) hoặc số khung/giây từ 0.1 đến 1000: " +
                             printableText(*text);
        }
    }
    if (auto text = environmentText("VELTRIN_LONGSIDE")) {
        const std::optional<int64_t> side = parseDecimalInteger(*text);
        // A side out of range is refused, not clamped. `problem` holds one message, so this one
        // replaces a pace's.
        if (side && *side >= 64 && *side <= 8192) {
            tuning.engine.heldLongSide = int(*side);
        } else {
            tuning.problem = "VELTRIN_LONGSIDE phải là cạnh dài từ 64 đến 8192 px: " + printableText(*text);
        }
    }
    if (auto text = environmentText("VELTRIN_EVERY")) {
        // Zero and negative numbers become 1, while unreadable text leaves the default of 6.
        if (auto every = parseDecimalInteger(*text)) tuning.compositeInterval = std::max<int64_t>(*every, 1);
    }
    if (auto text = environmentText("VELTRIN_MASKDIR"); text && !text->empty()) tuning.maskFolder = std::filesystem::path(*text);
    if (isExactly("VELTRIN_MASKSRC", "engine")) tuning.maskSource = MaskSource::engine;

    const auto engine = environmentText("VELTRIN_ENGINE");
    if (!engine || engine == "auto") {
        tuning.engine.kind = BenchEngineKind::automatic;
    } else if (engine == "vision") {
        tuning.engine.kind = BenchEngineKind::vision;
    } else if (engine == "velt") {
        tuning.engine.kind = BenchEngineKind::veltrin;
    } else if (engine == "matanyone") {
        tuning.engine.kind = BenchEngineKind::matAnyone;
    } else if (engine == "composite") {
        tuning.engine.kind = BenchEngineKind::composite;
    } else {
        // Any other name lands here without a message, a misspelt one included; only an unset
        // variable or "auto" selects the automatic choice.
        tuning.engine.kind = BenchEngineKind::rvm;
    }
    if (auto quality = environmentText("VELTRIN_VISION_QUALITY")) {
        tuning.engine.visionQualityText = *quality;
        // Text other than "accurate" (0) and "fast" (2) gets the middle level 1, with the text
        // itself kept beside it.
        tuning.engine.visionQualityLevel = *quality == "accurate" ? 0 : (*quality == "fast" ? 2 : 1);
    }
    tuning.antiFlicker = !isExactly("VELTRIN_PHANTOM", "0");
    if (auto text = environmentText("VELTRIN_LED")) tuning.ledZone = parseLEDZone(*text);
    return tuning;
}

std::optional<PhantomFilter::Zone> parseLEDZone(std::string_view text) {
    std::vector<float> values;
    size_t start = 0;
    // `<=` lets the last piece be handled even when it is empty; its end is the text's size, which
    // moves `start` one past it and ends the loop.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            if (auto value = parseWholeFloat(trimmed(piece))) values.push_back(*value);
        }
        start = comma + 1;
    }
    // Values are counted after skipping, so "0.1,,0.2,0.9,0.95" is a zone, while "0.1,x,0.9,0.95"
    // leaves three and is none. Neither range nor order of the edges is checked here.
    if (values.size() != 4) return std::nullopt;
    return PhantomFilter::Zone{values[0], values[1], values[2], values[3]};
}

std::string ledZoneText(const std::optional<PhantomFilter::Zone>& zone) {
    if (!zone) return "tắt";
    // Same order as parseLEDZone() reads: left, top, right, bottom.
    return shortestFloatText(zone->left) + "," + shortestFloatText(zone->top) + "," +
           shortestFloatText(zone->right) + "," + shortestFloatText(zone->bottom);
}

}  // namespace veltrin::MatteBench
