/*
 * Stands in for the application behind a channel panel. Tests fill the public fields as input,
 * hand the object to a panel, and read the recording fields afterwards. Methods that change what a
 * panel displays emit `changed()` at once, inside the call, so a panel has refreshed by the time
 * the call returns. Pure requests such as a rescan, a toast or a capture are only noted. A test
 * that alters a field directly has to emit the signal itself.
 */
#pragma once
// A channel binding of the panel's tests: settings, sources and formats in memory, every
// write, toast, media addition, camera watch, capture request, key binding, learn request and
// preset call recorded.

#include <algorithm>
#include <map>

#include "ui/ChannelPanelBinding.h"

namespace veltrin::ui::test {

class FakeChannelBinding : public ChannelPanelBinding {
public:
    ChannelSettings channel;
    std::vector<SourceDescriptor> discovered;
    std::map<std::string, std::vector<SourceFormat>> formatsByKey;
    std::shared_ptr<ChannelFigures> stats = std::make_shared<ChannelFigures>();
    bool scanning = false;

    // Whole settings as they stood after each edit, not the differences, so a test can also check
    // that other fields were left alone.
    std::vector<ChannelSettings> writes;
    std::vector<std::string> toasts;
    std::vector<std::vector<std::filesystem::path>> mediaAdded;
    std::vector<std::string> watched;
    std::vector<std::string> captures;
    int rescans = 0;

    // Quick sources, keys and keyboards.
    std::vector<std::string> hidden;
    std::map<std::string, std::string> labels;  ///< bound keys by source key
    // Comparable, so that tests can match recorded lists directly.
    struct SystemKey {
        std::string source;
        uint32_t keyCode, modifiers;
        bool operator==(const SystemKey&) const = default;
    };
    std::vector<SystemKey> systemKeys;
    struct KeyboardKey {
        std::string source;
        HIDKeyMonitor::KeyEvent event;
        Uuid channel;
    };
    std::vector<KeyboardKey> keyboardKeys;
    std::vector<std::string> cleared;
    bool keyboardSwitch = false;
    int keyboardSwitchSaves = 0;
    // Two separate answers to the access question, so that a test can let the published state and
    // the monitor's own disagree.
    HIDKeyMonitor::Access published = HIDKeyMonitor::Access::denied;
    HIDKeyMonitor::Access monitor = HIDKeyMonitor::Access::denied;
    int rechecks = 0;
    /// The armed learn request, its ticket, and the withdrawn tickets.
    std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learner;
    // Counts up from 0 before it is handed out: the first request gets 1, and 0 is never issued.
    uint64_t ticket = 0;
    std::vector<uint64_t> withdrawn;

    // Presets.
    std::vector<std::string> presetNames;
    std::vector<std::pair<std::string, ChannelSettings>> savedPresets;
    std::vector<std::pair<std::string, Uuid>> applied;
    std::vector<std::string> deleted;

    /// The learn request answers, as a keyboard press would.
    void press(std::optional<HIDKeyMonitor::KeyEvent> key) {
        // The handler is taken out and the member cleared before the call. A request answers once,
        // and a handler that arms a new one from inside the call does not have it wiped
        // afterwards. With nothing armed, the press does nothing.
        auto handler = std::move(learner);
        learner = nullptr;
        if (handler) handler(std::move(key));
    }

    ChannelSettings settings() const override { return channel; }
    void write(const std::function<void(ChannelSettings&)>& edit) override {
        // The order matters: edit, record, then signal. Listeners run during the emit and must
        // find both the new settings and the record in place.
        edit(channel);
        writes.push_back(channel);
        emit changed();
    }
    std::vector<SourceDescriptor> sources() const override { return discovered; }
    bool isScanning() const override { return scanning; }
    void rescanSources() override { ++rescans; }
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const override {
        const auto found = formatsByKey.find(source.id());
        // A source without an entry has no formats, which is how tests model a camera whose
        // formats are unknown.
        return found == formatsByKey.end() ? std::vector<SourceFormat>{} : found->second;
    }
    // The same figures for any channel; the id is ignored.
    std::shared_ptr<ChannelFigures> statsModel(const Uuid&) override { return stats; }
    void addMediaFiles(const std::vector<std::filesystem::path>& files) override { mediaAdded.push_back(files); }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void watchCamera(const std::string& identifier) override { watched.push_back(identifier); }
    void captureBackground(const std::string& sourceKey) override { captures.push_back(sourceKey); }

