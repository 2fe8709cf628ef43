#include "runner/console.h"

#include <time.h>

#include <iostream>

namespace tessel {

Console::Console() : Console(std::cout, std::cerr) {}
Console::Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

void Console::print(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
}

void Console::warn(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  err_.write(text.data(), static_cast<std::streamsize>(text.size()));
  err_.flush();
}

std::string consoleTime(std::chrono::system_clock::time_point t) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "00:00:00";
  char text[16];
  size_t n = strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace tessel
