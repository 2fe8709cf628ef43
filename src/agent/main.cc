// Entry point: hands the command line and the real machine to run(), which
// chooses the process mode, and turns its result into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "agent/entry_point.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // No heartbeat cycle and no update helper are built in yet: empty roles make
  // run() report that instead of pretending to work.
  tessel::processRoles roles;
  return tessel::run(args, tessel::realOs(), tessel::builtInSettings(), roles, std::cout, std::cerr);
}
