/*
 * Turns status codes and received status lines into text such as "404 Not Found". statusFromLine()
 * cuts off the protocol version and trailing blanks, then returns the rest as sent; when only
 * three digits remain, it goes through statusText(), which takes the phrase from the table. An
 * empty result means that the line had no usable status.
 */
#include "base/http_status.h"

#include <array>
#include <utility>

namespace tessel {
namespace {

// Reason phrases as the HTTP semantics standard names them.
constexpr std::array<std::pair<int, std::string_view>, 62> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// Accepts ASCII digits whatever the locale, and is defined for negative char values too, unlike
// std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view reasonPhrase(int code) {
  // A plain scan, so the order of the table does not matter. The views refer to string literals
  // and stay valid for the whole run.
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return "";
}

std::string statusText(int code) {
  std::string text = std::to_string(code);
  std::string_view reason = reasonPhrase(code);
  // The space comes only with a phrase: 299 gives "299" with nothing after it.
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

std::string statusFromLine(std::string_view line) {
  // substr() shortens itself to the line, so a line of fewer than five characters simply compares
  // unequal.
  if (line.substr(0, 5) != "HTTP/") return "";
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  // Trimming the end of this view makes "404 \r\n" and "404\r\n" both come down to "404", which
  // the length test below recognises as a missing phrase.
  std::string_view rest = line.substr(space + 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  // The length is tested first because the three index operations rely on it.
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return "";
  // For "404" this computes 4 * 100 + 0 * 10 + 4 = 404.
  if (rest.size() == 3) return statusText((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
  return std::string(rest);
}

}  // namespace tessel
