/*
 * Registers the configured hotkeys and turns each press into an Action for onTrigger. apply()
 * rebuilds everything from the settings: global keys go to the backend under a fresh id that
 * m_handlers maps to an action, while HID bindings are kept in m_hidBindings and matched when the
 * monitor reports a press. handlePressed() therefore only looks up an id, whereas handleHID()
 * compares key, modifiers and device and settles which of several matching bindings act. Both
 * paths share the manager's state without a lock, so they must run on the same queue as apply().
 */
#include "channel/HotkeyManager.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "channel/X11KeyTable.h"

namespace veltrin {

namespace {

// The position gives the number: entry 0 is F1 and entry 18 is F19. keyName() and isFunctionKey()
// depend on this order and content.
constexpr std::array<uint32_t, 19> functionKeyCodes{122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                                    103, 111, 105, 107, 113, 106, 64, 79, 80};
constexpr uint32_t quickSourceModifiers = 0x1800;  // control and option
constexpr std::string_view hotkeyActionPrefix = "action:";

// Both parts must be present; apply() stores only such bindings in m_hidBindings, which is why
// handleHID() can dereference them unchecked.
bool isHIDBinding(const SourceHotkey& binding) { return binding.hidUsagePage && binding.hidUsage; }

}  // namespace

// Mixes the same four fields that operator== compares, so equal actions hash alike. The different
// shifts keep equal source and channel texts from cancelling each other out in the XOR.
size_t HotkeyManager::Action::Hash::operator()(const Action& action) const {
    const std::hash<std::string> text;
    return (size_t(action.kind) * 1000003u) ^ std::hash<int>()(action.index) ^ (text(action.sourceID) << 1) ^
           (text(action.channelID) << 2);
}

std::unique_ptr<HotkeyManager> HotkeyManager::create(std::shared_ptr<SerialQueue> mainQueue) {
    auto made = GlobalHotkeyBackend::makeDefault(mainQueue);
    return std::make_unique<HotkeyManager>(std::move(mainQueue), std::move(made), HIDKeyMonitor::shared());
}

HotkeyManager::HotkeyManager(std::shared_ptr<SerialQueue> mainQueue, GlobalHotkeyBackend::Made made,
                             HIDKeyMonitor& monitor)
    : m_mainQueue(std::move(mainQueue)),
      m_backend(std::move(made.backend)),
      m_unavailableReason(std::move(made.unavailableReason)),
      m_monitor(monitor),
      m_self(std::make_shared<HotkeyManager*>(this)) {
    std::weak_ptr<HotkeyManager*> weak = m_self;
    if (m_backend) {
        m_backend->setPressedHandler([weak](uint32_t id) {
            if (auto self = weak.lock()) (*self)->handlePressed(id);
        });
    }
    // This replaces any handler set before, so a monitor serves one manager at a time.
    m_monitor.onKeyDown = [weak](const HIDKeyMonitor::KeyEvent& event) {
        if (auto self = weak.lock()) (*self)->handleHID(event);
    };
}

HotkeyManager::~HotkeyManager() {
    unregisterAll();
    // From here on the weak references in both callbacks fail to lock, so a late press does
    // nothing.
    m_self.reset();
}

void HotkeyManager::apply(const HotkeySettings& settings, int channelCount) {
    unregisterAll();
    registerKey(settings.toggleAllKeyCode, settings.toggleAllModifiers, Action::toggleAll());
    // A negative channel count is treated as 0, and channels beyond the configured key list get no
    // toggle key.
    const size_t channelKeys = std::min(settings.toggleChannelBaseKeyCode.size(), size_t(std::max(channelCount, 0)));
    for (size_t i = 0; i < channelKeys; ++i) {
        registerKey(settings.toggleChannelBaseKeyCode[i], settings.toggleChannelModifiers, Action::toggleChannel(int(i)));
    }
    registerKey(settings.panicKeyCode, settings.panicModifiers, Action::panic());

    // Collects the combinations claimed by source bindings, so the default quick-source keys at
    // the end leave them alone.
    std::set<std::pair<uint32_t, uint32_t>> taken;  // (modifiers, key code)
    m_hidBindings.clear();
    for (const SourceHotkey& binding : settings.sourceBindings) {
        if (isHIDBinding(binding)) {
            m_hidBindings.push_back(binding);
            // A HID digit is translated to its stored key code, because the same press could
            // otherwise also fire a default global key. Usage 32 (the "3" key) with modifiers
            // 0x1800 claims code 20, digitKeyCodes[2], so quick source position 2 gets no default
            // key.
            if (*binding.hidUsagePage == 7 && *binding.hidUsage >= 30 && *binding.hidUsage <= 38) {
                taken.insert({binding.hidModifiers.value_or(0), digitKeyCodes[*binding.hidUsage - 30]});
            }
        } else {
            registerKey(binding.keyCode, binding.modifiers, Action::switchSourceID(binding.sourceID));
            taken.insert({binding.modifiers, binding.keyCode});
        }
    }
    // The monitor is started only once a HID binding needs it. Calling this on every apply() is
    // harmless: it returns at once when already listening and otherwise tries again.
    if (!m_hidBindings.empty()) m_monitor.start();
    for (size_t i = 0; i < digitKeyCodes.size(); ++i) {
        if (!taken.count({quickSourceModifiers, digitKeyCodes[i]})) {
            registerKey(digitKeyCodes[i], quickSourceModifiers, Action::switchSource(int(i)));
        }
    }
}

void HotkeyManager::unregisterAll() {
    if (m_backend) {
        for (const uint32_t id : m_registered) m_backend->unregisterKey(id);
    }
    m_registered.clear();
    m_handlers.clear();
}

void HotkeyManager::registerKey(uint32_t keyCode, uint32_t modifiers, const Action& action) {
    // The id is used up even if registration fails. As ids are not handed out twice by this
    // counter's normal progress, a press still queued from before apply() cannot trigger a new
    // action.
    const uint32_t id = m_nextID++;
    // Without a backend the key counts as invalid and is not recorded; the log below is skipped,
    // or it would repeat for every configured key.
    const int32_t status = m_backend ? m_backend->registerKey(id, keyCode, modifiers) : GlobalHotkeyBackend::keyInvalid;
    if (status == GlobalHotkeyBackend::ok) {
        m_handlers[id] = action;
        m_registered.push_back(id);
        return;
    }
    if (m_backend) {
        SystemLog::write("đăng ký hotkey thất bại (" + std::to_string(status) +
                         "). Phím có thể đang bị app khác chiếm.");
    }
}

void HotkeyManager::handlePressed(uint32_t id) {
    const auto found = m_handlers.find(id);
    if (found == m_handlers.end()) return;  // consumed without effect
    if (onTrigger) onTrigger(found->second);
}

void HotkeyManager::handleHID(const HIDKeyMonitor::KeyEvent& event) {
    std::vector<const SourceHotkey*> matching;
    for (const SourceHotkey& binding : m_hidBindings) {
        // Modifiers must match exactly: a binding for Ctrl+1 stays silent on Ctrl+Shift+1. A
        // binding without a device key accepts the press from any device.
        if (*binding.hidUsagePage == event.usagePage && *binding.hidUsage == event.usage &&
            binding.hidModifiers.value_or(0) == event.modifiers &&
            (!binding.deviceKey || *binding.deviceKey == event.deviceKey)) {
            matching.push_back(&binding);
        }
    }
    if (matching.empty() || !onTrigger) return;
    const auto isAction = [](const SourceHotkey* binding) { return binding->sourceID.starts_with(hotkeyActionPrefix); };
    // An action binding beats source bindings on the same key, and only the first one counts. The
    // return below holds even for an unknown action name, so no source is switched then.
    if (const auto action = std::find_if(matching.begin(), matching.end(), isAction); action != matching.end()) {
        const std::string_view rest = std::string_view((*action)->sourceID).substr(hotkeyActionPrefix.size());
        if (rest == "toggleAll") {
            onTrigger(Action::toggleAll());
        } else if (rest == "panic") {
            onTrigger(Action::panic());
        } else if (rest.starts_with("channel:")) {
            const std::string_view number = rest.substr(8);
            int position = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), position);
            // The whole rest must be a number: "channel:2" toggles position 2, the third channel,
            // while "channel:2x" stops before the end and does nothing. The range is checked
            // later, in performHotkey().
            if (!number.empty() && error == std::errc() && end == number.data() + number.size()) {
                onTrigger(Action::toggleChannel(position));
            }
        }
        return;
    }
    // One press switches each channel at most once, and the first matching binding in settings
    // order wins. With A to s1, A to s2 and a binding without channel to s3, channel A gets s1 and
    // the selected channel gets s3.
    std::set<std::string> served;
    for (const SourceHotkey* binding : matching) {
        const std::string channel = binding->channelID.value_or("");
        if (!served.insert(channel).second) continue;
        if (binding->channelID) {
            onTrigger(Action::switchSourceInChannel(binding->sourceID, *binding->channelID));
        } else {
            onTrigger(Action::switchSourceID(binding->sourceID));
        }
    }
}

