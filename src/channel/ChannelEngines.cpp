// The channel's engines: what loadEngine() installs in the pipeline.

#include "channel/Channel.h"
#include "video/SourceError.h"

namespace veltrin {

void Channel::loadEngine(const std::optional<std::string>& modelFileName) {
    if (!m_environment.installEngines) {
        throw SourceError(SourceError::Kind::runtimeFailure, "no engine installer");
    }
    m_environment.installEngines(*m_pipeline, modelFileName);
}

}  // namespace veltrin
