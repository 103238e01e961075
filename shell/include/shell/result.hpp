#pragma once
// Errors are values at every boundary of the shell: a result carries either a value or a short
// text that reaches the page unchanged.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace shell {

// Key order matters on the wire (replies are compared byte for byte), so every JSON value the
// shell handles keeps the order in which its members were written.
using json = nlohmann::ordered_json;

template <class T>
using result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace shell
