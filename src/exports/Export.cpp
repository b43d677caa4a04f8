#include "exports/Export.h"

#include "service/cURL.h"

namespace corvane::zarq {

ZarqResult ResultOfCurrentException() noexcept {
  exception::LogCurrent("ZARQHdler");
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ZARQ_CRC0_OUT_OF_MEMORY;
  } catch (const CurlLifeCreateException&) {
    return ZARQ_ERR_CURL_INIT;
  } catch (...) {
    return ZARQ_ERR_SYSTEM;
  }
}

}  // namespace corvane::zarq
