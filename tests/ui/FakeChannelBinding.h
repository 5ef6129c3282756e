#pragma once
// A channel binding of the panel's tests: settings, sources and formats in memory, every
// write, toast, media addition, camera watch and capture request recorded.

#include <map>

#include "ui/ChannelPanelBinding.h"

namespace veltrin::ui::test {

class FakeChannelBinding : public ChannelPanelBinding {
public:
    ChannelSettings channel;
    std::vector<SourceDescriptor> discovered;
    std::map<std::string, std::vector<SourceFormat>> formatsByKey;
    std::shared_ptr<ChannelStatsModel> stats = std::make_shared<ChannelStatsModel>();
    bool scanning = false;

    std::vector<ChannelSettings> writes;
    std::vector<std::string> toasts;
    std::vector<std::vector<std::filesystem::path>> mediaAdded;
    std::vector<std::string> watched;
    std::vector<std::string> captures;
    int rescans = 0;

    ChannelSettings settings() const override { return channel; }
    void write(const ChannelSettings& settings) override {
        channel = settings;
        writes.push_back(settings);
        changed.callAll();
    }
    std::vector<SourceDescriptor> sources() const override { return discovered; }
    bool isScanning() const override { return scanning; }
    void rescanSources() override { ++rescans; }
    std::vector<SourceFormat> formats(const SourceDescriptor& source) const override {
        const auto found = formatsByKey.find(source.id());
        return found == formatsByKey.end() ? std::vector<SourceFormat>{} : found->second;
    }
    std::shared_ptr<ChannelStatsModel> statsModel(const Uuid&) override { return stats; }
    void addMediaFiles(const std::vector<std::filesystem::path>& files) override { mediaAdded.push_back(files); }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void watchCamera(const std::string& identifier) override { watched.push_back(identifier); }
    void captureBackground(const std::string& sourceKey) override { captures.push_back(sourceKey); }
};

}  // namespace veltrin::ui::test
