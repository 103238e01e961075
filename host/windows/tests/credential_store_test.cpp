// The Credential Manager store against the real Credential Manager (Wine's under test).
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/credential_store_windows.hpp"

namespace {

using kavrel::platform::CredentialEntry;
using kavrel::platform::CredentialStore;
namespace cm = kavrel::platform::credential_manager;

CredentialEntry entry_for(const std::string& name) {
  return {"kavrel", name, name + ".kavrel"};
}

struct CredFreer {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};
using CredPtr = std::unique_ptr<CREDENTIALW, CredFreer>;

CredPtr raw_read(const std::wstring& target) {
  CREDENTIALW* c = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) return nullptr;
  return CredPtr(c);
}

// Another program's entry under our target name, with whatever blob it chose.
void raw_write(const std::wstring& target, std::vector<std::uint8_t> blob) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(target.c_str());
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class CredentialManager : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : {"test.roundtrip", "test.value", "test.limit", "test.foreign"})
      CredDeleteW(kavrel::platform::utf8_to_utf16(entry_for(name).target)->c_str(),
                  CRED_TYPE_GENERIC, 0);
  }
  std::unique_ptr<CredentialStore> store = kavrel::platform::make_credential_store();
};

TEST_F(CredentialManager, WriteReadOverwriteDelete) {
  const auto e = entry_for("test.roundtrip");
  auto none = store->read(e);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store->write(e, "first"));
  EXPECT_EQ(store->read(e).value(), "first");
  ASSERT_TRUE(store->write(e, "second"));
  EXPECT_EQ(store->read(e).value(), "second");

  auto removed = store->remove(e);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(store->read(e).value());
  // Deleting what is not there is done, however often.
  EXPECT_TRUE(store->remove(e));
  EXPECT_TRUE(store->remove(entry_for("test.never-written")));
}

TEST_F(CredentialManager, StoresAGenericCredentialOfUtf16Units) {
  const auto e = entry_for("test.value");
  ASSERT_TRUE(store->write(e, "A\xC3\xA9"));  // "Aé"
  auto c = raw_read(L"test.value.kavrel");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, DWORD{CRED_TYPE_GENERIC});
  EXPECT_EQ(c->Persist, DWORD{CRED_PERSIST_ENTERPRISE});
  EXPECT_EQ(c->AttributeCount, 0u);
  ASSERT_TRUE(c->UserName);
  EXPECT_EQ(std::wstring(c->UserName), L"test.value");
  EXPECT_TRUE(!c->TargetAlias || !*c->TargetAlias);
  // Little-endian code units, no terminator, no byte-order mark.
  const std::vector<std::uint8_t> blob(c->CredentialBlob,
                                       c->CredentialBlob + c->CredentialBlobSize);
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x41, 0x00, 0xE9, 0x00}));
}

TEST_F(CredentialManager, ValuesComeBackExactly) {
  const auto e = entry_for("test.value");
  const std::string cases[] = {
      "",
      std::string("before\0after", 12),  // a NUL inside
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC",         // Latin-1 and CJK
      "\xF0\x9F\x9B\xB0 \xF0\x9F\x8C\x8D",  // outside the Basic Multilingual Plane
      repeat("x", 1280),                    // 2560 bytes, the most there is room for
      repeat("\xF0\x9F\x8C\x8D", 640),      // 640 surrogate pairs: 2560 bytes too
  };
  for (const auto& value : cases) {
    auto w = store->write(e, value);
    ASSERT_TRUE(w) << w.error();
    auto r = store->read(e);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, value) << "value of " << value.size() << " bytes";
  }
}

TEST_F(CredentialManager, OneUnitOverTheLimitIsRefusedAndTheEarlierValueStays) {
  const auto e = entry_for("test.limit");
  ASSERT_TRUE(store->write(e, "kept"));
  for (const auto& value : {repeat("x", 1281), repeat("\xF0\x9F\x8C\x8D", 640) + "x"}) {
    auto w = store->write(e, value);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), kavrel::platform::value_too_long_text);
    EXPECT_EQ(store->read(e).value(), "kept");
  }
}

TEST_F(CredentialManager, ValueThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  const auto e = entry_for("test.value");
  const std::string cases[] = {
      "\xC3",              // a sequence cut short at the end
      "a\x80z",            // a continuation byte alone
      "\xC0\x80",          // an overlong NUL
      "\xE0\x80\xAF",      // an overlong slash
      "\xED\xA0\x80",      // a surrogate written as UTF-8
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE6\x97z",         // a three-byte sequence broken in the middle
  };
  for (const auto& value : cases) {
    auto w = store->write(e, value);
    ASSERT_FALSE(w) << value.size() << " bytes written";
    EXPECT_EQ(w.error(), cm::value_not_utf8_text);
    EXPECT_FALSE(store->read(e).value());
  }
}

TEST_F(CredentialManager, ForeignBlobsThatAreNotUtf16FailToRead) {
  const auto e = entry_for("test.foreign");
  const std::vector<std::vector<std::uint8_t>> blobs = {
      {0x41, 0x00, 0x42},        // odd length
      {0x00, 0xD8, 0x41, 0x00},  // a high surrogate without its low half
      {0x00, 0xDC},              // a low surrogate alone
      {0x41, 0x00, 0x3D, 0xD8},  // a high surrogate at the end
  };
  for (const auto& blob : blobs) {
    raw_write(L"test.foreign.kavrel", blob);
    auto r = store->read(e);
    ASSERT_FALSE(r) << "blob of " << blob.size() << " bytes read as text";
    EXPECT_EQ(r.error(), cm::not_utf16_text);
  }
  // Another program's well-formed entry reads as ours, and deleting it works.
  raw_write(L"test.foreign.kavrel", {0x6F, 0x00, 0x6B, 0x00});
  EXPECT_EQ(store->read(e).value(), "ok");
  EXPECT_TRUE(store->remove(e));
  EXPECT_FALSE(raw_read(L"test.foreign.kavrel"));
}

}  // namespace
