#pragma once
// Helpers of the settings blocks' tests: a stand-in for the panel's channel binding, and the
// facts of a slider or stepper read through its reset menu.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QString>
#include <vector>

#include "settings/ChannelSettings.h"
#include "ui/PanelRows.h"
#include "ui/FittedText.h"
#include "ui/ParameterControl.h"

namespace veltrin::ui::test {

/// Keeps the channel, counts the writes and shows every write in the block again, as the
/// panel does.
template <class Block>
struct BoundChannel {
    ChannelSettings channel;
    int writes = 0;
    Block* block = nullptr;

    ChannelWrite writer() {
        return [this](const ChannelEdit& edit) {
            edit(channel);
            ++writes;
            if (block) block->setChannel(channel);
        };
    }
    /// Binds `shown` to this channel and shows it on screen.
    void attach(Block& shown) {
        block = &shown;
        block->setChannel(channel);
        block->show();
    }
    /// A channel changed elsewhere (a file, another control).
    void show(const ChannelSettings& next) {
        channel = next;
        block->setChannel(channel);
    }
};

/// Title, reference, lower and upper bound as the control shows them ("%.2f" for sliders).
struct ControlFacts {
    QString title, reference, lower, upper, hint;
};

inline ControlFacts factsOf(ParameterControl& control) {
    auto menu = control.makeResetMenu();
    const auto inParentheses = [](const QString& text) {
        return text.section(QLatin1Char('('), 1).chopped(1);
    };
    const QList<QAction*> actions = menu->actions();
    // The title is the first label; a narrow one shows it cut, so its whole text is read.
    const QLabel* title = control.findChild<QLabel*>();
    const auto* elided = qobject_cast<const ElidedLabel*>(title);
    return {elided ? elided->wholeText() : title->text(), actions[0]->text().section(QLatin1Char(' '), -1),
            inParentheses(actions[3]->text()), inParentheses(actions[4]->text()), control.toolTip()};
}

}  // namespace veltrin::ui::test
