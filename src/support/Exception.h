#pragma once

// The library's exceptions and what they carry, and how a thread keeps one from escaping.

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>
#include <system_error>

#include "platform/Thread.h"

namespace corvane::exception {

struct tag_errmsg;
struct tag_errno;
using errmsg = boost::error_info<tag_errmsg, std::string>;
using errnum = boost::error_info<tag_errno, unsigned long>;

// Base of the library's exceptions. BOOST_THROW_EXCEPTION adds the place of the throw.
class Exception : public boost::exception, public std::exception {
 public:
  Exception() = default;
  explicit Exception(const std::string& message, std::error_code error = {});

  // The tag_errmsg text; empty without one.
  const char* what() const noexcept override;
};

// A constructor could not obtain a resource of the system.
struct ConstructorException : Exception {
  using Exception::Exception;
};

// All that is known of the exception being handled: its type, its place and what it carries.
std::string DescribeCurrent();
// The system's error that the exception being handled carries: its tag_errno, or the code of a std::system_error, such
// as a file system's error. None for any other.
std::error_code CurrentSystemError() noexcept;

void LogCurrent(const char* where) noexcept;

// For the places that no exception may leave: a callback of libcurl, one turn of a thread's loop. False after one. Only
// the end of the thread, which a callback of the host's may call for, passes.
template <class Operation>
bool Contain(const char* where, Operation operation) {
  try {
    operation();
    return true;
  } catch (...) {
    platform::PassThreadEnd();
    LogCurrent(where);
    return false;
  }
}

}  // namespace corvane::exception
