// Whether loops may use the processor's AVX2 instructions.
#pragma once

#include <atomic>

namespace ferrypost::vectors {

namespace detail {
extern std::atomic<bool> on;
}  // namespace detail

// The processor has AVX2 (and the system keeps its registers), and they are
// not turned off. Read for every short run, so it is a plain load.
inline bool enabled() { return detail::on.load(std::memory_order_relaxed); }
// Off: only the plain loops run, for tests of those.
void setEnabled(bool enabled);

}  // namespace ferrypost::vectors
