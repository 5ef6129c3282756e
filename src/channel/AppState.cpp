/*
 * Holds the settings document and the state the interface shows, and passes changes on to the
 * running channels, the settings file and the listeners of `changed`. An edit replaces a channel
 * in `settings`, updates the running one and schedules a delayed save; adding or removing a
 * channel saves at once. Delayed saves and source scans run on the work queue or the discovery
 * thread and post their results back to the main queue. Those callbacks hold weak pointers, so
 * they leave a destroyed state alone. A failed save is remembered and retried until a document at
 * least as new is written.
 */
#include "channel/AppState.h"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <set>
#include <utility>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "channel/ChannelManager.h"
#include "i18n/Localization.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/ModelCatalog.h"
#include "pipeline/SyncClock.h"
#include "settings/FileErrorText.h"
#include "settings/SettingsMerge.h"
#include "settings/SettingsStore.h"
#include "settings/ShowDocument.h"
#include "video/ResolumePluginInstaller.h"
#include "video/SourceFormatCache.h"
#include "video/SourceRegistry.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {

namespace {

/// The channel number of a control request: a finite number of at least 1 (its integer part)
/// and at most `limit`; anything else is refused with the reason.
std::optional<int64_t> controlCamera(const ControlRequest& request, int64_t limit, std::string* reason) {
    const auto found = request.find("camera");
    if (found == request.end()) {
        *reason = "\"camera\" missing";
        return std::nullopt;
    }
    double number = 0;
    if (const int64_t* i = std::get_if<int64_t>(&found->second)) {
        number = double(*i);
    } else if (const double* d = std::get_if<double>(&found->second)) {
        number = *d;
    } else {
        *reason = "\"camera\" is not a number";
        return std::nullopt;
    }
    // The lower bound looks at the integer part and the upper one at the number itself: with a
    // limit of 8, 1.9 gives 1, while 0.9 and 8.5 are refused. The check must precede the cast
    // below, which is undefined for NaN and for values beyond int64_t.
    if (!std::isfinite(number) || std::trunc(number) < 1 || number > double(limit)) {
        *reason = "\"camera\" out of range";
        return std::nullopt;
    }
    return int64_t(number);
}

/// The truth value of a switch of a control request: a boolean, or a finite number (non-zero
/// is true); nothing when the key is absent or its value is refused (logged).
std::optional<bool> controlSwitch(const ControlRequest& request, const std::string& key) {
    const auto found = request.find(key);
    if (found == request.end()) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&found->second)) return *b;
    if (const int64_t* i = std::get_if<int64_t>(&found->second)) return *i != 0;
    if (const double* d = std::get_if<double>(&found->second); d && std::isfinite(*d)) return *d != 0;
    SystemLog::write("điều khiển D-Bus bỏ qua \"" + key + "\": không phải số hợp lệ");
    return std::nullopt;
}

}  // namespace

std::shared_ptr<AppState> AppState::create(Environment environment) {
    std::shared_ptr<AppState> state(new AppState(std::move(environment)));
    // Listening starts once the shared_ptr exists, because the callback needs a weak_ptr made from
    // it. A strong one could keep the state alive through its own m_control.
    if (state->m_environment.listenForControl) {
        std::weak_ptr<AppState> weak = state;
        auto mainQueue = state->m_environment.mainQueue;
        state->m_control = ControlBus::listen([weak, mainQueue](ControlRequest request) {
            // Requests are handled on the main queue, whatever thread delivers them, and the state
            // is looked up there because it may have gone in between.
            mainQueue->async([weak, request = std::move(request)] {
                if (auto alive = weak.lock()) alive->handlePluginControl(request);
            });
        });
    }
    return state;
}

