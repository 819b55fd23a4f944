// Thread placement for background work that must never compete with the music program.
//
// `usable_cores` counts the processors this process may run on (its affinity mask, so a
// `taskset` limit counts), at least 1. `lower_this_thread_priority` moves the calling thread,
// and only it, to the lowest scheduling priority: SCHED_IDLE, or where that is refused nice 19
// on the thread's own id. It cannot be undone by an unprivileged thread, so call it only on
// threads that are started for background work and end with it. Both are thread-safe.
#pragma once

namespace lk::platform {

unsigned usable_cores();

enum class ThreadPriority { Idle, Nice19, Unchanged };

// Which of the two took; `Unchanged` when the system refused both.
ThreadPriority lower_this_thread_priority();

}  // namespace lk::platform
