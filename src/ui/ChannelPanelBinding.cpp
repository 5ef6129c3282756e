/*
 * Connects the settings panel to one channel of the application state, which lives on another
 * queue than the GUI. Reads go through read(), which returns a value made on the state's queue,
 * while actions go through act(), which queues them and returns at once. Edits of the channel
 * itself take a third way, the bridge's writeChannel() with the stored id. Key learning and the
 * published keyboard access run on a separate keyboard queue through onKeyboards(). The bridge's
 * signals are forwarded as changed(), after which the panel reads again. The file dialog and its
 * filters at the top need no binding.
 */
#include "ui/ChannelPanelBinding.h"

#include <QFileDialog>
#include <QStringList>

#include "channel/Channel.h"
#include "channel/SystemStatus.h"
#include "settings/SettingsStore.h"
#include "ui/CommandDialogs.h"
#include "ui/MainQueue.h"
#include "video/SourceFormatCache.h"
#include "video/model/MediaLibrary.h"
#include "ui/UiText.h"

namespace veltrin::ui {

// Each extension gets "*." in front, so the library's lists must hold them without a dot: "abc"
// and "def" would become "*.abc *.def". The combined filter comes first because QFileDialog
// preselects the first one.
QStringList mediaNameFilters() {
    const auto patterns = [](const auto& extensions) {
        QStringList list;
        for (std::string_view extension : extensions) list << QStringLiteral("*.") + qs(extension);
        return list.join(QLatin1Char(' '));
    };
    const QString images = patterns(MediaLibrary::imageExtensions);
    const QString videos = patterns(MediaLibrary::videoExtensions);
    return {translated("Ảnh và video (%@)", {(images + QLatin1Char(' ') + videos).toStdString()}),
            translated("Ảnh (%@)", {images.toStdString()}), translated("Video (%@)", {videos.toStdString()})};
}

// exec() blocks the caller in its own event loop until the user answers. A dismissed dialog gives
// nullopt rather than an empty list, so callers can tell the two apart.
std::optional<std::vector<std::filesystem::path>> chooseMediaFiles(QWidget* parent, const std::string& message) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setWindowTitle(qs(message));
    dialog.setNameFilters(mediaNameFilters());
    translateFileDialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (const QString& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
    return files;
}

// The lookup runs on the state's queue and dereferences `state`, so the pointer must not be null.
// It is moved into the binding only after the lookup has finished with it.
std::shared_ptr<AppStateChannelBinding> AppStateChannelBinding::make(std::shared_ptr<AppState> state,
                                                                     const Uuid& channel) {
    auto binding = withState(*state, [&](AppState& s) { return s.binding(channel); });
    if (!binding) return nullptr;
    return std::make_shared<AppStateChannelBinding>(std::move(state), std::move(*binding));
}

// The plain auto return type drops references, so callers get their own copy and nothing that
// points into the state leaves its queue. The header only declares this template, so it has to be
// defined before its first use below.
template <class F>
auto AppStateChannelBinding::read(F&& work) const {
    return m_bridge->read(std::forward<F>(work));
}

// The result is default-constructed and then assigned inside sync(), so `work` must return a
// default-constructible value and cannot return void. Capturing by reference is fine here because
// sync() waits for the block.
template <class F>
auto AppStateChannelBinding::onKeyboards(F&& work) const {
    decltype(work()) result{};
    m_keyboardQueue->sync([&] { result = work(); });
    return result;
}

// The work runs after the caller may have returned, so the lambdas passed in below capture their
// arguments by copy. Those given to read() may capture by reference.
void AppStateChannelBinding::act(std::function<void(AppState&)> work) { m_bridge->write(std::move(work)); }

AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel)
    : AppStateChannelBinding(std::move(state), std::move(channel), Keyboards{}) {}

