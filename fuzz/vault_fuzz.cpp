// The private vault's reader and writer: the vault read from any text is what a bounded JSON
// reader sees in it (or empty), and writing it back gives text that reads as the same vault.
#include "fuzz.hpp"
#include "privacy/vault.hpp"
#include "shell/json_read.hpp"

FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  const kavrel::PrivateVault vault = kavrel::parse_private_vault(text);
  if (!vault.empty()) {
    const auto doc = shell::read_json(text);
    FUZZ_CHECK(doc.has_value() && doc->is_object(),
               "a vault was read from text that is not one bounded JSON object");
    FUZZ_CHECK(doc->size() == vault.size(), "members were lost or made up");
  }
  const std::string stored = kavrel::store_private_vault(vault);
  const kavrel::PrivateVault again = kavrel::parse_private_vault(stored);
  FUZZ_CHECK(again == vault, "the stored vault reads back differently: %s", stored.c_str());
  return 0;
}
