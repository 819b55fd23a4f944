// Process-wide memory settings, applied once at program start before any thread starts.
//
// `bound_large_buffers` keeps the C allocator to one arena. By default glibc gives busy
// threads arenas of their own, and each blocking-pool thread's arena then keeps a freed
// multi-MiB chunk buffer, so an upload's resident memory grows with the pool's thread count
// instead of staying at about one chunk. With one arena the next chunk reuses the freed block
// (handing large blocks back to the system on every free instead costs about a fifth of the
// upload speed in page faults). Not thread-safe: call it from main before starting threads.
#pragma once

namespace lk::platform {

void bound_large_buffers();

}  // namespace lk::platform