// Members initialise in the header's declaration order, so m_bridge is built from m_state, the
// parameter having been moved from by then. Null keyboard members fall back one by one, so a
// caller can replace just the monitor, for example.
AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel,
                                               Keyboards keyboards)
    : m_state(std::move(state)),
      m_bridge(CoreBridge::of(m_state)),
      m_channel(std::move(channel)),
      m_status(keyboards.status ? *keyboards.status : SystemStatus::shared()),
      m_monitor(keyboards.monitor ? *keyboards.monitor : HIDKeyMonitor::shared()),
      m_keyboardQueue(keyboards.queue ? keyboards.queue : HIDKeyMonitor::sharedMainQueue()) {
    // The id is copied once, so write() can name the channel later without another trip to the
    // state's queue.
    m_id = read([this](AppState&) { return m_channel.get().id; });
    connect(m_bridge.get(), &CoreBridge::stateChanged, this, &ChannelPanelBinding::changed);
    connect(m_bridge.get(), &CoreBridge::keyboardAccessChanged, this, &ChannelPanelBinding::changed);
    // The watch starts after both signals are connected, so an access change it reports already
    // reaches changed(). Releasing this handle ends it.
    m_accessWatch = m_bridge->watchKeyboardAccess(m_status, m_keyboardQueue);
}

AppStateChannelBinding::~AppStateChannelBinding() = default;

ChannelSettings AppStateChannelBinding::settings() const {
    return read([this](AppState&) { return m_channel.get(); });
}

// Addresses the channel by id and hands over the edit, not a finished copy, so changes stored
// since the panel's last read are kept.
void AppStateChannelBinding::write(const std::function<void(ChannelSettings&)>& edit) {
    m_bridge->writeChannel(m_id, edit);
}

std::vector<SourceDescriptor> AppStateChannelBinding::sources() const {
    return read([](AppState& state) { return state.sources; });
}

bool AppStateChannelBinding::isScanning() const {
    return read([](AppState& state) { return state.isScanning; });
}

void AppStateChannelBinding::rescanSources() {
    act([](AppState& state) { state.rescanSources(); });
}

// Asks the shared cache directly on the calling thread, without going through the state's queue.
std::vector<SourceFormat> AppStateChannelBinding::formats(const SourceDescriptor& source) const {
    return SourceFormatCache::shared().formats(source);
}

std::shared_ptr<ChannelFigures> AppStateChannelBinding::statsModel(const Uuid& channel) {
    return m_bridge->figures(channel);
}

// The files go to the library before the rescan is queued, so the scan runs with them already
// handed over.
void AppStateChannelBinding::addMediaFiles(const std::vector<std::filesystem::path>& files) {
    MediaLibrary::add(files);
    rescanSources();
}

void AppStateChannelBinding::showToast(const std::string& text) {
    act([text](AppState& state) { state.setToast(text); });
}

// The lambda captures the status and a copy of the identifier but not the binding, so it can still
// run after the binding is destroyed. The status itself must outlive it.
void AppStateChannelBinding::watchCamera(const std::string& identifier) {
    // The status keeps its watched cameras on its own queue.
    m_keyboardQueue->async([&status = m_status, identifier] { status.watch(identifier); });
}

// The state argument is unused: act() serves only to post from the state's queue.
void AppStateChannelBinding::captureBackground(const std::string& sourceKey) {
    act([sourceKey](AppState&) {
        NotificationCenter::shared().post(Notification{Channel::captureBackgroundNotification, {{"source", sourceKey}}});
    });
}

std::vector<SourceDescriptor> AppStateChannelBinding::visibleQuickSources() const {
    return read([](AppState& state) { return state.visibleQuickSources(); });
}

std::vector<std::string> AppStateChannelBinding::hiddenQuickSources() const {
    return read([](AppState& state) { return state.settings.hiddenQuickSources; });
}

void AppStateChannelBinding::hideQuickSource(const std::string& sourceKey) {
    act([sourceKey](AppState& state) { state.hideQuickSource(sourceKey); });
}

