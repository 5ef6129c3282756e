#include "testmodes/BenchRenderer.h"

namespace veltrin {

std::optional<RendererBackend> defaultRendererBackend() { return std::nullopt; }

}  // namespace veltrin
