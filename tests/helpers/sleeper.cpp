// A stand-in process for the take-over tests: started under the name "vt-tray" (through a link),
// it says it is ready with one byte on standard output and then waits for a signal.
//   --ignore-term  ignore termination requests, so that only a kill ends it
// It ends by itself after a minute, so that a failed test never leaves it behind.
#include <signal.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  alarm(60);
  (void)!write(STDOUT_FILENO, "r", 1);
  for (;;) pause();
}
