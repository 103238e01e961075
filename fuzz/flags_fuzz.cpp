// privacy.json's strict reader: whatever it accepts is JSON that a general reader sees the same
// way (an object whose flags are the booleans read, absent ones false), and the written form
// reads back as written.
#include "fuzz.hpp"
#include "privacy/privacy.hpp"
#include "shell/json_read.hpp"

namespace {

// The general reader refuses numbers beyond a double's range, which the grammar allows and the
// flags reader rightly skips; long digit runs outside strings become short ones of the same
// shape (a leading zero kept) before the comparison. No flag is a number, so none changes.
std::string shorten_numbers(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const bool exponent = i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E' ||
                                    ((text[i - 1] == '+' || text[i - 1] == '-') && i > 1 &&
                                     (text[i - 2] == 'e' || text[i - 2] == 'E')));
    if (j > i && exponent) {
      out += '1';
      i = j;
    } else if (j - i > 3) {
      out += text[i] == '0' ? "01" : "1";
      i = j;
    } else if (j > i) {
      out.append(text.substr(i, j - i));
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  for (const bool always : {false, true})
    for (const bool next : {false, true}) {
      const kavrel::Flags f{always, next};
      FUZZ_CHECK(kavrel::parse_privacy_flags(kavrel::privacy_flags_text(f)) == f,
                 "the written form does not read back");
    }

  const auto flags = kavrel::parse_privacy_flags(text);
  if (!flags) return 0;
  // Deeper than the reader's own bound, so that only the grammar is compared.
  const auto doc = shell::read_json(shorten_numbers(text), 4096);
  FUZZ_CHECK(doc.has_value(), "the flags reader accepted text that is not JSON: %s",
             doc.error().c_str());
  FUZZ_CHECK(doc->is_object(), "the flags reader accepted JSON that is not an object");
  const auto flag = [&](const char* key) {
    const auto it = doc->find(key);
    if (it == doc->end()) return false;
    FUZZ_CHECK(it->is_boolean(), "a flag that is not a boolean was read");
    return it->get<bool>();
  };
  FUZZ_CHECK(flag("always") == flags->always && flag("next") == flags->next,
             "the flags reader and a JSON reader disagree");
  return 0;
}
