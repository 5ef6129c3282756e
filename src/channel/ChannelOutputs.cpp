// The channel's outputs: which of the eight run, under which names.

#include "channel/Channel.h"

namespace veltrin {

void Channel::applyOutputs() {
    // Which outputs a connected channel starts, and under which names, is the outputs
    // stage's; a channel without it publishes nothing.
}

void Channel::stopOutputs() {
    for (auto& output : m_outputs) {
        if (output.sink) output.sink->stop();
        output.runningName.reset();
    }
}

}  // namespace veltrin
