// The one writer of JSON strings in the stored formats: the checkpoint's outputs column
// (store/outputs_json.cpp) and the revision tokens (transfer/revision.cpp) are made with it, and a
// destination filled by an earlier run is read and reused only while these bytes stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends s as a JSON string in double quotes: printable ASCII (U+0020 to U+007E) as is, except that
// the quote and the backslash are escaped (\" and \\); the short escapes \n \r \t \b \f; every other
// code point as \uXXXX in lower-case hexadecimal (a surrogate pair above U+FFFF). A byte that is not
// part of valid UTF-8 is written as the lone surrogate U+DC80..U+DCFF, so that a file name of any
// bytes has one stored form.
void append_json_string(std::string& out, std::string_view s);

}  // namespace core
