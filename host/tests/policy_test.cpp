/*
 * Checks the content security policy text. Parsed into directives, it must list nine in a fixed
 * order with exact sources. The policy the shell serves must differ only by script hashes appended
 * to script-src.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/policy.hpp"
#include "shell/assets.hpp"

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Splits on "; " and " " only, so that any other spacing shows up as a broken directive.
std::vector<Directive> directives(std::string_view policy) {
  // Splitting on "; " and single spaces turns stray spacing into empty tokens: "a  b" gives name a
  // with sources "" and b. A trailing "; " adds a directive with an empty name, because both loops
  // run while the position is at most the length.
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    Directive parsed;
    for (std::size_t i = 0; i <= d.size();) {
      std::size_t j = d.find(' ', i);
      if (j == std::string_view::npos) j = d.size();
      std::string token(d.substr(i, j - i));
      if (parsed.first.empty())
        parsed.first = token;
      else
        parsed.second.push_back(token);
      i = j + 1;
    }
    out.push_back(std::move(parsed));
    start = end + 2;
  }
  return out;
}

TEST(ContentSecurityPolicy, NineDirectivesInOrder) {
  const std::vector<Directive> expected = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"media-src", {"'self'", "blob:", "https:"}},
      {"frame-src",
       {"https://www.youtube-nocookie.com", "https://www.youtube.com", "https://webcams.windy.com",
        "https://*.windy.com"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "https:", "ws:", "wss:", "blob:", "data:"}},
      {"worker-src", {"'self'", "blob:"}},
  };
  EXPECT_EQ(directives(kavrel::kContentSecurityPolicy), expected);
  // The length pins the exact text, spaces included, and there is no trailing semicolon.
  EXPECT_EQ(kavrel::kContentSecurityPolicy.size(), 392U);
  EXPECT_FALSE(kavrel::kContentSecurityPolicy.ends_with(";"));
}

TEST(ContentSecurityPolicy, ServedPolicyOnlyGainsScriptHashes) {
  const std::vector<std::string_view> hashes = {
      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};
  // The same hash is passed twice and want expects both copies, so duplicates are not merged;
  // want[1] is script-src.
  const std::string served = shell::extend_policy(kavrel::kContentSecurityPolicy, hashes, {});
  auto want = directives(kavrel::kContentSecurityPolicy);
  want[1].second.insert(want[1].second.end(), hashes.begin(), hashes.end());
  EXPECT_EQ(directives(served), want);
  // Without hashes the text goes out exactly as written.
  EXPECT_EQ(shell::extend_policy(kavrel::kContentSecurityPolicy, {}, {}),
            kavrel::kContentSecurityPolicy);
}

}  // namespace
