// The identity the executable carries for the system: the version resource, the manifest, and
// the platform name the page is told.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_name.hpp"

namespace {

// Reads the running executable's own version resource, or returns empty when any step fails.
// GetModuleFileNameW returns MAX_PATH when the path did not fit, so a possibly truncated path
// counts as a failure.
std::vector<std::uint8_t> own_version_info() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return {};
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<std::uint8_t> data(size);
  // A size of 0 means the file has no version resource.
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data())) return {};
  return data;
}

std::wstring string_value(std::vector<std::uint8_t>& info, const std::wstring& name) {
  void* p = nullptr;
  UINT len = 0;
  // The string table is looked up under language 0000 and code page 04b0, the single translation
  // the test checks below.
  const std::wstring key = L"\\StringFileInfo\\000004b0\\" + name;
  // A sentinel value rather than an empty string, so a missing name shows up in the failure
  // message.
  if (!VerQueryValueW(info.data(), key.c_str(), &p, &len) || len == 0) return L"<absent>";
  return std::wstring(static_cast<const wchar_t*>(p));  // the value ends in a NUL
}

TEST(VersionResource, CarriesTheProgramsIdentity) {
  auto info = own_version_info();
  ASSERT_FALSE(info.empty());
  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"ProductName", L"KAVREL"},
      {L"FileDescription", L"KAVREL"},
      {L"ProductVersion", L"0.2.7"},
      {L"FileVersion", L"0.2.7"},
      {L"CompanyName", L"Quenlor"},
      {L"LegalCopyright",
       L"Data: World Bank (CC BY 4.0), IMF, UCDP (CC BY 4.0), Wikidata (CC0), CIA World Factbook "
       L"(public domain), NASA GIBS, Natural Earth"},
  };
  for (const auto& [name, value] : strings) EXPECT_EQ(string_value(info, name), value) << name;

  void* p = nullptr;
  UINT len = 0;
  // The root block "\\" yields the fixed-size VS_FIXEDFILEINFO.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &p, &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
  // MS holds major in its high 16 bits and minor in its low 16 bits; LS holds patch and build. So
  // 0x00000002 is 0.2 and 0x00070000 is 7.0.
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(0x00000002));  // 0.2
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(0x00070000));  // 7.0
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
  EXPECT_EQ(fixed->dwFileOS, DWORD(VOS_NT_WINDOWS32));

  // One table: language neutral, the Unicode code page.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &p, &len));
  // Four bytes are one language and code-page pair, so there is exactly one translation.
  ASSERT_EQ(len, 4u);
  const auto* lang = static_cast<const WORD*>(p);
  EXPECT_EQ(lang[0], 0x0000);
  EXPECT_EQ(lang[1], 0x04b0);
}

TEST(Manifest, AsksForVersionSixOfTheCommonControls) {
  // Resource id 1 is the manifest the loader uses for an executable.
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_TRUE(res);
  HGLOBAL loaded = LoadResource(nullptr, res);
  ASSERT_TRUE(loaded);
  // The resource carries no NUL terminator, so its length comes from SizeofResource.
  const std::string text(static_cast<const char*>(LockResource(loaded)),
                         SizeofResource(nullptr, res));
  // The match is on an exact substring, so attribute order and spacing in the manifest matter.
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
}

TEST(AppInfo, NamesTheTargetsPlatform) {
  EXPECT_EQ(kavrel::platform_name(), "windows");
}

}  // namespace
