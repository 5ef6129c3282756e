#pragma once
// Fills the settings panel with the blocks a show is run from: the quick-switch group of the
// source block, the channel's outputs, the VJ host's plug-in and the presets. The blocks
// follow the panel: a block that holds the binding takes the next channel's, and the output
// block shows the channel again whenever the panel reads it. GUI thread only.

#include "ui/PluginBlock.h"

namespace veltrin::ui {

class EffectPanel;
class OutputBlock;
class PresetBlock;
class QuickSourceList;

struct ShowBlocks {
    QuickSourceList* quickSources = nullptr;
    OutputBlock* outputs = nullptr;
    PluginBlock* plugin = nullptr;
    PresetBlock* presets = nullptr;
};

ShowBlocks addShowBlocks(EffectPanel& panel, PluginBlock::Installer installer = {});

}  // namespace veltrin::ui
