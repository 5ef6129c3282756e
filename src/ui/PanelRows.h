#pragma once
// Pieces the channel blocks of the settings panel share: how a block writes its channel, the
// note row with a coloured dot, the right-aligned reset link and the panel's slider maker.
//
// A block never keeps a channel of its own: it shows the ChannelSettings it was last given and
// writes every edit through its ChannelWrite as a change, which the state applies to the channel
// as it has it when the write lands (so a second quick edit never undoes the first). The panel
// answers by handing the block the channel again. GUI thread only.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "settings/ChannelSettings.h"

class QLayout;

namespace veltrin::ui {

class ParameterSlider;

/// A change of a channel's settings.
using ChannelEdit = std::function<void(ChannelSettings&)>;
/// One write of the channel: `edit` applied to the channel as stored, then stored whole.
using ChannelWrite = std::function<void(const ChannelEdit&)>;
/// Shows a short message (the application's toast).
using ToastSink = std::function<void(const std::string&)>;

/// The base of a block: the channel it shows and the one way it writes.
class ChannelBlock : public QWidget {
protected:
    ChannelBlock(ChannelWrite write, QWidget* parent) : QWidget(parent), m_write(std::move(write)) {}

    /// Writes the channel with `change` applied to it.
    template <class Change>
    void edit(Change change) {
        m_write(ChannelEdit(std::move(change)));
    }

    ChannelWrite m_write;
    ChannelSettings m_shown;
};

/// Takes `widget` out of `layout` and off the screen and deletes it once the event being
/// handled is over: it may hold the button whose click led here.
void retireLater(QLayout* layout, QWidget* widget);

/// A 6 × 6 dot of `color` (4 points from the top) and `text` in 10-point `color` beside it.
QWidget* makeAdviceRow(const QColor& color, const QString& text, QWidget* parent = nullptr);

/// A borderless "↺ title" link at the trailing edge; a press runs `action` and then shows the
/// toast "Đã đặt lại.".
QWidget* makeResetRow(const QString& title, std::function<void()> action, ToastSink toast,
                      QWidget* parent = nullptr);

/// The panel's slider: title and hint looked up, continuous, with its reference.
ParameterSlider* makeSlider(const char* title, float value, float lower, float upper,
                            std::optional<float> reference, const char* hint = nullptr, QWidget* parent = nullptr);

}  // namespace veltrin::ui
