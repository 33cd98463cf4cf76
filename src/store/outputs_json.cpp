// The JSON form of the checkpoint's outputs column. Writing is byte-exact and our own; reading takes
// any valid JSON (nlohmann) and keeps only what a proof needs.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "store/internal.h"

namespace ledgermoss::detail {

// An empty list gives "[]", which parse_outputs_json refuses, so only a non-empty list survives
// the round trip.
std::string outputs_json(const std::vector<core::CheckpointOutput>& outputs) {
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"path\": ";
    core::append_json_string(out, outputs[i].path);
    out += ", \"size\": " + std::to_string(outputs[i].size) + ", \"sha256\": ";
    core::append_json_string(out, outputs[i].sha256);
    out += "}";
  }
  return out + "]";
}

// All or nothing: one unusable element rejects the whole text, so a caller never gets a partial
// list. Extra keys in an element are ignored.
std::optional<std::vector<core::CheckpointOutput>> parse_outputs_json(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is not an array, so this
  // test catches syntax errors too.
  if (!doc.is_array() || doc.empty()) return std::nullopt;
  std::vector<core::CheckpointOutput> outputs;
  for (const auto& element : doc) {
    if (!element.is_object()) return std::nullopt;
    const auto path = element.find("path");
    const auto size = element.find("size");
    const auto sha256 = element.find("sha256");
    if (path == element.end() || size == element.end() || sha256 == element.end()) return std::nullopt;
    // The integer test accepts signed and unsigned values but not 3.0, which parses as a float.
    if (!path->is_string() || !sha256->is_string() || !size->is_number_integer()) return std::nullopt;
    core::CheckpointOutput out;
    out.path = path->get<std::string>();
    if (size->is_number_unsigned()) {
      const auto u = size->get<uint64_t>();
      // Non-negative literals parse as unsigned; 9223372036854775808, one above INT64_MAX, is
      // refused here because the cast below could not represent it.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      out.size = static_cast<int64_t>(u);
    } else {
      out.size = size->get<int64_t>();
    }
    out.sha256 = sha256->get<std::string>();
    outputs.push_back(std::move(out));
  }
  return outputs;
}

}  // namespace ledgermoss::detail
