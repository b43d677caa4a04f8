/*
 * Attaches text and error number to an exception as boost error_info, and reads them back from
 * whichever exception is being handled.
 */
#include "support/Exception.h"

#include <boost/exception/diagnostic_information.hpp>

#include "platform/Process.h"
#include "support/Log.h"

namespace corvane::exception {

Exception::Exception(const std::string& message, std::error_code error) {
  *this << errmsg(message);
  // A value of 0 attaches no errnum, so CurrentSystemError returns none for it.
  if (error) *this << errnum(static_cast<unsigned long>(error.value()));
}

const char* Exception::what() const noexcept {
  const std::string* message = boost::get_error_info<errmsg>(*this);
  return message != nullptr ? message->c_str() : "";
}

std::string DescribeCurrent() { return boost::current_exception_diagnostic_information(); }

std::error_code CurrentSystemError() noexcept {
  try {
    // Rethrown only to sort it by type, so call this from a handler: with no exception in hand,
    // `throw;` ends the process.
    throw;
  } catch (const boost::exception& error) {
    if (const unsigned long* number = boost::get_error_info<errnum>(error)) {
      return {static_cast<int>(*number), std::generic_category()};
    }
  } catch (const std::system_error& error) {
    return error.code();
  } catch (...) {
  }
  return {};
}

void LogCurrent(const char* where) noexcept {
  try {
    ZARQ_LOG(Error, "[{0}] exception:{1}", where, DescribeCurrent());
  } catch (const std::exception& error) {
    platform::WriteDebugOutput(error.what());
  }
}

}  // namespace corvane::exception
