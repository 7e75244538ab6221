// Ownership of one kernel handle (process, thread, snapshot) given out by the seam.
//
// The handle is closed through SystemApi::closeHandle when the owner goes out of scope, so
// every early return of a step releases what the step opened.  0 means "no handle".
#pragma once

#include <utility>

#include "os/SystemApi.h"

namespace purgant::os {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  ScopedHandle(SystemApi& api, Handle handle) : api_(&api), handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, kNoHandle)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoHandle; }
  void reset() {
    if (handle_ != kNoHandle && api_) api_->closeHandle(handle_);
    handle_ = kNoHandle;
  }

 private:
  SystemApi* api_ = nullptr;
  Handle handle_ = kNoHandle;
};

}  // namespace purgant::os
