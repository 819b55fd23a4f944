/*
 * Limits glibc's malloc to one arena, shared by all threads.
 */
#include "common/platform/memory.hpp"

#include <malloc.h>

namespace lk::platform {

void bound_large_buffers() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace lk::platform
