#include "ui/SettingsPanel.h"

#include <QLayoutItem>
#include <QPointer>
#include <QVBoxLayout>

#include "i18n/Localization.h"
#include "matte/PersonSegmenters.h"
#include "matte/RVMEngine.h"
#include "pipeline/PerformanceProfile.h"
#include "ui/BackgroundBlock.h"
#include "ui/ColourBlock.h"
#include "ui/MatteBlock.h"
#include "ui/OutputBlock.h"
#include "ui/PresetBlock.h"
#include "ui/QuickSourceList.h"
#include "ui/PanelStatusRows.h"

namespace veltrin::ui {

namespace {

/// Writes of a block go through the panel, which shows the written channel in every block.
ChannelWrite panelWrite(EffectPanel& panel) {
    return [panel = QPointer(&panel)](const ChannelEdit& edit) {
        if (panel) panel->writeChannel(edit);
    };
}

ToastSink panelToast(EffectPanel& panel) {
    return [panel = QPointer(&panel)](const std::string& text) {
        if (panel) panel->binding().showToast(text);
    };
}

/// Puts `block` into the rows of `which` and shows it every channel of the panel.
template <class Block>
void place(EffectPanel& panel, EffectPanel::Block which, Block* block) {
    panel.blockRows(which)->addWidget(block);
    panel.addChannelView([block = QPointer(block)](const ChannelSettings& settings) {
        if (block) block->setChannel(settings);
    });
}

/// Removes what the block functions put into the blocks from matte onwards and into the
/// source block's quick-switch group; the rest of the name and source blocks is the panel's own.
void clearFilledBlocks(EffectPanel& panel) {
    std::vector<QVBoxLayout*> filled{panel.quickSwitchRows()};
    for (size_t index = size_t(EffectPanel::Block::matte); index < EffectPanel::blockCount; ++index)
        filled.push_back(panel.blockRows(EffectPanel::Block(index)));
    for (QVBoxLayout* rows : filled) {
        while (QLayoutItem* item = rows->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // Out of the panel now, deleted once the event that led here is over.
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            delete item;
        }
    }
}

/// Every block function, in the panel's order.
void fill(EffectPanel& panel, const SettingsPanel::Services& services) {
    SettingsPanel::addMatteBlock(panel, services);
    SettingsPanel::addColourBlock(panel);
    SettingsPanel::addBackgroundBlock(panel);
    SettingsPanel::addQuickSources(panel);
    SettingsPanel::addOutputBlock(panel);
    SettingsPanel::addPluginBlock(panel, services);
    SettingsPanel::addPresetBlock(panel);
}

}  // namespace

EffectPanel* SettingsPanel::make(std::shared_ptr<ChannelPanelBinding> binding, QWidget* parent, Services services) {
    if (!services.performanceWarning)
        services.performanceWarning = [] { return PerformanceProfile::shared().statusWarning(); };
    if (!services.rvmFallbackName) services.rvmFallbackName = [] { return rvmFallbackName(); };
    auto* panel = new EffectPanel(std::move(binding), parent, services.fileDialog);
    fill(*panel, services);
    // The blocks set their texts when they are made: a language change makes them again.
    const auto observer = Localization::shared().addObserver([panel, services](AppLanguage) {
        clearFilledBlocks(*panel);
        fill(*panel, services);
    });
    QObject::connect(panel, &QObject::destroyed, [observer] { Localization::shared().removeObserver(observer); });
    return panel;
}

void SettingsPanel::addMatteBlock(EffectPanel& panel, const Services& services) {
    const auto stats = panel.binding().statsModel(panel.binding().settings().id);
    MatteBlock::Services matte;
    matte.toast = panelToast(panel);
    matte.captureBackground = [panel = QPointer(&panel)](const std::string& sourceKey) {
        if (panel) panel->binding().captureBackground(sourceKey);
    };
    matte.performanceWarning = services.performanceWarning;
    matte.rvmFallbackName = services.rvmFallbackName;
    auto* latency = new LatencyLine(stats);
    auto* plate = new PlateCoverageText(stats);
    matte.latencyLine = latency;
    matte.plateCoverage = plate;
    auto* block = new MatteBlock(panelWrite(panel), std::move(matte));
    place(panel, EffectPanel::Block::matte, block);
    // A panel kept across a selection shows the figures of the channel it now shows.
    QObject::connect(&panel, &EffectPanel::bindingChanged, block, [latency, plate, panel = QPointer(&panel)] {
        if (!panel) return;
        const auto figures = panel->binding().statsModel(panel->binding().settings().id);
        latency->setModel(figures);
        plate->setModel(figures);
    });
}

void SettingsPanel::addColourBlock(EffectPanel& panel) {
    place(panel, EffectPanel::Block::colour, new ColourBlock(panelWrite(panel), panelToast(panel)));
}

void SettingsPanel::addBackgroundBlock(EffectPanel& panel) {
    place(panel, EffectPanel::Block::background, new BackgroundBlock(panelWrite(panel)));
}

void SettingsPanel::addQuickSources(EffectPanel& panel) {
    auto* list = new QuickSourceList(panel.sharedBinding(), panelWrite(panel));
    panel.quickSwitchRows()->addWidget(list);
    // A recording belongs to the channel it started on: another binding disarms it.
    QObject::connect(&panel, &EffectPanel::bindingChanged, list,
                     [list, panel = QPointer(&panel)] { list->setBinding(panel->sharedBinding()); });
}

void SettingsPanel::addOutputBlock(EffectPanel& panel) {
    auto figuresOf = [panel = QPointer(&panel)](const Uuid& channel) {
        return panel ? panel->binding().statsModel(channel) : nullptr;
    };
    place(panel, EffectPanel::Block::outputs, new OutputBlock(panelWrite(panel), std::move(figuresOf)));
}

void SettingsPanel::addPluginBlock(EffectPanel& panel, const Services& services) {
    panel.blockRows(EffectPanel::Block::plugin)->addWidget(new PluginBlock(services.pluginInstaller));
}

void SettingsPanel::addPresetBlock(EffectPanel& panel) {
    auto* presets = new PresetBlock(panel.sharedBinding());
    panel.blockRows(EffectPanel::Block::presets)->addWidget(presets);
    QObject::connect(&panel, &EffectPanel::bindingChanged, presets,
                     [presets, panel = QPointer(&panel)] { presets->setBinding(panel->sharedBinding()); });
}

bool SettingsPanel::show(QWidget* panel, std::shared_ptr<ChannelPanelBinding> binding) {
    auto* effectPanel = qobject_cast<EffectPanel*>(panel);
    if (!effectPanel || !binding) return false;
    effectPanel->setBinding(std::move(binding));
    return true;
}

std::optional<std::string> SettingsPanel::rvmFallbackName() {
    if (RVMEngine::isAvailable()) return std::nullopt;
    return PersonSegmenters::title(PersonSegmenters::modelFolder());
}

}  // namespace veltrin::ui
