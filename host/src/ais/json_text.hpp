#pragma once
// Whether a message is one JSON value, checked at the speed of the stream: the relay asks it of
// every message before it joins a batch, hundreds of thousands a second under a flood, and
// nothing here is built or kept, only read.
#include <string_view>

namespace kavrel {

// True when the bytes are one JSON text: a value with optional whitespace around it, in
// well-formed UTF-8. An escaped UTF-16 surrogate must be one half of a pair, as a JSON reader
// that decodes the text into Unicode needs it. Nesting has no limit (nothing recurses).
bool is_json_text(std::string_view bytes);

}  // namespace kavrel
