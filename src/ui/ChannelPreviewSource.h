#pragma once
// The card's preview source for one channel identifier: it asks the channel manager for the
// running channel at every read, so a channel rebuilt by a sync (a new source, a show opened)
// is picked up without remaking the card, and a removed one simply shows no picture.
//
// previewFrame() is [[thread_safe]]: ChannelManager::channel() copies under its lock and
// Channel::preview() reads under the channel's preview lock.

#include <memory>

#include "base/Uuid.h"
#include "ui/PreviewSource.h"

namespace veltrin {
class ChannelManager;
}

namespace veltrin::ui {

class ChannelPreviewSource : public PreviewSource {
public:
    ChannelPreviewSource(std::weak_ptr<ChannelManager> manager, Uuid id) : m_manager(std::move(manager)), m_id(id) {}
    PreviewFrame previewFrame() const override;

private:
    std::weak_ptr<ChannelManager> m_manager;
    Uuid m_id;
};

}  // namespace veltrin::ui