std::string HotkeyManager::describe(uint32_t keyCode, uint32_t modifiers) {
    return HIDKeyMonitor::modifierPrefix(modifiers) + keyName(keyCode);
}

uint32_t HotkeyManager::carbonModifiers(unsigned x11State) { return storedModifiersFromX11(x11State); }

bool HotkeyManager::isFunctionKey(uint32_t keyCode) {
    return std::find(functionKeyCodes.begin(), functionKeyCodes.end(), keyCode) != functionKeyCodes.end();
}

std::string HotkeyManager::keyName(uint32_t keyCode) {
    static constexpr std::pair<uint32_t, char> letters[] = {
        {0, 'A'},  {11, 'B'}, {8, 'C'},  {2, 'D'},  {14, 'E'}, {3, 'F'},  {5, 'G'},  {4, 'H'},  {34, 'I'},
        {38, 'J'}, {40, 'K'}, {37, 'L'}, {46, 'M'}, {45, 'N'}, {31, 'O'}, {35, 'P'}, {12, 'Q'}, {15, 'R'},
        {1, 'S'},  {17, 'T'}, {32, 'U'}, {9, 'V'},  {13, 'W'}, {7, 'X'},  {16, 'Y'}, {6, 'Z'},  {29, '0'},
    };
    for (const auto& [code, letter] : letters) {
        if (code == keyCode) return std::string(1, letter);
    }
    // The codes do not rise with the digits (23 is "5", 22 is "6"), so the name comes from the
    // position in the table.
    for (size_t i = 0; i < digitKeyCodes.size(); ++i) {
        if (digitKeyCodes[i] == keyCode) return std::to_string(i + 1);
    }
    // Only the first twelve entries are named here; a later one such as 105 falls through to the
    // default and reads "key105".
    for (size_t i = 0; i < 12; ++i) {
        if (functionKeyCodes[i] == keyCode) return "F" + std::to_string(i + 1);
    }
    switch (keyCode) {
    case 53: return "Esc";
    case 49: return "Space";
    case 36: return "Return";
    case 48: return "Tab";
    default: return "key" + std::to_string(keyCode);
    }
}

}  // namespace veltrin
