#include "Platform/Memory.h"

#include <malloc.h>

namespace {
size_t fReleased = 0;  // the main thread's alone, like every buffer it counts
}  // namespace

void MapLargeBuffersApart() {
  // By default glibc raises its mapping threshold to the size of each mapped block it frees, so
  // after the first dropped backlog (up to 5 MiB, TCP_OUTPUT_LIMIT) the next ones come from the
  // heap, and a heap freed in the middle is not given back. A fixed threshold (which also fixes
  // the trim threshold) keeps every large buffer in a mapping of its own, unmapped when it is
  // freed.
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
}

void NoteReleased(size_t aBytes) { fReleased += aBytes; }

void TrimReleased() {
  if (fReleased < TRIM_AFTER_RELEASED) return;
  fReleased = 0;
  // Also gives back the whole free pages between blocks in use, not only the heap's top.
  ::malloc_trim(0);
}
