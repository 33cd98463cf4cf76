// JSON text written byte for byte as Python's json.dumps writes it with ensure_ascii: the stored
// tokens and checkpoint columns depend on these exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends s as a JSON string: printable ASCII as is, the usual short escapes, everything else as
// \uXXXX (surrogate pairs above U+FFFF). A byte that is not part of valid UTF-8 is written as the lone
// surrogate U+DC80..U+DCFF, as Python names such bytes in file names.
void append_json_string(std::string& out, std::string_view s);

}  // namespace core