AppState::AppState(Environment environment) : m_environment(std::move(environment)) {
    // A missing work queue gets a default; mainQueue gets none and must be set by the caller,
    // since saves and scans post to it unchecked.
    if (!m_environment.workQueue) m_environment.workQueue = std::make_shared<SerialQueue>("com.ordwell.veltrin.appstate");
    presets = SettingsStore::listPresets();
    virtualCameraStatus = lookedUp("Chưa kết nối");
    if (m_environment.installPlugin) {
        m_environment.installPlugin();
    } else {
        ResolumePluginInstaller::installIfMissing();
    }
    std::error_code ignored;
    const bool firstRun = !std::filesystem::exists(SettingsStore::directory() / SettingsStore::settingsFileName, ignored);
    SettingsStore::LoadReport report;
    settings = SettingsStore::load(&report);
    // The first run's channel, like every added one, offers frame sharing only where it sends.
    if (firstRun && !settings.channels.empty()) settings.channels.front().syphonEnabled = SYBSyphon::isAvailable();
    if (settings.channels.size() > maxChannels) settings.channels.resize(maxChannels);
    (void)ShowDocument::finishInterruptedSaves();
    // The user's show was not read: say so, and where it is kept, before anything is saved.
    if (report.setAside) {
        // Assigned directly, since setToast() would also call the listeners of `changed`, and
        // nobody can listen during construction.
        toast = formatText(lookedUp("Không đọc được settings.json — tài liệu của bạn được giữ ở %@; Veltrin đang chạy "
                                "với cấu hình mặc định."),
                           {report.setAside->string()});
    }
    SyncClock::shared().setShared(settings.syncAllCameras);
    if (!settings.channels.empty()) selectedChannelID = settings.channels.front().id;
}

AppState::~AppState() {
    // No save happens here: an edit whose delay is still running is dropped unless
    // flushPendingSave() or saveBeforeQuit() ran first.
    m_control.reset();
    m_pendingSave.cancel();
    m_saveRetry.cancel();
}

void AppState::persist() {
    // Restarts the delay, so a run of quick edits ends in one write of the last snapshot.
    m_pendingSave.cancel();
    // The snapshot and its sequence are taken now: a later save, delayed or not, wins.
    const uint64_t sequence = SettingsStore::takeSequence();
    auto workQueue = m_environment.workQueue;
    // Weak: a task of the main queue that held the queue itself would keep it alive for ever.
    std::weak_ptr<SerialQueue> mainQueue = m_environment.mainQueue;
    std::weak_ptr<AppState> weak = weak_from_this();
    m_pendingSave = m_environment.mainQueue->asyncAfter(
        persistDelay, [weak, workQueue, mainQueue, snapshot = settings, sequence] {
            // Cleared when the timer fires, so hasPendingSave() speaks of the waiting timer, not
            // of a write already handed to the work queue.
            if (auto alive = weak.lock()) alive->m_pendingSave = {};
            workQueue->async([weak, mainQueue, snapshot, sequence] {
                int errorCode = 0;
                const auto result = SettingsStore::save(snapshot, sequence, &errorCode);
                // The outcome goes back to the state's queue: a failure is told and retried there.
                if (auto queue = mainQueue.lock()) {
                    queue->async([weak, result, sequence, errorCode] {
                        if (auto alive = weak.lock()) alive->noteSaveResult(result, sequence, errorCode);
                    });
                }
            });
        });
}

