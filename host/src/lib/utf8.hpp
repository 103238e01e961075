#pragma once
#include <shell/utf8.hpp>

namespace kavrel {
using shell::is_valid_utf8;
using shell::utf8_lossy;
}  // namespace kavrel
