/*
 * Fixes two of glibc malloc's process-wide thresholds.
 */
#include "reelkit/util/large_blocks.h"

#include <malloc.h>

namespace reelkit::util {

void map_large_blocks_apart() {
  // mallopt takes int; 1048576 and 4194304 both fit.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
}

}  // namespace reelkit::util
