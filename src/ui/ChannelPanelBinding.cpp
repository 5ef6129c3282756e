#include "ui/ChannelPanelBinding.h"

#include <QFileDialog>
#include <QStringList>

#include "channel/Channel.h"
#include "channel/SystemStatus.h"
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

std::shared_ptr<AppStateChannelBinding> AppStateChannelBinding::make(std::shared_ptr<AppState> state,
                                                                     const Uuid& channel) {
    std::optional<AppState::Binding> binding;
    state->mainQueue()->sync([&] { binding = state->binding(channel); });
    if (!binding) return nullptr;
    return std::make_shared<AppStateChannelBinding>(std::move(state), std::move(*binding));
}

AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel)
    : m_state(std::move(state)), m_channel(std::move(channel)) {
    m_observer = m_state->changed.add(MainQueue::bind<>(&m_guard, [this] { changed.callAll(); }));
}

AppStateChannelBinding::~AppStateChannelBinding() { m_state->changed.remove(m_observer); }

template <class F>
auto AppStateChannelBinding::read(F&& work) const {
    decltype(work(*m_state)) result{};
    m_state->mainQueue()->sync([&] { result = work(*m_state); });
    return result;
}

ChannelSettings AppStateChannelBinding::settings() const {
    return read([this](AppState&) { return m_channel.get(); });
}

void AppStateChannelBinding::write(const ChannelSettings& settings) {
    m_state->mainQueue()->async([set = m_channel.set, settings] { set(settings); });
}

std::vector<SourceDescriptor> AppStateChannelBinding::sources() const {
    return read([](AppState& state) { return state.sources; });
}

bool AppStateChannelBinding::isScanning() const {
    return read([](AppState& state) { return state.isScanning; });
}

void AppStateChannelBinding::rescanSources() {
    m_state->mainQueue()->async([weak = std::weak_ptr(m_state)] {
        if (auto state = weak.lock()) state->rescanSources();
    });
}

std::vector<SourceFormat> AppStateChannelBinding::formats(const SourceDescriptor& source) const {
    return SourceFormatCache::shared().formats(source);
}

std::shared_ptr<ChannelStatsModel> AppStateChannelBinding::statsModel(const Uuid& channel) {
    return StatsStore::shared().model(channel);
}

void AppStateChannelBinding::addMediaFiles(const std::vector<std::filesystem::path>& files) {
    MediaLibrary::add(files);
    rescanSources();
}

void AppStateChannelBinding::showToast(const std::string& text) {
    m_state->mainQueue()->async([weak = std::weak_ptr(m_state), text] {
        if (auto state = weak.lock()) state->setToast(text);
    });
}

void AppStateChannelBinding::watchCamera(const std::string& identifier) {
    // The status keeps its watched cameras on its own main queue.
    HIDKeyMonitor::sharedMainQueue()->async([identifier] { SystemStatus::shared().watch(identifier); });
}

void AppStateChannelBinding::captureBackground(const std::string& sourceKey) {
    m_state->mainQueue()->async([sourceKey] {
        NotificationCenter::shared().post(Notification{Channel::captureBackgroundNotification, {{"source", sourceKey}}});
    });
}

}  // namespace veltrin::ui
