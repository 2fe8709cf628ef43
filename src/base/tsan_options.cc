// ThreadSanitizer's suppressions, linked into the agent executable and every
// test binary of ThreadSanitizer builds only (see tessel_tsan_options in the
// top CMakeLists.txt); other builds do not compile this file.
//
// The TLS library is not built with the race detector, so its lock-free fast
// paths (atomic "already cached" flags, atomic reference counts) are invisible
// to it. Memory that it hands from thread to thread that way shows up as races
// in the C library calls it makes (memcmp, memcpy, malloc, free) whenever two
// threads use one HTTP client at once. Calls made from inside those libraries
// are therefore not checked; our own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcrypto.so.3\ncalled_from_lib:libssl.so.3\n";
}

// At exit the race detector sleeps a second (atexit_sleep_ms) whenever other
// threads still run, to catch races with them. The agent ends with _exit on
// purpose while its background tasks (the startup report) may still run, and
// promises to end within 2 s of a stop signal; that sleep is not the agent's.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
