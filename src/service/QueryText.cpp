#include "service/QueryText.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/Constants.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {
namespace {

template <class Text>
Text ToHex(Bytes bytes) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  Text hex;
  hex.reserve(bytes.size() * 2);
  for (const size_t byte : bytes) {
    hex += static_cast<typename Text::value_type>(kDigits[byte / 16]);
    hex += static_cast<typename Text::value_type>(kDigits[byte % 16]);
  }
  return hex;
}

std::string PrefixOf(uint32_t keyType) {
  switch (keyType) {
    case ZARQ_KEY_IDX: return "IDX=";
    case ZARQ_KEY_VID: return "VID=";
    case ZARQ_KEY_LCRC: return "LCRC=";
    case ZARQ_KEY_NAME: return "NAME=";
    default: return fmt::format("{0:04X}=", keyType);
  }
}

}  // namespace

ByteVector XorScramble(Bytes bytes) {
  const Bytes key = AsBytes(kScrambleKey);
  ByteVector scrambled(bytes.begin(), bytes.end());
  for (size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= key[i % key.size()];
  return scrambled;
}

std::string BytesToHex(Bytes bytes) { return ToHex<std::string>(bytes); }

std::u16string BytesToHexW(Bytes bytes) { return ToHex<std::u16string>(bytes); }

std::string MakeQueryText(uint32_t keyType, Bytes key) { return PrefixOf(keyType) + BytesToHex(XorScramble(key)); }

ByteVector MakeTypedKey(uint32_t keyType, Bytes key) {
  ByteVector typedKey(key.size() + sizeof keyType);
  std::copy_n(BytesOf(keyType).begin(), sizeof keyType, std::copy(key.begin(), key.end(), typedKey.begin()));
  return typedKey;
}

TypedKey::TypedKey(uint32_t keyType, Bytes key)
    : size_(std::min(key.size(), size_t{ZARQ_MAX_KEY_SIZE}) + sizeof keyType) {
  const auto end = std::copy_n(key.begin(), size_ - sizeof keyType, bytes_.begin());
  std::copy_n(BytesOf(keyType).begin(), sizeof keyType, end);
}

bool IsTypedCrcKey(Bytes typedKey) {
  return typedKey.size() >= sizeof(uint32_t) &&
         LoadUnaligned<uint32_t>(typedKey.last<sizeof(uint32_t)>().data()) == ZARQ_KEY_LCRC;
}

std::optional<std::vector<Bytes>> SplitResponseRecords(Bytes body, size_t count, size_t maxRecordSize) {
  std::vector<Bytes> records;
  while (records.size() < count) {
    if (body.size() < sizeof(uint32_t)) return std::nullopt;
    const auto length = LoadUnaligned<uint32_t>(body.data());
    body = body.subspan(sizeof length);
    if (body.size() < length || length > maxRecordSize) return std::nullopt;
    records.push_back(body.first(length));
    body = body.subspan(length);
  }
  if (!body.empty()) return std::nullopt;
  return records;
}

}  // namespace corvane::zarq
