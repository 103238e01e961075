// The host's own files under hostile conditions: what may lie at their paths (links, FIFOs,
// devices, huge files) and who may read what the host writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "privacy/files.hpp"
#include "privacy_fixture.hpp"

namespace {

using namespace privacy_test;
using namespace std::chrono_literals;
using kavrel::Flags;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What can lie where a file is read: each must read as nothing, at once.
TEST(PrivateFiles, ReadOnlyBoundedRegularFiles) {
  TempDir root;
  const fs::path at = root.path() / "f";
  const std::function<void()> setups[] = {
      [&] { fs::create_symlink("/dev/zero", at); },
      [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
      [&] { fs::create_directory(at); },
      [&] { write_file(at, std::string(65, 'x')); },
  };
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(at);
    setups[i]();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kavrel::files::read_whole(at, 64), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  fs::remove_all(at);
  write_file(at, std::string(64, 'x'));
  EXPECT_EQ(kavrel::files::read_whole(at, 64), std::string(64, 'x')) << "the bound itself fits";
  fs::remove(at);
  fs::create_symlink("f2", at);
  write_file(root.path() / "f2", "linked");
  EXPECT_EQ(kavrel::files::read_whole(at, 64), "linked") << "a link to a regular file is read";
}

TEST(PrivateFiles, AFifoOrDeviceAsTheFlagsFileDoesNotHoldUpSetUp) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
    TempDir root;
    const fs::path file = root.path() / app_identifier / "privacy.json";
    fs::create_directories(file.parent_path());
    if (fifo)
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", file);
    auto h = start_app(Options(root.path()));
    ASSERT_TRUE(h);
    EXPECT_EQ(reply_of(*h, "privacy_status", json::object(), 2s),
              R"({"private":false,"always":false})");
    EXPECT_EQ(reply_of(*h, "vault_get", {{"key", "seed"}}, 2s), "null");
  }
}

TEST(PrivateFiles, WritesNeverFollowLinks) {
  TempDir root;
  const fs::path folder = root.path() / app_identifier;
  fs::create_directories(folder);
  const fs::path victim = root.path() / "victim";
  write_file(victim, "untouched");
  const std::string loop = "err:" + kavrel::files::os_error_text(ELOOP);

  // The flags file, written in place.
  fs::create_symlink(victim, folder / "privacy.json");
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", true}}), loop);

  // The vault's temporary file, and the vault file itself, which the rename replaces.
  fs::create_symlink(victim, folder / "private-vault.json.tmp");
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", 1}}), loop);
  fs::remove(folder / "private-vault.json.tmp");
  fs::create_symlink(victim, folder / "private-vault.json");
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", 2}}), "null");
  EXPECT_FALSE(fs::is_symlink(folder / "private-vault.json"));
  EXPECT_EQ(read_file(folder / "private-vault.json"), R"({"seed":2})");

  EXPECT_EQ(read_file(victim), "untouched");
}

TEST(PrivateFiles, OnlyTheUserMayReadThem) {
  const mode_t old_mask = ::umask(022);
  TempDir root;
  const fs::path folder = root.path() / app_identifier;
  // A flags file left world-readable by an earlier build is narrowed on the next write.
  write_file(folder / "privacy.json", "{}");
  fs::permissions(folder / "privacy.json", fs::perms(0644));
  auto h = start_app(Options(root.path()));
  ASSERT_TRUE(h);
  EXPECT_EQ(reply_of(*h, "privacy_set_always", {{"on", false}}), "null");
  EXPECT_EQ(reply_of(*h, "vault_set", {{"key", "seed"}, {"value", "snapshot"}}), "null");
  EXPECT_EQ(mode_of(folder / "privacy.json"), 0600u);
  EXPECT_EQ(mode_of(folder / "private-vault.json"), 0600u);
  ::umask(old_mask);
}

}  // namespace
