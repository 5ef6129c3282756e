#include "ui/ChannelPanelBinding.h"

#include <QFileDialog>
#include <QStringList>

#include "channel/SystemStatus.h"
#include "settings/SettingsStore.h"
#include "ui/MainQueue.h"
#include "video/SourceFormatCache.h"
#include "video/model/MediaLibrary.h"

namespace veltrin::ui {

std::optional<std::vector<std::filesystem::path>> chooseMediaFiles(QWidget* parent, const std::string& message) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setWindowTitle(QString::fromStdString(message));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (const QString& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
    return files;
}

namespace {

template <class Work>
auto onQueue(SerialQueue& queue, Work&& work) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        queue.sync([&] { work(); });
    } else {
        std::optional<Result> result;
        queue.sync([&] { result = work(); });
        return std::move(*result);
    }
}

}  // namespace

template <class Work>
auto AppStateChannelBinding::onState(Work&& work) const {
    return onQueue(*m_state->mainQueue(), [&] { return work(*m_state); });
}

template <class Work>
auto AppStateChannelBinding::onKeyboards(Work&& work) const {
    return onQueue(*m_keyboardQueue, std::forward<Work>(work));
}

AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel)
    : AppStateChannelBinding(std::move(state), std::move(channel), Keyboards{}) {}

AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel,
                                               Keyboards keyboards)
    : m_state(std::move(state)),
      m_channel(std::move(channel)),
      m_status(keyboards.status ? *keyboards.status : SystemStatus::shared()),
      m_monitor(keyboards.monitor ? *keyboards.monitor : HIDKeyMonitor::shared()),
      m_keyboardQueue(keyboards.queue ? keyboards.queue : HIDKeyMonitor::sharedMainQueue()) {
    m_observer = m_state->changed.add([this] { changed.callAll(); });
    onKeyboards([this] {
        m_statusObserver = m_status.addObserver([this](SystemStatus::Field field) {
            if (field == SystemStatus::Field::hidAccess) changed.callAll();
        });
    });
}

AppStateChannelBinding::~AppStateChannelBinding() {
    onKeyboards([this] { m_status.removeObserver(m_statusObserver); });
    m_state->changed.remove(m_observer);
}

std::vector<SourceFormat> AppStateChannelBinding::formats(const SourceDescriptor& source) const {
    return SourceFormatCache::shared().formats(source);
}

std::shared_ptr<ChannelStatsModel> AppStateChannelBinding::statsModel(const Uuid& channel) {
    return StatsStore::shared().model(channel);
}

void AppStateChannelBinding::addMediaFiles(const std::vector<std::filesystem::path>& files) {
    MediaLibrary::add(files);
    m_state->rescanSources();
}

void AppStateChannelBinding::watchCamera(const std::string& identifier) {
    onKeyboards([&] { m_status.watch(identifier); });
}

std::vector<SourceDescriptor> AppStateChannelBinding::visibleQuickSources() const {
    return onState([](AppState& state) { return state.visibleQuickSources(); });
}

std::vector<std::string> AppStateChannelBinding::hiddenQuickSources() const {
    return onState([](AppState& state) { return state.settings.hiddenQuickSources; });
}

void AppStateChannelBinding::hideQuickSource(const std::string& sourceKey) {
    onState([&](AppState& state) { state.hideQuickSource(sourceKey); });
}

void AppStateChannelBinding::showAllQuickSources() {
    onState([](AppState& state) { state.showAllQuickSources(); });
}

std::optional<std::string> AppStateChannelBinding::hotkeyLabel(const std::string& sourceKey, int position) const {
    return onState([&](AppState& state) { return state.hotkeyLabel(sourceKey, position); });
}

void AppStateChannelBinding::clearHotkey(const std::string& sourceKey) {
    onState([&](AppState& state) { state.clearHotkey(sourceKey); });
}

void AppStateChannelBinding::bindHotkey(const std::string& sourceKey, uint32_t keyCode, uint32_t modifiers) {
    onState([&](AppState& state) { state.bindHotkey(sourceKey, keyCode, modifiers); });
}

void AppStateChannelBinding::bindKeyboardKey(const std::string& sourceKey, const HIDKeyMonitor::KeyEvent& event,
                                             const Uuid& channel) {
    onState([&](AppState& state) { state.bindHIDHotkey(sourceKey, event, channel); });
}

bool AppStateChannelBinding::bindToKeyboard() const {
    return onState([](AppState& state) { return state.settings.hotkeys.bindToKeyboard; });
}

void AppStateChannelBinding::setBindToKeyboard(bool on) {
    onState([&](AppState& state) {
        state.settings.hotkeys.bindToKeyboard = on;
        // Takes the store's newest sequence: a delayed save still waiting can never write
        // the older document over this one.
        state.saveNow();
        state.changed.callAll();
    });
}

HIDKeyMonitor::Access AppStateChannelBinding::keyboardAccess() const {
    return onKeyboards([this] { return m_status.hidAccess(); });
}

HIDKeyMonitor::Access AppStateChannelBinding::monitorAccess() { return m_monitor.access(); }

void AppStateChannelBinding::recheckKeyboardAccess() {
    // There is no system prompt to wait for: group membership is read at once.
    m_monitor.storeAccess(m_monitor.checkAccess());
    m_status.refresh();
}

uint64_t AppStateChannelBinding::learnKeyboardKey(
    std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learned) {
    return onKeyboards([&] {
        m_monitor.start();
        return m_monitor.learn([learned = std::move(learned)](std::optional<HIDKeyMonitor::KeyEvent> key) {
            MainQueue::post([learned, key] { learned(key); });
        });
    });
}

void AppStateChannelBinding::stopLearningKey(uint64_t ticket) {
    onKeyboards([&] { m_monitor.stopLearning(ticket); });
}

std::vector<std::string> AppStateChannelBinding::presets() const {
    return onState([](AppState& state) { return state.presets; });
}

void AppStateChannelBinding::savePreset(const ChannelSettings& settings, const std::string& name) {
    onState([&](AppState& state) { state.savePreset(settings, name); });
}

void AppStateChannelBinding::applyPreset(const std::string& name, const Uuid& channel) {
    onState([&](AppState& state) { state.applyPreset(name, channel); });
}

void AppStateChannelBinding::deletePreset(const std::string& name) {
    onState([&](AppState& state) {
        SettingsStore::deletePreset(name);
        state.presets = SettingsStore::listPresets();
        state.changed.callAll();
    });
}

}  // namespace veltrin::ui
