#pragma once

// ZarqResult inside the library: ZARQ_TRY, ZARQ_FAIL and running out of memory (docs/result-codes.md).

#include <new>

#include "support/Log.h"
#include "zarq/ZARQHdler.h"

// Returns from the calling function when `call` fails.
#define ZARQ_TRY(call)                                                                     \
  do {                                                                                     \
    if (const ZarqResult zarqFailure = (call); zarqFailure != ZARQ_OK) return zarqFailure; \
  } while (false)

// The same, after a log line whose last argument is the code: ZARQ_TRY_LOG(Read(), Error, "at {0}, rc={1}", offset);
#define ZARQ_TRY_LOG(call, level, ...)                                   \
  do {                                                                   \
    if (const ZarqResult zarqFailure = (call); zarqFailure != ZARQ_OK) { \
      ZARQ_LOG(level, __VA_ARGS__, zarqFailure);                         \
      return zarqFailure;                                                \
    }                                                                    \
  } while (false)

// A code with its log line: return ZARQ_FAIL(ZARQ_ERR_FILE_FORMAT, Error, "Invalid k bits (k={0})", k);
#define ZARQ_FAIL(code, level, ...) (ZARQ_LOG(level, __VA_ARGS__), (code))

namespace corvane {

// For operations that promise a code rather than an exception.
template <class Operation>
ZarqResult CatchOutOfMemory(Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ZARQ_CRC0_OUT_OF_MEMORY;
  }
}

}  // namespace corvane
