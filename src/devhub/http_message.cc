/*
 * Builds the common kinds of reply, each from a default HubReply so that unset fields keep their
 * defaults, and looks up request headers by name.
 */
#include "devhub/http_message.h"

#include "base/text.h"

namespace tessel::devhub {

HubReply HubReply::json(std::string body, int status) {
  HubReply reply;
  reply.Status = status;
  reply.Headers = {{"Content-Type", "application/json"}};
  reply.Body = std::move(body);
  return reply;
}

HubReply HubReply::redirect(int status, std::string location) {
  HubReply reply;
  reply.Status = status;
  reply.Headers = {{"Location", std::move(location)}};
  return reply;
}

HubReply HubReply::closeWithoutReply() {
  HubReply reply;
  reply.CloseWithoutReply = true;
  return reply;
}

std::optional<std::string> HubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    // With duplicates the first match wins; a header present with an empty value yields an empty
    // string, not nullopt.
    if (equalFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace tessel::devhub
