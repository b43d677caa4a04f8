#pragma once

// What every exported function shares: the checks of its pointers, and no exception reaching the host.

#include "config/GlobalObjectAccessor.h"
#include "platform/Thread.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// The code for the exception being handled.
ZarqResult ResultOfCurrentException() noexcept;

// What an exported function returns, from its handler, for the exception being handled: the end of the thread that a
// callback of the host's may call for passes on.
inline ZarqResult ResultOfCaughtException() {
  platform::PassThreadEnd();
  return ResultOfCurrentException();
}

// The frame of an exported function: it has the configuration, its required pointers are not null, and no exception
// leaves it, but the end of the thread that a callback of the host's may call for. `body(CGlobalConfig&)` returns the
// result, or nothing for ZARQ_OK.
template <class Body>
ZarqResult Export(std::initializer_list<const void*> required, Body body) {
  ConfigAccessor* accessor = ConfigAccessor::GetInstance();
  if (accessor == nullptr) return ZARQ_ERR_NOT_INITIALIZED;
  for (const void* pointer : required) {
    if (pointer == nullptr) return ZARQ_ERR_INVALID_ARGUMENT;
  }
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body, CGlobalConfig&>>) {
      body(accessor->GetConfig());
      return ZARQ_OK;
    } else {
      return body(accessor->GetConfig());
    }
  } catch (...) {
    return ResultOfCaughtException();
  }
}

}  // namespace corvane::zarq