void AppStateChannelBinding::showAllQuickSources() {
    act([](AppState& state) { state.showAllQuickSources(); });
}

std::optional<std::string> AppStateChannelBinding::hotkeyLabel(const std::string& sourceKey, int position) const {
    return read([&](AppState& state) { return state.hotkeyLabel(sourceKey, position); });
}

void AppStateChannelBinding::clearHotkey(const std::string& sourceKey) {
    act([sourceKey](AppState& state) { state.clearHotkey(sourceKey); });
}

void AppStateChannelBinding::bindHotkey(const std::string& sourceKey, uint32_t keyCode, uint32_t modifiers) {
    act([sourceKey, keyCode, modifiers](AppState& state) { state.bindHotkey(sourceKey, keyCode, modifiers); });
}

void AppStateChannelBinding::bindKeyboardKey(const std::string& sourceKey, const HIDKeyMonitor::KeyEvent& event,
                                             const Uuid& channel) {
    act([sourceKey, event, channel](AppState& state) { state.bindHIDHotkey(sourceKey, event, channel); });
}

bool AppStateChannelBinding::bindToKeyboard() const {
    return read([](AppState& state) { return state.settings.hotkeys.bindToKeyboard; });
}

void AppStateChannelBinding::setBindToKeyboard(bool on) {
    act([on](AppState& state) {
        state.settings.hotkeys.bindToKeyboard = on;
        // Takes the store's newest sequence: a delayed save still on its way can never write
        // the older document over this one.
        state.saveNow();
        // The switch is written straight into the settings, so the state's observers are told
        // here.
        state.changed.callAll();
    });
}

HIDKeyMonitor::Access AppStateChannelBinding::keyboardAccess() const {
    return onKeyboards([this] { return m_status.hidAccess(); });
}

HIDKeyMonitor::Access AppStateChannelBinding::monitorAccess() { return m_monitor.access(); }

// Renews both answers the panel can ask for: first the monitor's cached one, then the status's
// published one.
void AppStateChannelBinding::recheckKeyboardAccess() {
    // There is no system prompt to wait for: group membership is read at once.
    m_monitor.storeAccess(m_monitor.checkAccess());
    m_status.refresh();
}

// `learned` is wrapped first, because the monitor takes its requests on the keyboard queue while
// the caller expects the answer on the GUI thread. Starting and learning share one block, so
// nothing else on that queue comes between them, and the call waits for the ticket.
uint64_t AppStateChannelBinding::learnKeyboardKey(
    std::function<void(std::optional<HIDKeyMonitor::KeyEvent>)> learned) {
    const auto answer = MainQueue::bind<std::optional<HIDKeyMonitor::KeyEvent>>(this, std::move(learned));
    return onKeyboards([&] {
        m_monitor.start();
        return m_monitor.learn(answer);
    });
}

// Waits until the request is withdrawn. The returned true is a dummy, since onKeyboards() needs a
// value to hand back.
void AppStateChannelBinding::stopLearningKey(uint64_t ticket) {
    onKeyboards([&] {
        m_monitor.stopLearning(ticket);
        return true;
    });
}

std::vector<std::string> AppStateChannelBinding::presets() const {
    return read([](AppState& state) { return state.presets; });
}

void AppStateChannelBinding::savePreset(const ChannelSettings& settings, const std::string& name) {
    act([settings, name](AppState& state) { state.savePreset(settings, name); });
}

void AppStateChannelBinding::applyPreset(const std::string& name, const Uuid& channel) {
    act([name, channel](AppState& state) { state.applyPreset(name, channel); });
}

// The list is read again after the removal, not edited in memory, so a preset whose file could not
// be deleted stays listed. Observers are told last, when the new list is in place.
void AppStateChannelBinding::deletePreset(const std::string& name) {
    act([name](AppState& state) {
        SettingsStore::deletePreset(name);
        state.presets = SettingsStore::listPresets();
        state.changed.callAll();
    });
}

}  // namespace veltrin::ui