void AppState::noteSaveResult(SettingsStore::SaveResult result, uint64_t sequence, int errorCode) {
    switch (result) {
    case SettingsStore::SaveResult::skippedStale: return;  // a newer document was written
    // Without a remembered failure a success is silent. Say save 7 fails: a late success of 6
    // changes nothing, as 6 < 7, while a success of 8 clears the failure, stops the retry and
    // shows the toast.
    case SettingsStore::SaveResult::written:
        // An older snapshot written after a newer one failed does not end the failure.
        if (!m_saveFailure || sequence < m_saveFailure->sequence) return;
        m_saveFailure.reset();
        m_saveRetry.cancel();
        m_saveRetry = {};
        setToast(lookedUp("Đã lưu lại cấu hình."));
        return;
    case SettingsStore::SaveResult::failed: break;
    }
    const bool firstFailure = !m_saveFailure;
    if (firstFailure) m_saveFailure = SaveFailure{};
    m_saveFailure->errorCode = errorCode;
    m_saveFailure->sequence = std::max(m_saveFailure->sequence, sequence);
    // Once per run of failures: a retry every two seconds must not keep repeating it.
    if (firstFailure) {
        setToast(formatText(lookedUp("Không lưu được cấu hình: %@. Veltrin sẽ tự thử lưu lại."),
                            {describeFileError(errorCode)}));
    }
    // At most one retry waits at a time; further failures just update the record above.
    if (!m_saveRetry.isValid() || m_saveRetry.isCancelled()) {
        std::weak_ptr<AppState> weak = weak_from_this();
        m_saveRetry = m_environment.mainQueue->asyncAfter(saveRetryInterval, [weak] {
            if (auto alive = weak.lock()) alive->retrySave();
        });
    }
}

void AppState::retrySave() {
    // Must come before saveNow(): with the old handle still in place, noteSaveResult() would take
    // a retry to be waiting, and another failure would not schedule one.
    m_saveRetry = {};
    // The newest document, not the one that failed: edits made meanwhile are in it.
    if (m_saveFailure) saveNow();
}

std::optional<std::string> AppState::saveBeforeQuit() {
    // saveNow() writes on the calling thread, so m_saveFailure already holds the outcome when it
    // is tested below; nullopt means that no failure is on record.
    flushPendingSave();
    if (!m_saveFailure) return std::nullopt;
    return describeFileError(m_saveFailure->errorCode);
}

void AppState::cancelPendingSave() {
    m_pendingSave.cancel();
    m_pendingSave = {};
}

bool AppState::hasPendingSave() const { return m_pendingSave.isValid() && !m_pendingSave.isCancelled(); }

void AppState::flushPendingSave() {
    if (hasPendingSave() || m_saveFailure) saveNow();
}

void AppState::saveNow() {
    // The settings written here include what the waiting timer would have saved, so that timer is
    // dropped.
    cancelPendingSave();
    const uint64_t sequence = SettingsStore::takeSequence();
    int errorCode = 0;
    const auto result = SettingsStore::save(settings, sequence, &errorCode);
    noteSaveResult(result, sequence, errorCode);
}

void AppState::syncManager() {
    // Without a manager the change stays in `settings` alone. The hotkeys depend on the number of
    // channels, so they are applied again whenever the list changes.
    if (!manager) return;
    manager->syncChannels(settings.channels);
    manager->hotkeys().apply(settings.hotkeys, int(settings.channels.size()));
}

void AppState::addChannel() {
    if (settings.channels.size() >= maxChannels) {
        setToast(formatText(lookedUp("Tối đa %@ kênh."), {"8"}));
        return;
    }
    std::set<std::string> taken;
    for (const auto& channel : settings.channels) {
        taken.insert(channel.syphonName);
        taken.insert(channel.ndiName);
    }
    // The lowest number from 1 to 7 whose name no channel has as syphonName or ndiName, else 8.
    // With 1 and 3 taken, k is 2 and makeDefault() gets the zero-based 1.
    int k = 8;
    for (int candidate = 1; candidate <= 7; ++candidate) {
        if (!taken.count(std::string(productName) + " " + std::to_string(candidate))) {
            k = candidate;
            break;
        }
    }
    settings.channels.push_back(ChannelSettings::makeDefault(k - 1));
    // A switch that could not send is not offered as on; a user may still turn it on.
    settings.channels.back().syphonEnabled = SYBSyphon::isAvailable();
    selectedChannelID = settings.channels.back().id;
    syncManager();
    saveNow();
    changed.callAll();
}

void AppState::removeChannel(const Uuid& id) {
    auto& channels = settings.channels;
    channels.erase(std::remove_if(channels.begin(), channels.end(), [&](const auto& c) { return c.id == id; }),
                   channels.end());
    if (selectedChannelID == id) {
        // The selection must not name a removed channel: it moves to the first one left, or to
        // none.
        selectedChannelID = channels.empty() ? std::nullopt : std::optional<Uuid>(channels.front().id);
    }
    syncManager();
    saveNow();
    changed.callAll();
}

