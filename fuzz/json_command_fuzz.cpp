// Feeds the JSON reader what the page sends as a command: {"cmd": name, "args": {...}} as text
// (cut at the first NUL, as the web view hands over a C string). As the web view does, the
// arguments are written back compactly and read again by the command dispatch; that second
// reading must succeed and give the same record, and every value read must write back to text
// that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "lumaro/base/json.h"

namespace {

using namespace lumaro;
using fuzz::require;

void check_round_trip(const base::JsonValue& v) {
  const std::string compact = v.compact();
  auto again = base::parse_json(compact);
  if (!again) {
    // Only text that is not UTF-8 (kept from escapes such as \ud800 alone is refused) may fail.
    require(!base::json_utf8_text(v).has_value());
    return;
  }
  require(again->compact() == compact);
  require(base::json_text(*again, {.pretty = true}) == base::json_text(v, {.pretty = true}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string_view message(text, strnlen(text, size));
  auto parsed = base::parse_json(message);
  auto strict = base::parse_json(message, {.duplicate_keys = base::JsonDuplicateKeys::refuse});
  require(!strict || parsed);  // refusing duplicates only refuses more
  if (!parsed) {
    require(parsed.error().position <= message.size());
    return 0;
  }
  check_round_trip(*parsed);
  if (!parsed->is_object()) return 0;
  const auto* cmd = parsed->find("cmd");
  const auto* args = parsed->find("args");
  if (cmd == nullptr || !cmd->is_string() || args == nullptr || !args->is_object()) return 0;
  const std::string args_json = args->compact();
  auto dispatched = base::parse_json(args_json);
  if (!dispatched) {
    require(!base::json_utf8_text(*args).has_value());
    return 0;
  }
  require(dispatched->is_object() && dispatched->compact() == args_json);
  return 0;
}
