/*
 * Reads an update manifest into a Release and decides whether it applies. parse_manifest checks
 * the JSON shape, the semantic version and the RFC 3339 date. It returns an empty result for a
 * release no newer than the running one. Otherwise it picks the first listed platform key present
 * in `platforms`, whose entry must give an https URL and a parseable minisign signature.
 */
#include "facilities/updater_manifest.hpp"

#include "facilities/url.hpp"
#include "shell/json_read.hpp"

namespace shell::update {

namespace {

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction of at least one digit, then Z or a ±HH:MM
// offset that ends the string; T and Z may be lower case, and seconds run to 60 to admit a leap
// second.
bool is_rfc3339(std::string_view s) {
  // Reads n digits from `at` as a number in [lo, hi]; running past the end or meeting a non-digit
  // yields nothing.
  const auto digits = [&](std::size_t at, std::size_t n, int lo, int hi) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  const auto at = [&](std::size_t i, std::string_view chars) {
    return i < s.size() && chars.find(s[i]) != std::string_view::npos;
  };
  const auto year = digits(0, 4, 0, 9999), month = digits(5, 2, 1, 12);
  if (!year || !month || !at(4, "-") || !at(7, "-")) return false;
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years but 1900 is not, so "1900-02-29" fails because
  // last is 28.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int last = *month == 2 && !leap ? 28 : days[*month - 1];
  if (!digits(8, 2, 1, last) || !at(10, "Tt") || !digits(11, 2, 0, 23) || !at(13, ":") ||
      !digits(14, 2, 0, 59) || !at(16, ":") || !digits(17, 2, 0, 60))
    return false;
  std::size_t i = 19;
  if (at(i, ".")) {
    const std::size_t start = ++i;
    while (at(i, "0123456789")) ++i;
    if (i == start) return false;
  }
  if (at(i, "Zz")) return i + 1 == s.size();
  // Sign at i, hours at i+1, colon at i+3, minutes at i+4; with no fraction i is 19, so
  // "…:00+05:30" must be 25 characters long.
  if (!at(i, "+-") || !digits(i + 1, 2, 0, 23) || !at(i + 3, ":") || !digits(i + 4, 2, 0, 59))
    return false;
  return i + 6 == s.size();
}

// Builds the error text's list with quote and backslash escaped: keys a and b become ["a", "b"].
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

result<std::string> text_field(const json& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(std::string(where) + " lacks the text field `" + std::string(key) + "`");
  return it->get<std::string>();
}

}  // namespace

bool is_https_url(std::string_view url) {
  const auto parsed = parse_request_url(url);
  return parsed && parsed->parts.protocol == "https" && !parsed->parts.hostname.empty();
}

result<std::optional<Release>> parse_manifest(std::string_view body, const semver::Version& current,
                                              const std::vector<std::string>& keys) {
  const auto read = read_json(body);
  if (!read) return fail("the update manifest is not JSON");
  const json& doc = *read;
  if (!doc.is_object()) return fail("the update manifest is not a JSON object");
  constexpr std::string_view where = "the update manifest";
  Release r;
  // Read in this order, so the first field that is missing or not a string is the one reported.
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"version", &r.version},
                           {"notes", &r.notes},
                           {"pub_date", &r.date}}) {
    auto v = text_field(doc, key, where);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  // Checked before the version, so a manifest without `platforms` fails even when it offers
  // nothing newer.
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return fail("the update manifest lacks the object field `platforms`");
  const auto version = semver::parse(r.version);
  if (!version)
    return fail("the update manifest's version `" + r.version + "` is not a semantic version");
  if (!is_rfc3339(r.date))
    return fail("the update manifest's `pub_date` `" + r.date +
                "` is not an RFC 3339 date and time");
  // No downgrades, and nothing to do for the running release itself.
  if (semver::compare(*version, current) <= 0) return std::optional<Release>{};

  // The first key present wins, in the caller's order. Its entry is checked only afterwards, so a
  // malformed entry under an earlier key fails the parse rather than falling through to a later
  // key.
  const json* entry = nullptr;
  std::string found;
  for (const auto& key : keys) {
    if (auto it = platforms->find(key); it != platforms->end()) {
      entry = &*it;
      found = key;
      break;
    }
  }
  if (!entry) {
    if (keys.size() == 1)
      return fail("the platform `" + keys.front() +
                  "` was not found in the response `platforms` object");
    return fail("None of the fallback platforms `" + quoted_list(keys) +
                "` were found in the response `platforms` object");
  }
  const std::string entry_where = "the update manifest's platform `" + found + "`";
  if (!entry->is_object()) return fail(entry_where + " is not an object");
  auto url = text_field(*entry, "url", entry_where);
  if (!url) return fail(url.error());
  auto sig_text = text_field(*entry, "signature", entry_where);
  if (!sig_text) return fail(sig_text.error());
  if (!is_https_url(*url)) return fail("the update's download URL is not an HTTPS URL: " + *url);
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return fail(sig.error());
  r.platform = found;
  r.url = std::move(*url);
  r.signature = std::move(*sig);
  return std::optional<Release>(std::move(r));
}

}  // namespace shell::update
