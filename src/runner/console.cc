#include "runner/console.h"

#include <iostream>

namespace tessel {

Console::Console() : Console(std::cout, std::cerr) {}
Console::Console(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

void Console::print(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  // A failed write (the reader went away) drops this text only; the next
  // one is tried again.
  out_.clear();
}

void Console::warn(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  err_.write(text.data(), static_cast<std::streamsize>(text.size()));
  err_.flush();
  err_.clear();  // as in print
}

}  // namespace tessel
