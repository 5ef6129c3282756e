// The channel manager's side of the global hotkeys: matte toggles, source switching and the
// panic key. Each key press becomes one task on the main queue, after the work already there,
// so a press never runs inside the key's delivery. The matte toggles patch the document and
// the running channel's copy without a save (the next saved edit carries them): a key pressed
// many times in a show writes nothing. The panic key only queues stop() or start() on every
// channel, so it returns at once even with eight channels.

#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"

namespace veltrin {

void ChannelManager::handleHotkey(std::shared_ptr<ChannelManager> self, const HotkeyManager::Action& action) {
    // The task holds the manager, so a press always finds the channels it acts on.
    auto mainQueue = self->m_environment.mainQueue;
    mainQueue->async([self = std::move(self), action] {
        if (auto state = self->m_state.lock()) self->performHotkey(*state, action);
    });
}

void ChannelManager::setChannelMatte(AppState& state, size_t position, bool enabled) {
    auto& entry = state.settings.channels[position];
    entry.matteEnabled = enabled;
    if (auto running = channel(entry.id)) running->setMatteEnabled(enabled);
}

void ChannelManager::performHotkey(AppState& state, const HotkeyManager::Action& action) {
    using Kind = HotkeyManager::Action::Kind;
    switch (action.kind) {
    case Kind::toggleAll: {
        state.globalMatteEnabled = !state.globalMatteEnabled;
        const bool enabled = state.globalMatteEnabled;
        for (size_t i = 0; i < state.settings.channels.size(); ++i) setChannelMatte(state, i, enabled);
        state.setToast(lookedUp(enabled ? "Tách nền: BẬT" : "Tách nền: TẮT"));
        break;
    }
    case Kind::toggleChannel: {
        if (action.index < 0 || size_t(action.index) >= state.settings.channels.size()) return;
        const size_t position = size_t(action.index);
        const bool enabled = !state.settings.channels[position].matteEnabled;
        setChannelMatte(state, position, enabled);
        state.setToast(formatText(lookedUp("%@: %@"),
                                  {state.settings.channels[position].name, lookedUp(enabled ? "BẬT" : "TẮT")}));
        break;
    }
    case Kind::switchSource: {
        const auto visible = state.visibleQuickSources();
        if (action.index < 0 || size_t(action.index) >= visible.size()) return;
        state.switchSelectedChannel(visible[size_t(action.index)]);
        break;
    }
    case Kind::switchSourceID:
        state.switchSelectedChannel(action.sourceID);
        break;
    case Kind::switchSourceInChannel:
        state.switchChannel(action.channelID, action.sourceID);
        break;
    case Kind::panic:
        state.togglePanic();
        break;
    }
}

}  // namespace veltrin
