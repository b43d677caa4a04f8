#pragma once

// The exceptions of the configuration layer, and what they carry about a host structure.

#include <cstdint>

#include "support/Exception.h"

namespace corvane::zarq::config {

struct tag_input_version;
struct tag_input_struct_size;
using input_version = boost::error_info<tag_input_version, uint64_t>;
using input_struct_size = boost::error_info<tag_input_struct_size, uint32_t>;

struct NullArgumentException : exception::Exception {};
struct NullConfigException : exception::Exception {};

struct NotSupportedVersionException : exception::Exception {
  // 0 when the exception carries none.
  uint64_t GetVersion() const {
    const uint64_t* version = boost::get_error_info<input_version>(*this);
    return version != nullptr ? *version : 0;
  }
};

template <class Thrown, class T>
T& Require(T* pointer) {
  if (pointer == nullptr) BOOST_THROW_EXCEPTION(Thrown());
  return *pointer;
}

// For the structures that exist in version 1 only.
inline void RequireVersion1(uint64_t version) {
  if (version != 1) BOOST_THROW_EXCEPTION(NotSupportedVersionException() << input_version(version));
}

}  // namespace corvane::zarq::config
