/*
 * Converts between UTF-8 and UTF-16 and cuts text into pieces. The conversions all go through
 * Convert, and the two that write into a caller's buffer pass its result on to Fill. Trim, Split
 * and Tokenize copy no characters: their views point into the caller's text, which has to outlive
 * them.
 */
#include "support/Text.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/locale/utf.hpp>

#include <cerrno>
#include <locale>

#include "platform/Handle.h"

namespace corvane {
namespace {

namespace utf = boost::locale::utf;

constexpr utf::code_point kReplacementCharacter = 0xFFFD;

// Goes character by character and never fails: a bad sequence costs one unit and yields one
// replacement character. For the bytes C3 41, the decoder reads both before it gives up; going
// back to one past the start keeps the 41 as "A".
template <class To, class From>
std::basic_string<To> Convert(std::basic_string_view<From> text) {
  std::basic_string<To> converted;
  converted.reserve(text.size());
  for (auto next = text.begin(); next != text.end();) {
    const auto start = next;
    utf::code_point character = utf::utf_traits<From>::decode(next, text.end());
    if (character == utf::illegal || character == utf::incomplete) {
      character = kReplacementCharacter;
      next = start + 1;  // The decoder may have eaten a good character behind the bad one.
    }
    utf::utf_traits<To>::encode(character, std::back_inserter(converted));
  }
  return converted;
}

template <class Char>
size_t Fill(std::span<Char> buffer, const std::basic_string<Char>& text) {
  // One unit is kept for the terminator, so the buffer must not be empty. If the first unit left
  // out is a trail unit, the cut would split a character, and the loop backs up to its start.
  // "aé€" is 1 + 2 + 3 bytes: a buffer of 5 starts at length 4, backs up to 3 and holds "aé". When
  // all fits, text[length] is the string's own terminator and the loop does not run.
  size_t length = std::min(text.size(), buffer.size() - 1);
  while (length > 0 && utf::utf_traits<Char>::is_trail(text[length])) --length;
  buffer[text.copy(buffer.data(), length)] = 0;
  buffer.back() = 0;
  if (length == text.size()) return length + 1;
  platform::SetLastError(ERANGE);
  return 0;
}

}  // namespace

std::string WideToString(std::u16string_view text) { return Convert<char>(text); }

std::u16string MultiByteToWString(std::string_view text) { return Convert<char16_t>(text); }

// A view cannot be built from a null pointer, hence the check before the call.
std::string ToAnsiString(const char16_t* text) { return WideToString(text != nullptr ? text : u""); }

std::u16string ToWideString(const char* text) { return MultiByteToWString(text != nullptr ? text : ""); }

size_t WideToMultiByteBuf(std::u16string_view text, std::span<char> buffer) { return Fill(buffer, WideToString(text)); }

size_t MultiByteToWideBuf(std::string_view text, std::span<char16_t> buffer) {
  return Fill(buffer, MultiByteToWString(text));
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  // In text that is all white space the search finds nothing, and min turns npos into the full
  // size. The second search then gives npos, and npos + 1 is 0: an empty view.
  text.remove_prefix(std::min(text.find_first_not_of(kWhiteSpace), text.size()));
  return text.substr(0, text.find_last_not_of(kWhiteSpace) + 1);
}

std::string ToLower(std::string_view text) { return boost::to_lower_copy(std::string(text), std::locale::classic()); }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return boost::istarts_with(text, prefix, std::locale::classic());
}

// The rest behind the last separator is added even when empty, so the result has at least one
// part: "a,,b" gives "a", "" and "b", and empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t end = text.find(separator); end != std::string_view::npos; end = text.find(separator)) {
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  return parts;
}

std::vector<std::string_view> Tokenize(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> tokens;
  for (size_t start = text.find_first_not_of(separators); start != std::string_view::npos;) {
    // For the last token end is npos: substr stops at the end of the text, and the next search
    // from npos finds nothing, which ends the loop.
    const size_t end = text.find_first_of(separators, start);
    tokens.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(separators, end);
  }
  return tokens;
}

}  // namespace corvane