bool AppState::store(const ChannelSettings& updated) {
    auto found = std::find_if(settings.channels.begin(), settings.channels.end(),
                              [&](const auto& c) { return c.id == updated.id; });
    if (found == settings.channels.end()) return false;
    *found = updated;
    if (manager) {
        // A channel without a running counterpart is just stored. Saving and notifying are left to
        // the caller.
        if (auto running = manager->channel(updated.id)) running->update(updated);
    }
    return true;
}

void AppState::updateChannel(const ChannelSettings& updated) {
    // Names are cleaned on a copy before storing, so the document and the running channel get the
    // same text. With an unknown id nothing is saved and no listener is told.
    ChannelSettings cleaned = updated;
    cleaned.cleanNames();
    if (!store(cleaned)) return;
    persist();
    changed.callAll();
}

std::optional<AppState::Binding> AppState::binding(const Uuid& id) {
    const bool exists = std::any_of(settings.channels.begin(), settings.channels.end(),
                                    [&](const auto& c) { return c.id == id; });
    if (!exists) return std::nullopt;
    // The closures look the channel up by id at each call, so they may outlive it: once the
    // channel or the state is gone, get returns default settings and set does nothing.
    std::weak_ptr<AppState> weak = weak_from_this();
    Binding binding;
    binding.get = [weak, id] {
        if (auto alive = weak.lock()) {
            for (const auto& channel : alive->settings.channels) {
                if (channel.id == id) return channel;
            }
        }
        return ChannelSettings();
    };
    binding.set = [weak, id](const ChannelSettings& value) {
        auto alive = weak.lock();
        if (!alive) return;
        ChannelSettings bound = value;
        // Forces the bound id, so a value copied from another channel cannot overwrite that one.
        bound.id = id;
        alive->updateChannel(bound);
    };
    return binding;
}

void AppState::rescanSources() {
    // One scan at a time: the flag is cleared by the main-queue task below, together with the
    // arrival of the new lists.
    if (isScanning) return;
    isScanning = true;
    changed.callAll();
    if (manager) manager->retryWaiting();
    std::weak_ptr<AppState> weak = weak_from_this();
    auto mainQueue = m_environment.mainQueue;
    auto listModels = m_environment.listModels;
    // May run on another thread, hence it captures copies of the queue and the hook, leaves the
    // state's members alone and collects everything in a ScanResult for the main queue.
    auto finish = [weak, mainQueue, listModels](std::vector<SourceDescriptor> sources) {
        ScanResult result;
        result.sources = std::move(sources);
        SourceFormatCache::shared().refresh(result.sources);
        result.models = listModels ? listModels() : ModelCatalog::available();
        if (MatAnyoneSupport::modelsDirectory()) result.modelChains = {"builtin:matanyone2"};
        mainQueue->async([weak, result = std::move(result)] {
            auto alive = weak.lock();
            if (!alive) return;
            alive->sources = result.sources;
            alive->models = result.models;
            alive->modelChains = result.modelChains;
            alive->isScanning = false;
            alive->changed.callAll();
        });
    };
    if (auto discover = m_environment.discoverSources) {
        m_environment.workQueue->async([discover, finish] { finish(discover()); });
    } else {
        // Every kind, on the discovery thread: its NDI wait never holds up a delayed save.
        SourceRegistry::discoverAll(finish);
    }
}

void AppState::savePreset(const ChannelSettings& channel, const std::string& name) {
    try {
        SettingsStore::savePreset(channel, name);
        presets = SettingsStore::listPresets();
        setToast(formatText(lookedUp("Đã lưu preset \"%@\"."), {name}));
    } catch (const std::exception& error) {
        setToast(formatText(lookedUp("Lưu preset lỗi: %@"), {std::string(error.what())}));
    }
}

