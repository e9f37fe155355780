// Small ASCII text helpers shared across modules: HTTP names and values are ASCII, so
// none of these consult the locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hw {

inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// ASCII case-insensitive equality.
bool IEquals(std::string_view a, std::string_view b);
// Without leading and trailing blanks (space, tab).
std::string_view Trim(std::string_view s);
// Every ASCII letter lowered.
std::string Lower(std::string_view s);
// Only the first letter lowered: a system message read as the tail of a sentence.
std::string LowerFirst(std::string s);

// The backslash escapes every quoting in the program shares (\" \\ \n \r \t); null for
// any other byte.
const char* ShortEscape(unsigned char c);
// prefix, then v as digits lower-case hex digits: ("\\x", 0x1b, 2) gives \x1b.
void AppendHex(std::string& out, const char* prefix, std::uint32_t v, int digits);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view in);
// Value of a standard Base64 digit; -1 for a byte outside the alphabet.
int Base64Digit(unsigned char c);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when it isn't one
// (overlong forms, surrogates, truncated, beyond U+10FFFF). *cp gets the code point.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// A field name as written on the wire: first letter and letters after '-' upper case,
// the rest lower ("content-TYPE" -> "Content-Type").
void AppendCanonical(std::string& out, std::string_view name);
std::string CanonicalFieldName(std::string_view name);

}  // namespace hw
