/*
 * Builds errors as immutable chains of shared nodes: a wrap puts a new node in front of the
 * earlier error, and message() and is() walk the chain from the outside in. Success is the null
 * pointer and needs no node.
 */
#include "base/error.h"

#include <cstring>

namespace tessel {

struct Error::Node {
  std::string text;  // this level's own text: the whole message for a leaf, the prefix otherwise
  const Sentinel* sentinel = nullptr;
  Error cause;
};

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<const Node>(Node{sentinel.text, &sentinel, Error()})) {}

std::string Error::message() const {
  if (!node_) return "";
  if (!node_->cause) return node_->text;
  return node_->text + ": " + node_->cause.message();
}

const Error* Error::cause() const {
  if (!node_ || !node_->cause) return nullptr;
  // Points into the node, so it stays valid only while some Error still holds this chain.
  return &node_->cause;
}

const Sentinel* Error::sentinel() const { return node_ ? node_->sentinel : nullptr; }

Error newError(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Error::Node>(Error::Node{std::move(text), nullptr, Error()});
  return e;
}

Error errnoError(std::string_view what, int err) {
  return newError(std::string(what) + ": " + std::strerror(err));
}

Error wrap(std::string_view prefix, Error cause) {
  if (!cause) return cause;
  Error e;
  e.node_ = std::make_shared<const Error::Node>(Error::Node{std::string(prefix), nullptr, std::move(cause)});
  return e;
}

bool is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr && *e; e = e->cause()) {
    // Nodes made by newError() or wrap() carry a null sentinel, so they never match and the walk
    // goes on.
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace tessel
