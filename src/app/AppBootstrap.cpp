#include "app/AppBootstrap.h"

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/IdleInhibitor.h"
#include "channel/HotkeyServices.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "pipeline/SyncClock.h"
#include "settings/SettingsStore.h"
#include "settings/ShowActions.h"
#include "video/SourceError.h"

namespace veltrin {
namespace {

/// The show commands' view of the state, for the start-up, which already runs on its queue.
class StartupShows : public ShowAppState {
public:
    explicit StartupShows(AppState& state) : m_state(state) {}
    const AppSettings& settings() const override { return m_state.settings; }
    void setSettings(const AppSettings& settings) override {
        m_state.settings = settings;
        m_state.sourcesSetAside.clear();
        m_state.changed.callAll();
    }
    void setToast(const std::string& text) override { m_state.setToast(text); }
    void setSelectedChannelID(std::optional<Uuid> id) override {
        m_state.selectedChannelID = id;
        m_state.changed.callAll();
    }
    void cancelPersistTask() override { m_state.cancelPendingSave(); }
    void setSyncClockShared(bool on) override { SyncClock::shared().setShared(on); }
    void saveSettings() override { m_state.saveNow(); }
    std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside() const override { return m_state.sourcesSetAside; }

private:
    AppState& m_state;
};

/// The path given on the command line stands in for the open panel's choice.
class GivenPath : public ShowFilePanels {
public:
    explicit GivenPath(std::filesystem::path path) : m_path(std::move(path)) {}
    std::optional<std::filesystem::path> runSavePanel(const ShowSavePanelRequest&) override { return std::nullopt; }
    std::optional<std::filesystem::path> runOpenPanel(const ShowOpenPanelRequest&) override { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace

AppBootstrap::AppBootstrap(std::shared_ptr<AppState> state, Environment environment)
    : m_state(std::move(state)), m_environment(std::move(environment)) {}

bool AppBootstrap::run() {
    AppState& state = *m_state;
    if (state.manager) return true;
    const Localization& texts = Localization::shared();

    const bool authorized = m_environment.cameraAuthorized ? m_environment.cameraAuthorized() : true;
    std::weak_ptr<AppState> weak = m_state;
    auto mainQueue = state.mainQueue();
    // The start-up does not wait for the answer; a late grant restarts the channels waiting for it.
    auto answered = [weak, mainQueue, authorized](bool granted) {
        mainQueue->async([weak, authorized, granted] {
            auto alive = weak.lock();
            if (authorized || !granted || !alive || !alive->manager) return;
            SystemLog::write("vừa được cấp quyền camera — mở lại các kênh chưa có hình");
            DiagnosticsLog::shared().write("camera permission granted, starting channels without picture");
            alive->manager->cameraPermissionGranted();
        });
    };
    if (m_environment.requestCameraAccess) {
        m_environment.requestCameraAccess(answered);
    } else {
        answered(authorized);
    }

    m_safeMode = SettingsStore::beginBoot();
    SystemLog::write(std::string("[1/5] bắt đầu khởi động") + (m_safeMode ? texts.string(" — CHẾ ĐỘ AN TOÀN") : ""));
    SystemLog::write(std::string("[2/5] quyền camera: ") + (authorized ? "có" : "đang hỏi (không chờ)"));

    // Before any channel exists: the channels built below are the show's, and in safe mode
    // its sources are removed like the settings' ones, never started first.
    if (m_environment.show) {
        SystemLog::write("mở show " + m_environment.show->string() + (m_safeMode ? " ở chế độ an toàn" : ""));
        StartupShows shows(state);
        GivenPath panels(*m_environment.show);
        ShowActions::open(shows, nullptr, panels);
        // Headless there is no toast to read: the outcome goes to the log as well.
        if (state.toast) SystemLog::write(*state.toast);
        m_environment.show.reset();  // once, also when the start-up is run again
    }

    std::shared_ptr<ChannelManager> manager;
    try {
        if (m_environment.makeManager) {
            manager = m_environment.makeManager(m_state);
        } else {
            ChannelManager::Environment environment;
            environment.mainQueue = mainQueue;
            environment.hotkeys = makeHotkeyService(mainQueue);
            // A machine that sleeps or blanks its screen mid-show stops the show.
            environment.keepAwake = [inhibitor = std::make_shared<IdleInhibitor>()](bool anyRunning) {
                inhibitor->setWanted(anyRunning);
            };
            manager = ChannelManager::create(m_state, std::move(environment));
        }
    } catch (...) {
        const auto error = std::current_exception();
        SystemLog::write("KHỞI ĐỘNG LỖI: " + Channel::diagnosticText(error));
        state.setToast(formatText(texts.string("Khởi tạo lỗi: %@"), {describeSourceFailure(error)}));
        return false;
    }
    SystemLog::write("[3/5] ChannelManager + renderer sẵn sàng");
    state.manager = manager;

    if (m_safeMode) {
        // Set aside, not forgotten: a show saved in this run keeps them (see ShowActions).
        state.sourcesSetAside.clear();
        for (auto& channel : state.settings.channels) {
            if (channel.source) state.sourcesSetAside.emplace_back(channel.id, *channel.source);
            channel.source.reset();
        }
        state.saveNow();
        state.setToast(texts.string("Lần trước app chết khi đang mở nguồn. ") +
                       texts.string("Đã gỡ nguồn của các kênh — chọn lại để chạy tiếp."));
        SystemLog::write("[4/5] chế độ an toàn, không mở nguồn nào");
    } else {
        SystemLog::write("[4/5] đã dựng " + std::to_string(state.settings.channels.size()) + " kênh");
    }

    manager->syncChannels(state.settings.channels);
    manager->hotkeys().apply(state.settings.hotkeys, int(state.settings.channels.size()));
    if (m_environment.beforeFinish) m_environment.beforeFinish();
    SystemLog::write("[5/5] khởi động xong");
    SettingsStore::endBoot();
    state.changed.callAll();
    return true;
}

}  // namespace veltrin
