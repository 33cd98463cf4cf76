// JSON text in the stored JSON format (ARCHITECTURE.md, "Stored formats"): the revision tokens and
// the checkpoint's columns depend on these exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends s as a JSON string: printable ASCII as is, the usual short escapes, everything else as
// \uXXXX (surrogate pairs above U+FFFF). A byte that is not part of valid UTF-8 is written as the lone
// surrogate U+DC80..U+DCFF, so that a file name of any bytes has one stored form.
void append_json_string(std::string& out, std::string_view s);

}  // namespace core
