// Entry point: chooses the process mode from the command line and turns the
// outcome into the exit status.
#include <cstdio>

int main() {
  std::fputs("skarvo-tessel: not built yet\n", stderr);
  return 1;
}
