#include "common/platform/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace lk::platform {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ThreadPriority lower_this_thread_priority() {
  sched_param param{};
  param.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return ThreadPriority::Idle;
  // On Linux a nice value set on a thread id applies to that thread alone.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0) return ThreadPriority::Nice19;
  return ThreadPriority::Unchanged;
}

}  // namespace lk::platform
