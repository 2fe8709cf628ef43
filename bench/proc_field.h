// The figures of a /proc file made of "Name:  123 kB" lines (status,
// smaps_rollup), as the benchmarks read them for themselves or the agent.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tessel::bench {

// The number after "name:" on its line of the file at path (kB for the
// sizes); -1 when the file or the line is missing.
inline long procField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace tessel::bench
