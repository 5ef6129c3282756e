#pragma once
// Helpers of the window's tests: colours sampled from grabbed pixels.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cmath>
#include <string>

namespace veltrin::ui::test {

/// The widget as it paints now, one image pixel per widget pixel.
inline QImage grabbed(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

/// Opaque `top` at `alpha` over opaque `bottom`, as the painter blends them.
inline QColor over(const QColor& top, double alpha, const QColor& bottom) {
    const auto mix = [alpha](double a, double b) { return a * alpha + b * (1 - alpha); };
    return QColor::fromRgbF(float(mix(top.redF(), bottom.redF())), float(mix(top.greenF(), bottom.greenF())),
                            float(mix(top.blueF(), bottom.blueF())));
}

/// Equal within `tolerance` per 8-bit channel; the message names both colours.
inline testing::AssertionResult sameColour(const QColor& actual, const QColor& expected, int tolerance = 2) {
    const bool same = std::abs(actual.red() - expected.red()) <= tolerance &&
                      std::abs(actual.green() - expected.green()) <= tolerance &&
                      std::abs(actual.blue() - expected.blue()) <= tolerance;
    if (same) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

/// The share of the image's pixels that are `colour` within `tolerance` per channel.
inline double shareOf(const QImage& image, const QColor& colour, int tolerance = 8) {
    if (image.isNull()) return 0;
    int64_t matching = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (sameColour(image.pixelColor(x, y), colour, tolerance)) ++matching;
    return double(matching) / (double(image.width()) * image.height());
}

}  // namespace veltrin::ui::test
