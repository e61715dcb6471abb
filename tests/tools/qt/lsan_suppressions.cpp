// LeakSanitizer reads these when the program is built with it. Fontconfig and libdbus keep
// process-lifetime caches that Qt never frees; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}
