/*
 * Puts new source, output, plug-in and preset widgets into a panel's rows, then keeps them current
 * through two signals: bindingChanged hands the source and preset widgets the next binding,
 * refreshed shows the output block the channel's settings.
 */
#include "ui/ShowBlocks.h"

#include <QVBoxLayout>

#include "ui/EffectPanel.h"
#include "ui/OutputBlock.h"
#include "ui/PresetBlock.h"
#include "ui/QuickSourceList.h"

namespace veltrin::ui {

ShowBlocks addShowBlocks(EffectPanel& panel, PluginBlock::Installer installer) {
    ShowBlocks blocks;
    const auto binding = panel.sharedBinding();
    blocks.quickSources = new QuickSourceList(binding);
    panel.quickSwitchRows()->addWidget(blocks.quickSources);
    // Asks the panel for its binding at each write, so an edit after a channel switch reaches the
    // new binding.
    blocks.outputs = new OutputBlock([&panel](const ChannelSettings& next) { panel.binding().write(next); });
    // Filled by hand, since refreshed is connected only further down.
    blocks.outputs->setChannel(panel.binding().settings());
    panel.blockRows(EffectPanel::Block::outputs)->addWidget(blocks.outputs);
    blocks.plugin = new PluginBlock(std::move(installer));
    panel.blockRows(EffectPanel::Block::plugin)->addWidget(blocks.plugin);
    blocks.presets = new PresetBlock(binding);
    panel.blockRows(EffectPanel::Block::presets)->addWidget(blocks.presets);

    QObject::connect(&panel, &EffectPanel::bindingChanged, blocks.quickSources, [&panel, blocks] {
        const auto next = panel.sharedBinding();
        blocks.quickSources->setBinding(next);
        blocks.presets->setBinding(next);
    });
    // With the block as context, Qt drops this connection when the block is destroyed.
    QObject::connect(&panel, &EffectPanel::refreshed, blocks.outputs,
                     [&panel, outputs = blocks.outputs] { outputs->setChannel(panel.binding().settings()); });
    return blocks;
}

}  // namespace veltrin::ui
