// Preloaded into a test program (LD_PRELOAD) of a plain build, so that threads started together
// reach the fake clock in any order, as they do on a busy machine: every new thread first sleeps
// a random 0..VT_TEST_START_DELAY_US microseconds (30000 when unset) and only then runs what it
// was started for. A test that waits for fewer parked loops than the clock's next move needs, or
// reads a count before what it counts has finished, fails under it within a few dozen runs;
// scripts/start-delay runs the unit-test programs so. The sanitizers take pthread_create over
// themselves, so a sanitized build would not see the delay.
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Read once, while the process still has one thread: getenv is not safe beside setenv.
CreateFn realCreate;
unsigned maxDelayUs = 30000;

__attribute__((constructor)) void readDelay() {
  realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (const char* v = getenv("VT_TEST_START_DELAY_US"); v && *v) maxDelayUs = static_cast<unsigned>(atoi(v));
}

// Each thread draws from a seed of its own, made from the time, the process and the thread.
thread_local unsigned seed = 0;

unsigned nextDelay() {
  if (maxDelayUs == 0) return 0;
  if (seed == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    seed = static_cast<unsigned>(now.tv_nsec) ^ static_cast<unsigned>(getpid()) ^
           static_cast<unsigned>(reinterpret_cast<size_t>(&seed));
    if (seed == 0) seed = 1;
  }
  return static_cast<unsigned>(rand_r(&seed)) % (maxDelayUs + 1);
}

struct Start {
  void* (*fn)(void*);
  void* arg;
  unsigned delayUs;
};

void* startLate(void* p) {
  Start start = *static_cast<Start*>(p);
  free(p);
  if (start.delayUs) usleep(start.delayUs);
  return start.fn(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (!realCreate) realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (!start) return realCreate(thread, attr, fn, arg);
  *start = Start{fn, arg, nextDelay()};
  const int rc = realCreate(thread, attr, &startLate, start);
  if (rc != 0) free(start);
  return rc;
}
