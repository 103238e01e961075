#include "shell/json_read.hpp"

#include <utility>
#include <vector>

namespace shell {

namespace {

tl::unexpected<std::string> too_deep(std::size_t max_depth) {
  return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
}

// One pass over the bytes before the parser sees them: a NUL anywhere is not JSON (inside a
// string it would have to be escaped), and nesting is counted outside strings only.
result<void> check_shape(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') return fail("not JSON");
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return too_deep(max_depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

result<json> read_json(std::string_view text, std::size_t max_depth) {
  if (auto shape = check_shape(text, max_depth); !shape) return fail(shape.error());
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

result<void> check_json_depth(const json& value, std::size_t max_depth) {
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > max_depth) return too_deep(max_depth);
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

}  // namespace shell
