#pragma once

// What queries and answers look like on the wire (docs/formats.md#the-scan-server).

#include <optional>
#include <string>

#include "platform/Bytes.h"

namespace corvane::zarq {

// Combines the bytes with the scramble key, from its start. Doing so twice gives them back.
ByteVector XorScramble(Bytes bytes);

// Upper case.
std::string BytesToHex(Bytes bytes);
std::u16string BytesToHexW(Bytes bytes);

// Such as "LCRC=70375668...".
std::string MakeQueryText(uint32_t keyType, Bytes key);

// The key followed by its type: what a bucket and the cache know a query by.
ByteVector MakeTypedKey(uint32_t keyType, Bytes key);
bool IsTypedCrcKey(Bytes typedKey);

// No answer of a well-behaved server comes near it. A longer one would be held by a bucket, the cache and an event.
inline constexpr size_t kMaxRecordSize = size_t{1} << 20;

// The still scrambled answers in a body. Nothing unless it is exactly `count` length-prefixed records, none of them
// longer than `maxRecordSize`.
std::optional<std::vector<Bytes>> SplitResponseRecords(Bytes body, size_t count, size_t maxRecordSize = kMaxRecordSize);
inline bool CheckResponseRecords(Bytes body, size_t count) { return SplitResponseRecords(body, count).has_value(); }

}  // namespace corvane::zarq
