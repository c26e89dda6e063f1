#include "reconstruction/kernel_table_sets.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace h264::kernel_sets {

void fillAvx2(KernelTable&) {}

}  // namespace h264::kernel_sets

#else

namespace h264::kernel_sets {
void fillAvx2(KernelTable&) {}
}  // namespace h264::kernel_sets

#endif
