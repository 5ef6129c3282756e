#include "app/AppBootstrap.h"

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/HotkeyServices.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "settings/SettingsStore.h"
#include "video/SourceError.h"

namespace veltrin {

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

    std::shared_ptr<ChannelManager> manager;
    try {
        if (m_environment.makeManager) {
            manager = m_environment.makeManager(m_state);
        } else {
            ChannelManager::Environment environment;
            environment.mainQueue = mainQueue;
            environment.hotkeys = makeHotkeyService(mainQueue);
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
        for (auto& channel : state.settings.channels) channel.source.reset();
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
