#pragma once
// The process's parallel loop for CPU passes over rows. Work is cut into bands of whole
// rows; each band writes only its own rows. Runs on a shared pool of worker threads plus
// the calling thread; returns when every band is done. Safe to call from many threads at
// once; a call made from inside a band runs its bands inline (no nested fan-out).
//
// Passes of one frame follow each other closely, so the pool is built for that: band i
// runs on the same thread loop after loop while the pool is free (the rows it wrote stay
// in that core's cache), and an idle worker polls for a while before it parks. While
// callers keep the pool busy it runs hot: every loop but the tiniest takes all its threads,
// and while a single caller is busy workers poll for a millisecond. While the pool mostly
// waits, as for a channel paced at 30 frames a second, it runs lean: workers poll briefly,
// and a loop takes no more threads than its work paid for last time at the same call site
// (the pool measures what bringing in a thread costs; a short loop runs on its caller
// alone). Either way a loop takes no more
// threads than the cores other callers' loops leave free, nor than its even share of the
// cores among the callers busy now or a moment ago, so that eight channels at once each
// run on their own thread. How many threads run a loop never changes its bands, so
// results do not depend on it. A caller waits only for the workers inside its own loop,
// never for another caller's. A band that throws is passed on to the caller once every
// band has run.

#include <functional>

namespace veltrin {

/// Calls body(index) for index in [0, count), in parallel.
void parallelFor(int count, const std::function<void(int)>& body);

/// Splits rows [0, rows) into at most `maxBands` contiguous bands (never more than rows)
/// and calls body(firstRow, endRow) for each, in parallel.
void forEachBand(int rows, int maxBands, const std::function<void(int, int)>& body);

/// How many bands forEachBand(rows, maxBands, …) cuts: at most maxBands, never more than
/// rows nor than the pool has threads.
int bandCount(int rows, int maxBands);

/// Threads of the shared pool, the caller's own among them.
int poolThreads();

/// The cores of the CPU set the process may run on now (taskset's), at least 1.
int usableCores();

/// While one lives, every loop this thread starts runs on it alone, as inside a band: for
/// work that is spread already, such as one of several network passes running at once,
/// whose own loops would only make threads wait on one another. Scopes nest.
class InlineLoops {
public:
    InlineLoops();
    ~InlineLoops();
    InlineLoops(const InlineLoops&) = delete;
    InlineLoops& operator=(const InlineLoops&) = delete;

private:
    bool m_wasInline;
};

/// forEachBand that also passes each band's index in [0, bandCount(rows, maxBands)), for
/// passes that gather something per band: body(band, firstRow, endRow).
void forEachIndexedBand(int rows, int maxBands, const std::function<void(int, int, int)>& body);

}  // namespace veltrin
