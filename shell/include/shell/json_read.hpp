#pragma once
// One reader for every JSON text that comes from outside the program (pages, files, peers).
// The JSON library's own parser stops at a NUL byte as if the text ended there, and builds values
// of any depth that later recursive copies and writes cannot survive; this reader refuses both.
#include <cstddef>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

// Deep enough for every document the program exchanges, shallow enough for any stack.
inline constexpr std::size_t kJsonMaxDepth = 128;

// The whole text as one JSON value, or "not JSON" / "JSON nested deeper than N levels".
result<json> read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The same depth bound for a value built without text (a test's call, a backend that hands
// over values): "JSON nested deeper than N levels" when it is deeper. Walks without recursion.
result<void> check_json_depth(const json& value, std::size_t max_depth = kJsonMaxDepth);

}  // namespace shell
