// Ownership of every object the seam gives out: kernel handles (process, thread, snapshot),
// files, directory searches, registry keys and loaded libraries.
//
// One template, one line per kind: the object is released through its seam call when the
// owner goes out of scope, so every early return of a step releases what the step opened.
// 0 means "none" for every kind.
#pragma once

#include <utility>

#include "os/FileApi.h"
#include "os/RegistryApi.h"
#include "os/SystemApi.h"

namespace purgant::os {

template <typename Api, typename Value, auto Release>
class Scoped {
 public:
  Scoped() = default;
  Scoped(Api& api, Value value) : api_(&api), value_(value) {}
  ~Scoped() { reset(); }
  Scoped(Scoped&& other) noexcept : api_(other.api_), value_(std::exchange(other.value_, Value{})) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      value_ = std::exchange(other.value_, Value{});
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  Value get() const { return value_; }
  explicit operator bool() const { return value_ != Value{}; }
  // For a seam call that hands the object out through a parameter: releases what is held
  // and gives the place to write the new one to.
  Value& put() {
    reset();
    return value_;
  }
  // Gives the object up without releasing it (the caller releases it and wants the answer).
  Value release() { return std::exchange(value_, Value{}); }
  void reset() {
    if (value_ != Value{} && api_) (api_->*Release)(value_);
    value_ = Value{};
  }

 private:
  Api* api_ = nullptr;
  Value value_{};
};

using ScopedHandle = Scoped<SystemApi, Handle, &SystemApi::closeHandle>;
using ScopedFile = Scoped<FileApi, Handle, &FileApi::closeFile>;
using ScopedSearch = Scoped<FileApi, Handle, &FileApi::findClose>;
using ScopedKey = Scoped<RegistryApi, KeyHandle, &RegistryApi::closeKey>;
using ScopedLibrary = Scoped<SystemApi, ModuleHandle, &SystemApi::freeLibrary>;

}  // namespace purgant::os
