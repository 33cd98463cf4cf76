// Text helpers that do not depend on the locale. All text is UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// 12345 -> "12,345"; negative numbers keep their sign.
std::string group_thousands(int64_t n);
// Fixed decimals, e.g. fixed(3.14159, 2) == "3.14" (printf rounding).
std::string fixed(double value, int decimals);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Decodes the code point at s[i]; returns its length in bytes, or 0 when the bytes there are not valid
// UTF-8 (overlongs, surrogates and values above U+10FFFF count as invalid).
size_t decode_utf8_at(std::string_view s, size_t i, char32_t& cp);
// Decodes valid UTF-8 into code points; invalid bytes become U+FFFD each.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
// Number of code points (invalid bytes count one each).
size_t codepoint_count(std::string_view s);
// The first `max_codepoints` code points of s.
std::string truncate_codepoints(std::string_view s, size_t max_codepoints);

// Text from outside (a phone's name or version) made fit to show or log as part of one line: bytes
// that are not UTF-8 become U+FFFD; the C0 controls and DEL become their control pictures (U+2400 to
// U+2421, so a line feed shows as U+240A); the C1 controls, the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) become U+FFFD; every other code point stays. A text of more than `max_codepoints`
// code points (at least 1) keeps its first max_codepoints - 1, shown so, followed by "…".
std::string display_text(std::string_view text, size_t max_codepoints);

// A whole line where it is shown (an Activity line, a log record, a Needs attention row): display_text's
// character rule with no cut. An ordinary sentence keeps every byte, and so does text already shown so
// (each stand-in shows as itself), so a name cleaned in its sentence is not cleaned again into another.
std::string display_line(std::string_view text);

// A phone's file name or path in a shown or logged sentence: display_text cut to kShownFilePathLimit.
// The phone's own limits (255 bytes a name, 1,024 a path) keep every real one whole.
inline constexpr size_t kShownFilePathLimit = 1024;
std::string display_path(std::string_view path);

// A file name or path split into root and extension: the extension starts at the last dot of the
// last component, unless everything before that dot in the component is dots (".bashrc" has none).
std::pair<std::string, std::string> splitext(std::string_view path);

// ASCII-only lower case (device names are compared exactly; extensions are ASCII).
std::string ascii_lower(std::string_view s);
std::string strip(std::string_view s);
// The whole number a person's text spells: blanks around an optional "+" or "-" and ASCII digits.
// None for anything else, and for a number a long long cannot hold.
std::optional<long long> parse_whole_number(std::string_view text);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// Lower-case hexadecimal of bytes.
std::string to_hex(std::string_view bytes);

// The file name of a path: the text after its last "/" or "\\" (the whole text when it has neither).
std::string_view file_name_of(std::string_view path);

}  // namespace core
