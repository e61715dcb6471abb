// Preloaded into a program (LD_PRELOAD) for the end-to-end tests of a system that has no thread
// to spare: while the file named by VT_TEST_REFUSE_THREADS_WHILE exists, new threads are refused
// with EAGAIN, as under a thread limit.
//
// Which threads are refused goes by generations: the process's first thread is generation 0 and
// a thread is one generation past the thread that started it. Threads started by a thread of
// VT_TEST_REFUSE_THREADS_FROM (a number, 1 when unset) or a later generation are refused. With 1,
// only the first thread (the tray's GUI thread) still starts its own, so that the tray comes up on
// the screen; with 2, the threads that the first one started may start theirs too (the tray's
// ready sequence starts its loops), and only what those start in turn is refused.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Read once, while the process still has one thread: getenv is not safe beside setenv.
char gatePath[4096];
int refuseFrom = 1;
CreateFn realCreate;

thread_local int generation = 0;

__attribute__((constructor)) void readGate() {
  realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* gate = getenv("VT_TEST_REFUSE_THREADS_WHILE");
  if (gate && strlen(gate) < sizeof gatePath) strcpy(gatePath, gate);
  if (const char* from = getenv("VT_TEST_REFUSE_THREADS_FROM"); from && atoi(from) > 0)
    refuseFrom = atoi(from);
}

bool refusing() {
  if (gatePath[0] == '\0') return false;
  if (generation < refuseFrom) return false;
  return access(gatePath, F_OK) == 0;
}

// What a new thread runs first: it learns its generation, then runs what it was started for.
struct Start {
  void* (*fn)(void*);
  void* arg;
  int generation;
};

void* startThread(void* p) {
  Start start = *static_cast<Start*>(p);
  free(p);
  generation = start.generation;
  return start.fn(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (refusing()) return EAGAIN;
  if (!realCreate) realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (!start) return EAGAIN;
  *start = Start{fn, arg, generation + 1};
  const int rc = realCreate(thread, attr, &startThread, start);
  if (rc != 0) free(start);
  return rc;
}
