/*
 * Derives the port's name from the system volume's serial number, with a fixed name when there is
 * none.
 */
#include "port/PortMessage.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "platform/Process.h"
#include "support/Constants.h"

namespace corvane::zarq {

std::string MakePortName() {
  const std::optional<uint32_t> serial = platform::SystemVolumeSerialNumber();
  if (!serial) return "\\CVZARQ";

  const std::string seed = std::string(AsText(BytesOf(*serial))).append(kPortText) + '\0';
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(AsBytes(seed).data(), seed.size(), digest.data());
  // Each digest byte gives two digits, so 20 bytes make 40 after the backslash.
  return fmt::format("\\{0:02X}", fmt::join(digest, ""));
}

}  // namespace corvane::zarq
