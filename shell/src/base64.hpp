#pragma once
// Standard base64 with padding, strict on decoding: anything but a whole, well-formed text
// (stray characters, missing padding, trailing bytes) decodes to nothing.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

std::string to_base64(std::string_view bytes);
std::optional<std::string> from_base64(std::string_view text);

}  // namespace shell
