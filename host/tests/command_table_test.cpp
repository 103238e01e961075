// The host's table as a whole: exactly its 21 commands, each running where the page expects.
#include <gtest/gtest.h>

#include <set>

#include "app/command_table.hpp"

// The 13 sync and 8 async names are disjoint and sum to the 21 that the size check requires, so
// together with that check they prove the table holds no command outside these two lists.
TEST(CommandTable, HoldsTheTwentyOneCommandsSyncOrAsync) {
  const std::set<std::string> sync = {"app_info",       "secret_set",      "secret_get",
                                      "secret_delete",  "secret_status",   "privacy_status",
                                      "privacy_set_always", "privacy_restart", "vault_get",
                                      "vault_set",      "tray_keep",       "library_shelf",
                                      "library_search"};
  const std::set<std::string> async = {"ais_start",        "ais_stop",        "collab_host_start",
                                       "collab_host_stop", "collab_host_info", "collab_discover",
                                       "open_text",        "save_bytes"};
  const auto& table = kavrel::command_table();
  EXPECT_EQ(table.size(), 21u);
  for (const auto& name : sync) {
    const auto* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    // ASSERT_NE ends the test at a missing name, so no null entry is dereferenced when its body
    // kind is checked.
    EXPECT_TRUE(std::holds_alternative<kavrel::SyncBody>(c->body)) << name;
  }
  for (const auto& name : async) {
    const auto* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE(std::holds_alternative<kavrel::AsyncBody>(c->body)) << name;
  }
}
