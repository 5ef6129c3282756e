// The channel's frame road: frames from the source into the pipeline, results from the
// pipeline to the renderer and the outputs. This stage holds what the lifecycle and the
// recovery need of it: the arrival stamp the watchdog reads, and the hand-over to the
// pipeline.

#include "channel/Channel.h"

namespace veltrin {

void Channel::receive(const PixelBufferRef& frame, double /*presentationTime*/) {
    m_lastFrameTime.store(m_environment.clock->now());
    m_pipeline->submit(frame, true);
}

void Channel::render(const MattePipeline::Result& /*result*/) {
    // Compositing and publishing belong to the frame road proper; until it lands a result
    // ends here, after the pipeline has counted it.
}

void Channel::resetFrameStatistics() {}

}  // namespace veltrin
