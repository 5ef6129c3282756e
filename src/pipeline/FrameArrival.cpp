#include "pipeline/FrameArrival.h"

namespace veltrin {

namespace {
thread_local std::optional<double> t_arrival;
}

void FrameArrival::begin(double seconds) { t_arrival = seconds; }
void FrameArrival::end() { t_arrival.reset(); }
std::optional<double> FrameArrival::current() { return t_arrival; }

}  // namespace veltrin
