#pragma once

// What queries and answers look like on the wire (docs/formats.md#the-scan-server).

#include <array>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "zarq/ZARQHdler.h"

namespace corvane::zarq {

// Combines the bytes with the scramble key, from its start. Doing so twice gives them back.
ByteVector XorScramble(Bytes bytes);

// Upper case.
std::string BytesToHex(Bytes bytes);
std::u16string BytesToHexW(Bytes bytes);

// Such as "LCRC=70375668...".
std::string MakeQueryText(uint32_t keyType, Bytes key);

// The longest query text that a bucket holds, and so a request carries.
inline constexpr size_t kMaxQueryTextLength = 1023;

// The length of what comes before the key: "IDX=", "LCRC=", or the code in four hexadecimal digits or more and "=".
constexpr size_t QueryPrefixLength(uint32_t keyType) {
  switch (keyType) {
    case ZARQ_KEY_IDX:
    case ZARQ_KEY_VID: return 4;
    case ZARQ_KEY_LCRC:
    case ZARQ_KEY_NAME: return 5;
    default: {
      size_t digits = 4;
      for (uint32_t beyondFour = keyType >> 16; beyondFour != 0; beyondFour >>= 4) ++digits;
      return digits + 1;
    }
  }
}

// The longest key of that type whose query text is no longer.
constexpr size_t MaxKeySize(uint32_t keyType) { return (kMaxQueryTextLength - QueryPrefixLength(keyType)) / 2; }
static_assert(MaxKeySize(ZARQ_KEY_LCRC) == ZARQ_MAX_KEY_SIZE && MaxKeySize(UINT32_MAX) == ZARQ_MAX_KEY_SIZE - 2);

// The key followed by its type: what a bucket and the cache know a query by.
ByteVector MakeTypedKey(uint32_t keyType, Bytes key);

// The same on the stack, for a look-up that allocates nothing. The key holds at most ZARQ_MAX_KEY_SIZE bytes.
class TypedKey {
 public:
  TypedKey(uint32_t keyType, Bytes key);
  TypedKey(const TypedKey&) = delete;
  TypedKey& operator=(const TypedKey&) = delete;

  Bytes Get() const { return Bytes(bytes_).first(size_); }

 private:
  std::array<uint8_t, ZARQ_MAX_KEY_SIZE + sizeof(uint32_t)> bytes_;
  size_t size_;
};
bool IsTypedCrcKey(Bytes typedKey);

// No answer of a well-behaved server comes near it. A longer one would be held by a bucket, the cache and an event.
inline constexpr size_t kMaxRecordSize = size_t{1} << 20;
// How far a body of `count` records can reach: no further is it read.
constexpr size_t MaxResponseSize(size_t count) { return count * (sizeof(uint32_t) + kMaxRecordSize); }

// The still scrambled answers in a body. Nothing unless it is exactly `count` length-prefixed records, none of them
// longer than `maxRecordSize`.
std::optional<std::vector<Bytes>> SplitResponseRecords(Bytes body, size_t count, size_t maxRecordSize = kMaxRecordSize);
inline bool CheckResponseRecords(Bytes body, size_t count) { return SplitResponseRecords(body, count).has_value(); }

}  // namespace corvane::zarq
