// Preloaded into a program (LD_PRELOAD) for the end-to-end tests of a system that has no thread
// to spare: while the file named by VT_TEST_REFUSE_THREADS_WHILE exists, every thread but the
// process's first is refused new threads with EAGAIN, as under a thread limit. The first thread
// (the tray's GUI thread) still starts its own, so that the tray comes up on the screen.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Read once, while the process still has one thread: getenv is not safe beside setenv.
char gatePath[4096];
CreateFn realCreate;

__attribute__((constructor)) void readGate() {
  realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* gate = getenv("VT_TEST_REFUSE_THREADS_WHILE");
  if (gate && strlen(gate) < sizeof gatePath) strcpy(gatePath, gate);
}

bool refusing() {
  if (gatePath[0] == '\0') return false;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return false;
  return access(gatePath, F_OK) == 0;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (refusing()) return EAGAIN;
  if (!realCreate) realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return realCreate(thread, attr, start, arg);
}
