#include "ui/ChannelPanelBinding.h"

#include <QFileDialog>
#include <QStringList>

#include "channel/SystemStatus.h"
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

AppStateChannelBinding::AppStateChannelBinding(std::shared_ptr<AppState> state, AppState::Binding channel)
    : m_state(std::move(state)), m_channel(std::move(channel)) {
    m_observer = m_state->changed.add([this] { changed.callAll(); });
}

AppStateChannelBinding::~AppStateChannelBinding() { m_state->changed.remove(m_observer); }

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

void AppStateChannelBinding::watchCamera(const std::string& identifier) { SystemStatus::shared().watch(identifier); }

}  // namespace veltrin::ui
