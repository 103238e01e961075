#pragma once
// Pieces shared by the facilities: argument reading with the shell's "invalid args" texts, the
// text for catalogue commands a facility does not carry out, and a base class that answers
// those.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace shell::facility {

// "{facility}:{command} is not offered by this shell"
std::string not_offered(std::string_view facility, std::string_view command);

// Reads the arguments of one call. Texts follow the shell's argument rules:
//   invalid args `{key}` for command `{name}`: command {name} missing required key {key}
//   invalid args `{key}` for command `{name}`: invalid type: {found}, expected {wanted}
class Args {
 public:
  explicit Args(const Call& call);

  result<std::string> string(std::string_view key) const;
  result<std::optional<std::string>> optional_string(std::string_view key) const;
  result<bool> boolean(std::string_view key) const;
  result<std::optional<double>> optional_number(std::string_view key) const;
  result<std::uint64_t> id(std::string_view key) const;
  // The raw value, or null when missing.
  const json& value(std::string_view key) const;
  bool has(std::string_view key) const;

  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string wrong_type(std::string_view key, std::string_view wanted) const;

 private:
  const json* find(std::string_view key) const;
  std::string m_name;
  const json* m_args;
  bool m_bytes;
};

// A facility whose commands are answered one by one by a derived class; every command the
// derived class does not carry out fails with not_offered().
class Base : public Facility {
 public:
  explicit Base(std::string_view name) : m_name(name) {}
  std::string_view name() const override { return m_name; }
  void invoke(App& app, std::string_view command, Call call, const ScopeLists* scope) override;

 protected:
  // Returns false when the command is not carried out here.
  virtual bool handle(App& app, std::string_view command, Call& call, const ScopeLists* scope) = 0;

 private:
  std::string m_name;
};

// A facility of the catalogue that this shell does not carry out at all.
class Unoffered final : public Base {
 public:
  using Base::Base;

 protected:
  bool handle(App&, std::string_view, Call&, const ScopeLists*) override { return false; }
};

}  // namespace shell::facility
