#pragma once
#include <string_view>

namespace kavrel {

// The operating system's name as `app_info` reports it: the target the program was built for.
std::string_view platform_name();

}  // namespace kavrel
