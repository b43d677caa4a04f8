#pragma once

// Wide text is UTF-16 and the system code page is UTF-8, whatever the host's locale. Invalid input becomes U+FFFD.

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string WideToString(std::u16string_view text);
std::u16string MultiByteToWString(std::string_view text);

// The same for C strings, where null counts as empty.
std::string ToAnsiString(const char16_t* text);
std::u16string ToWideString(const char* text);
inline std::string ToUtf8String(const char16_t* text) { return ToAnsiString(text); }

// Both fill a buffer that is not empty with as many whole characters as fit, and a terminator. They return the units
// written, the terminator among them, or 0 with the last error ERANGE when the text was cut.
size_t WideToMultiByteBuf(std::u16string_view text, std::span<char> buffer);
size_t MultiByteToWideBuf(std::string_view text, std::span<char16_t> buffer);

// The text in a field of a host's structure. It ends at the field's last place even without a terminator.
template <size_t N>
std::u16string_view FieldText(const char16_t (&field)[N]) {
  return {field, std::find(field, field + N - 1, u'\0')};
}

// Cuts the text to fit and zeroes the rest of the field.
template <size_t N>
void SetField(char16_t (&field)[N], std::u16string_view text) {
  std::fill(field + text.copy(field, N - 1), field + N, u'\0');
}

// These treat letters and white space as ASCII does.
std::string_view Trim(std::string_view text);
std::string ToLower(std::string_view text);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Adjacent separators have an empty part between them.
std::vector<std::string_view> Split(std::string_view text, char separator);
// The parts between runs of the separators, none of them empty.
std::vector<std::string_view> Tokenize(std::string_view text, std::string_view separators = " \t\r\n\v\f");

// The whole text as a decimal number in the range of T.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvane
