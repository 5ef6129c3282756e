// The quick sources and key bindings of the application state, and the source switching the
// hotkey actions call. Bindings live in the settings document only; every edit leaves them
// free of conflicts (per channel, a source has one key and a key switches to one source; an
// action's key belongs to the action alone), registers the keys anew and saves at once, so a
// binding made during a show survives a crash. A binding tied to a keyboard that is not
// attached stays stored: it answers again when that keyboard returns.

#include <algorithm>

#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/HotkeyManager.h"

namespace veltrin {

namespace {

constexpr std::string_view actionPrefix = "action:";

bool isAction(const std::string& sourceID) { return sourceID.starts_with(actionPrefix); }

bool isHID(const SourceHotkey& binding) { return binding.hidUsagePage && binding.hidUsage; }

/// True when `binding` answers the key press `event` (a system hotkey never does).
bool usesSameKey(const SourceHotkey& binding, const HIDKeyMonitor::KeyEvent& event) {
    if (!isHID(binding)) return false;
    if (*binding.hidUsagePage != event.usagePage || *binding.hidUsage != event.usage) return false;
    if (binding.hidModifiers.value_or(0) != event.modifiers) return false;
    return !binding.deviceKey || event.deviceKey.empty() || *binding.deviceKey == event.deviceKey;
}

template <typename Predicate>
void removeBindings(std::vector<SourceHotkey>& bindings, Predicate predicate) {
    bindings.erase(std::remove_if(bindings.begin(), bindings.end(), predicate), bindings.end());
}

}  // namespace

void AppState::finishBindingEdit() {
    if (manager) manager->hotkeys().apply(settings.hotkeys, int(settings.channels.size()));
    saveNow();
    changed.callAll();
}

std::vector<SourceDescriptor> AppState::visibleQuickSources() const {
    const auto& hidden = settings.hiddenQuickSources;
    std::vector<SourceDescriptor> visible;
    for (const auto& source : sources) {
        if (std::find(hidden.begin(), hidden.end(), source.id()) == hidden.end()) visible.push_back(source);
    }
    return visible;
}

void AppState::hideQuickSource(const std::string& sourceKey) {
    auto& hidden = settings.hiddenQuickSources;
    if (std::find(hidden.begin(), hidden.end(), sourceKey) != hidden.end()) return;
    hidden.push_back(sourceKey);
    finishBindingEdit();
}

void AppState::showAllQuickSources() {
    settings.hiddenQuickSources.clear();
    saveNow();
    changed.callAll();
}

void AppState::bindHotkey(const std::string& sourceID, uint32_t keyCode, uint32_t modifiers) {
    auto& bindings = settings.hotkeys.sourceBindings;
    removeBindings(bindings, [&](const SourceHotkey& b) {
        return b.sourceID == sourceID || (b.keyCode == keyCode && b.modifiers == modifiers);
    });
    SourceHotkey binding;
    binding.sourceID = sourceID;
    binding.keyCode = keyCode;
    binding.modifiers = modifiers;
    bindings.push_back(std::move(binding));
    finishBindingEdit();
}

void AppState::bindHIDHotkey(const std::string& sourceID, const HIDKeyMonitor::KeyEvent& pressed,
                             const std::optional<Uuid>& forChannel) {
    // A binding for any keyboard takes the key from the bindings of every keyboard.
    HIDKeyMonitor::KeyEvent event = pressed;
    if (!settings.hotkeys.bindToKeyboard) {
        event.deviceKey.clear();
        event.deviceName.clear();
    }
    const bool action = isAction(sourceID);
    std::optional<std::string> channel;
    if (!action) {
        if (forChannel) {
            channel = forChannel->string();
        } else if (selectedChannelID) {
            channel = selectedChannelID->string();
        } else if (!settings.channels.empty()) {
            channel = settings.channels.front().id.string();
        }
    }

    auto& bindings = settings.hotkeys.sourceBindings;
    removeBindings(bindings, [&](const SourceHotkey& b) {
        const bool conflicts = b.sourceID == sourceID || usesSameKey(b, event);
        if (action) return conflicts;
        // A source's key is per channel: the bindings of other channels keep theirs.
        const bool inScope = isAction(b.sourceID) || !b.channelID || (channel && b.channelID == channel);
        return inScope && conflicts;
    });

    SourceHotkey binding;
    binding.sourceID = sourceID;
    binding.hidUsagePage = event.usagePage;
    binding.hidUsage = event.usage;
    binding.hidModifiers = event.modifiers;
    if (!event.deviceKey.empty()) {  // cleared above when bindings are for any keyboard
        binding.deviceKey = event.deviceKey;
        binding.deviceName = event.deviceName;
    }
    binding.channelID = channel;
    bindings.push_back(std::move(binding));
    finishBindingEdit();
}

void AppState::clearHotkey(const std::string& sourceID) {
    // No fallback to the first channel: with nothing selected only the shared keys go.
    std::optional<std::string> channel;
    if (selectedChannelID) channel = selectedChannelID->string();
    removeBindings(settings.hotkeys.sourceBindings, [&](const SourceHotkey& b) {
        if (b.sourceID != sourceID) return false;
        return isAction(b.sourceID) || !b.channelID || (channel && b.channelID == channel);
    });
    finishBindingEdit();
}

std::optional<std::string> AppState::hotkeyLabel(const std::string& sourceID, int position) const {
    const SourceHotkey* found = nullptr;
    const auto& bindings = settings.hotkeys.sourceBindings;
    if (selectedChannelID) {
        const auto channel = selectedChannelID->string();
        for (const auto& b : bindings) {
            if (b.sourceID == sourceID && b.channelID == channel) {
                found = &b;
                break;
            }
        }
    }
    if (!found) {
        for (const auto& b : bindings) {
            if (b.sourceID == sourceID && !b.channelID) {
                found = &b;
                break;
            }
        }
    }
    if (found && isHID(*found)) {
        auto label = HIDKeyMonitor::describe(*found->hidUsagePage, *found->hidUsage, found->hidModifiers.value_or(0));
        if (found->deviceName) label += " · " + *found->deviceName;
        return label;
    }
    if (found) return HotkeyManager::describe(found->keyCode, found->modifiers);
    // The default quick-source key, whether or not it could be registered.
    if (position >= 0 && position < int(HotkeyManager::digitKeyCodes.size())) {
        return HotkeyManager::describe(HotkeyManager::digitKeyCodes[size_t(position)], 0x1800);
    }
    return std::nullopt;
}

std::optional<SourceDescriptor> AppState::findSource(const std::string& sourceID) const {
    // Visible chips first; hidden sources can still be reached by their own key.
    for (const auto& source : visibleQuickSources()) {
        if (source.id() == sourceID) return source;
    }
    for (const auto& source : sources) {
        if (source.id() == sourceID) return source;
    }
    return std::nullopt;
}

void AppState::switchSelectedChannel(const std::string& sourceID) {
    if (auto source = findSource(sourceID)) switchSelectedChannel(*source);
}

void AppState::switchSelectedChannel(const SourceDescriptor& source) {
    if (selectedChannelID) {
        switchChannel(*selectedChannelID, source);
    } else if (!settings.channels.empty()) {
        switchChannel(settings.channels.front().id, source);
    }
}

void AppState::switchChannel(const std::string& channelIDString, const std::string& sourceID) {
    const auto id = Uuid::parse(channelIDString);
    if (!id) return;
    if (auto source = findSource(sourceID)) switchChannel(*id, *source);
}

void AppState::switchChannel(const Uuid& id, const SourceDescriptor& source) {
    const auto found = std::find_if(settings.channels.begin(), settings.channels.end(),
                                    [&](const auto& c) { return c.id == id; });
    if (found == settings.channels.end() || found->source == source) return;
    ChannelSettings copy = *found;
    copy.source = source;
    // The old source's capture format means nothing to the new one.
    copy.formatPreference = FormatPreference{};
    updateChannel(copy);
    setToast(copy.name + " → " + source.displayName);
}

}  // namespace veltrin