    // Keeps the discovery order and drops sources whose id is hidden. A key hidden twice makes no
    // difference.
    std::vector<SourceDescriptor> visibleQuickSources() const override {
        std::vector<SourceDescriptor> visible;
        for (const auto& source : discovered)
            if (std::find(hidden.begin(), hidden.end(), source.id()) == hidden.end()) visible.push_back(source);
        return visible;
    }
    std::vector<std::string> hiddenQuickSources() const override { return hidden; }
    void hideQuickSource(const std::string& key) override {
        hidden.push_back(key);
        emit changed();
    }
    void showAllQuickSources() override {
        hidden.clear();
        emit changed();
    }
    std::optional<std::string> hotkeyLabel(const std::string& key, int position) const override {
        // A bound key wins over the position. Without one, the first nine positions have defaults,
        // so position 3 gives "Ctrl+Alt+4", while 9 or a negative position gives none.
        if (const auto found = labels.find(key); found != labels.end()) return found->second;
        if (position >= 0 && position < 9) return "Ctrl+Alt+" + std::to_string(position + 1);
        return std::nullopt;
    }
    void clearHotkey(const std::string& key) override {
        cleared.push_back(key);
        // Once its binding is gone, a source within the first nine positions shows its default
        // label again.
        labels.erase(key);
        emit changed();
    }
    void bindHotkey(const std::string& key, uint32_t keyCode, uint32_t modifiers) override {
        // Recorded only: `labels` is not updated, so a test that wants the new label displayed has
        // to set it there.
        systemKeys.push_back({key, keyCode, modifiers});
        emit changed();
    }
    void bindKeyboardKey(const std::string& key, const HIDKeyMonitor::KeyEvent& event, const Uuid& channel) override {
        keyboardKeys.push_back({key, event, channel});
        emit changed();
    }
    bool bindToKeyboard() const override { return keyboardSwitch; }
    void setBindToKeyboard(bool on) override {
        keyboardSwitch = on;
        // Counts the calls, which the flag alone could not show when the same value is set twice.
        ++keyboardSwitchSaves;
        emit changed();
    }
    HIDKeyMonitor::Access keyboardAccess() const override { return published; }
    HIDKeyMonitor::Access monitorAccess() override { return monitor; }
    void recheckKeyboardAccess() override { ++rechecks; }
    uint64_t learnKeyboardKey(std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learned) override {
        // A new request replaces the armed one, whose handler is then never called.
        learner = std::move(learned);
        return ++ticket;
    }
    void stopLearningKey(uint64_t withdrawnTicket) override {
        withdrawn.push_back(withdrawnTicket);
        // Only the latest ticket disarms. If request 1 was replaced by request 2, withdrawing 1 is
        // recorded but leaves 2 waiting.
        if (withdrawnTicket == ticket) learner = nullptr;
    }

    std::vector<std::string> presets() const override { return presetNames; }
    void savePreset(const ChannelSettings& settings, const std::string& name) override {
        // The pair holds the name first, the reverse of the parameters. The name also joins the
        // list, so a panel can offer the preset right away.
        savedPresets.emplace_back(name, settings);
        presetNames.push_back(name);
        emit changed();
    }
    // Recorded without touching `channel` or signalling, so the settings stay as they were.
    void applyPreset(const std::string& name, const Uuid& id) override { applied.emplace_back(name, id); }
    void deletePreset(const std::string& name) override {
        deleted.push_back(name);
        // Removes every entry of that name, including repeats left by saving it twice.
        presetNames.erase(std::remove(presetNames.begin(), presetNames.end(), name), presetNames.end());
        emit changed();
    }
};

}  // namespace veltrin::ui::test
