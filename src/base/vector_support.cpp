// Whether loops may use the processor's AVX2 instructions.
#include "base/vector_support.h"

namespace ferrypost::vectors {
namespace {

bool hasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();  // this may run before the library's own start-up
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

}  // namespace

// Until set here, at start-up, it reads false: the plain loops.
std::atomic<bool> detail::on{hasAvx2()};

void setEnabled(bool enable) { detail::on.store(enable && hasAvx2(), std::memory_order_relaxed); }

}  // namespace ferrypost::vectors
