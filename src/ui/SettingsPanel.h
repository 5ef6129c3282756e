#pragma once
// The one place where the settings panel of a channel is put together: an EffectPanel on the
// channel's binding, its blocks filled with their widgets, one function per block. Each block
// writes through EffectPanel::writeChannel() and is shown every channel the panel shows. The
// main window keeps one panel across selection changes and hands it the next channel with
// show(): the status rows then follow that channel's statistics, and what the operator holds
// in the panel (a half-typed preset name, the plug-in and key messages, the scroll position)
// stays.
//
// The application's services of the blocks (the performance warning, what runs without an
// RVM model) are looked up when a block shows a channel; tests hand in their own.
//
// Threads: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/ChannelPanelBinding.h"
#include "ui/EffectPanel.h"
#include "ui/PluginBlock.h"

namespace veltrin::ui {

class SettingsPanel {
public:
    SettingsPanel() = delete;

    struct Services {
        /// The warning of the performance profile; null: PerformanceProfile::shared()'s.
        std::function<std::optional<std::string>()> performanceWarning;
        /// Nothing while an RVM model is installed, else the name of what runs in its place;
        /// null: rvmFallbackName().
        std::function<std::optional<std::string>()> rvmFallbackName;
        MediaFileDialog fileDialog = chooseMediaFiles;
        /// The VJ host's plug-in installer; null members: ResolumePluginInstaller's own.
        PluginBlock::Installer pluginInstaller;
    };

    /// Shows the binding's channel in a panel that make() built; false when `panel` is none
    /// (or there is no binding), and nothing changes.
    static bool show(QWidget* panel, std::shared_ptr<ChannelPanelBinding> binding);

    /// The panel of the binding's channel, every block filled.
    static EffectPanel* make(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent, Services services);
    static EffectPanel* make(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent) {
        return make(std::move(binding), parent, Services{});
    }

    // One function per block: each adds its widgets to the rows of its block of `panel` (from
    // the matte block onwards). A language change empties those rows and runs them all again.
    static void addMatteBlock(EffectPanel& panel, const Services& services);
    static void addColourBlock(EffectPanel& panel);
    static void addBackgroundBlock(EffectPanel& panel);
    /// The quick-switch group of the source block.
    static void addQuickSources(EffectPanel& panel);
    static void addOutputBlock(EffectPanel& panel);
    static void addPluginBlock(EffectPanel& panel, const Services& services);
    static void addPresetBlock(EffectPanel& panel);

    /// Nothing while an RVM model file exists; else the person segmenter that runs instead:
    /// the model's name while its file is there, else background subtraction.
    static std::optional<std::string> rvmFallbackName();
};

}  // namespace veltrin::ui
