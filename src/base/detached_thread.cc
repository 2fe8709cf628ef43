/*
 * Hands a heap copy of the task to a new detached pthread, and turns a failed allocation,
 * attribute setup or thread creation into an Error value.
 */
#include "base/detached_thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace tessel {

Error startDetachedThread(std::function<void()> task) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(task));
  if (owned == nullptr) return newError(std::strerror(ENOMEM));
  pthread_attr_t attributes;
  if (int err = pthread_attr_init(&attributes); err != 0) {
    delete owned;
    return newError(std::strerror(err));
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        // From here the new thread owns the task and frees it after the run; the creator deletes
        // it only when pthread_create failed.
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    delete owned;
    return newError(std::strerror(err));
  }
  return {};
}

}  // namespace tessel
