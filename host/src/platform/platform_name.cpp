/*
 * Answers the name of the operating system the program was compiled for, chosen by predefined
 * macros.
 */
#include "platform/platform_name.hpp"

namespace kavrel {

std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace kavrel
