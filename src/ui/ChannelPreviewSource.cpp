/*
 * Reads one channel's picture step by step: a gone manager or unknown id gives a default frame, a
 * missing texture a null buffer beside its serial.
 */
#include "ui/ChannelPreviewSource.h"

#include "channel/Channel.h"
#include "channel/ChannelManager.h"

namespace veltrin::ui {

PreviewFrame ChannelPreviewSource::previewFrame() const {
    const auto manager = m_manager.lock();
    if (!manager) return {};
    const auto channel = manager->channel(m_id);
    if (!channel) return {};
    const Channel::Preview preview = channel->preview();
    return {preview.texture ? preview.texture->buffer() : nullptr, preview.serial};
}

}  // namespace veltrin::ui