void AppState::applyPreset(const std::string& name, const Uuid& channelID) {
    auto found = std::find_if(settings.channels.begin(), settings.channels.end(),
                              [&](const auto& c) { return c.id == channelID; });
    if (found == settings.channels.end()) return;
    // Each failure shows its reason and leaves the channel as it was.
    auto fail = [&](const std::string& reason) {
        setToast(formatText(lookedUp("Mở preset lỗi: %@"), {reason}));
    };
    // The name becomes a file name only through the store's check: no path leaves the folder.
    const auto file = SettingsStore::presetFile(name);
    if (!file) return fail(name);
    std::string error;
    const auto data = readFile(*file, &error);
    if (!data) return fail(error.empty() ? file->string() : error);
    const auto preset = SettingsMerge::decode<ChannelSettings>(*data, ChannelSettings(), {}, &error);
    if (!preset) return fail(error.empty() ? file->string() : error);
    ChannelSettings merged = *preset;
    // The preset replaces everything except these four fields. The id matters most:
    // updateChannel() finds the channel by it.
    merged.id = found->id;
    merged.name = found->name;
    merged.source = found->source;
    merged.virtualCameraIndex = found->virtualCameraIndex;
    updateChannel(merged);
}

void AppState::handlePluginControl(const std::optional<ControlRequest>& request) {
    if (!request) return;
    std::string reason;
    const auto camera = controlCamera(*request, maxControlCamera, &reason);
    if (!camera) {
        SystemLog::write("điều khiển D-Bus bỏ qua: " + reason);
        return;
    }
    const auto& channels = settings.channels;
    const std::string wanted = std::string(productName) + " " + std::to_string(*camera);
    // A channel named for the number wins over the one at that position. Camera 2 picks the
    // channel whose syphonName is the product name plus " 2", wherever it stands, else the second
    // channel; with fewer channels the request is dropped silently.
    auto target = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.syphonName == wanted; });
    if (target == channels.end()) {
        if (*camera > int64_t(channels.size())) return;
        target = channels.begin() + (*camera - 1);
    }
    // Both switches are applied to one copy, so a request causes a single update. Values equal to
    // the current ones cause none: a repeated request neither saves nor shows a toast.
    ChannelSettings copy = *target;
    std::vector<std::string> changes;
    if (const auto matte = controlSwitch(*request, "matte"); matte && *matte != copy.matteEnabled) {
        copy.matteEnabled = *matte;
        changes.push_back(lookedUp(*matte ? "Tách nền: BẬT" : "Tách nền: TẮT"));
    }
    if (const auto low = controlSwitch(*request, "lowLatency"); low && *low != copy.lowLatency) {
        copy.lowLatency = *low;
        changes.push_back(lookedUp("Độ trễ thấp") + (*low ? " ✓" : " ✗"));
    }
    if (changes.empty()) return;
    updateChannel(copy);
    std::string joined;
    for (size_t i = 0; i < changes.size(); ++i) joined += (i ? " · " : "") + changes[i];
    setToast("Resolume → " + copy.name + ": " + joined);
}

void AppState::togglePanic() {
    // Kept outside `settings`, so a save does not carry it. The setToast() call at the end also
    // tells the listeners about this flag.
    outputsPaused = !outputsPaused;
    // No lock while the channels are told: stop() and start() only queue their work.
    const auto running = manager ? manager->channels() : std::vector<ChannelRef>{};
    for (const auto& channel : running) {
        if (outputsPaused) {
            channel->stop();
        } else {
            channel->start();
        }
    }
    if (manager) manager->noteRunning();
    setToast(lookedUp(outputsPaused ? "ĐÃ DỪNG TOÀN BỘ OUTPUT" : "Đã chạy lại"));
}

void AppState::setToast(std::string value) {
    // Callers set their other members first, as this one notification covers those changes too.
    toast = std::move(value);
    changed.callAll();
}

}  // namespace veltrin
