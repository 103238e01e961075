// The credential store on Linux: the Secret Service (gnome-keyring, KeePassXC, ...) reached over
// the session bus through libsecret.
//
// Two properties of libsecret shape this file:
// - Its lookups cannot tell "no such item" from "the collection is locked" or "there is no
//   default collection": all three give no value and no error. Every operation therefore asks
//   first whether the default collection exists and is unlocked, so that a locked store is
//   reported as a failure and never as a missing secret (nor a delete as done).
// - Its calls can block for 25 to 50 s (or forever, when the bus itself hangs), and they run on
//   the main thread. Each operation runs under one cancellable that a watchdog thread cancels
//   at the time limit; the *_sync calls iterate a private main context, so a timeout source on
//   the default context could not fire meanwhile.
#include "platform/credential_store_linux.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include <shell/handle.hpp>
#include <shell/utf8.hpp>

#include "platform/credential_store.hpp"

namespace kavrel::platform {
namespace {

template <class T>
using GObjectPtr = shell::Handle<T, g_object_unref>;
using ErrorPtr = shell::Handle<GError, g_error_free>;
using ValuePtr = shell::Handle<SecretValue, secret_value_unref>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = secret_service::schema_name.data();
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Cancels the operation's cancellable when the time limit passes before the operation ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : m_cancellable(g_cancellable_new()) {
    m_watch = std::thread([this, limit] {
      std::unique_lock lock(m_mutex);
      if (m_cv.wait_for(lock, limit, [this] { return m_done; })) return;
      m_fired = true;
      lock.unlock();
      g_cancellable_cancel(m_cancellable.get());
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_one();
    m_watch.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return m_cancellable.get(); }
  bool fired() {
    std::lock_guard lock(m_mutex);
    return m_fired;
  }

 private:
  GObjectPtr<GCancellable> m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  bool m_fired = false;
  std::thread m_watch;
};

// A failed step: an error from GLib, or a text of our own.
struct StepError {
  ErrorPtr gerror;
  std::string text;
};
template <class T>
using Step = tl::expected<T, StepError>;

tl::unexpected<StepError> from_gerror(ErrorPtr e) {
  if (!e)
    return tl::unexpected(StepError{
        nullptr, std::string(secret_service::failure_prefix) + "the call failed without a reason"});
  return tl::unexpected(StepError{std::move(e), {}});
}
tl::unexpected<StepError> own(std::string_view text) {
  return tl::unexpected(StepError{nullptr, std::string(text)});
}

std::string message_of(const GError& e) {
  const char* m = e.message ? e.message : "";
  if (g_utf8_validate(m, -1, nullptr)) return m;
  gchar* valid = g_utf8_make_valid(m, -1);
  std::string s(valid);
  g_free(valid);
  return s;
}

bool is_unreachable(const GError& e) {
  if (e.domain == G_IO_ERROR) return e.code != G_IO_ERROR_DBUS_ERROR;
  if (e.domain != G_DBUS_ERROR) return false;
  switch (e.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// libsecret keeps one service connection per process and does not notice when the daemon
// restarts: every later call fails the same way until the connection is dropped.
bool is_stale_connection(const GError& e) {
  return g_error_matches(&e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(&e, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR) ||
         g_error_matches(&e, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

Step<void> check_default_collection(GCancellable* c) {
  ErrorPtr error;
  GObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, c, shell::out_ptr(error)));
  if (!service) return from_gerror(std::move(error));
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, shell::out_ptr(error)));
  if (error) return from_gerror(std::move(error));
  if (!collection) return own(secret_service::no_default_collection_text);
  if (secret_collection_get_locked(collection.get())) return own(secret_service::locked_text);
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

  result<void> write(const CredentialEntry& entry, std::string_view value) override {
    if (auto size = check_value_size(value); !size) return size;
    return perform<void>([&](GCancellable* c) -> Step<void> {
      // The binary form keeps the value's length: a value holding NUL is stored whole.
      ValuePtr secret(secret_value_new(value.empty() ? "" : value.data(),
                                       static_cast<gssize>(value.size()), "text/plain"));
      ErrorPtr error;
      const gboolean stored = secret_password_store_binary_sync(
          schema(), SECRET_COLLECTION_DEFAULT, entry.target.c_str(), secret.get(), c,
          shell::out_ptr(error), "service", entry.service.c_str(), "account", entry.user.c_str(),
          nullptr);
      if (!stored || error) return from_gerror(std::move(error));
      return {};
    });
  }

  result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    return perform<std::optional<std::string>>(
        [&](GCancellable* c) -> Step<std::optional<std::string>> {
          ErrorPtr error;
          ValuePtr secret(secret_password_lookup_binary_sync(
              schema(), c, shell::out_ptr(error), "service", entry.service.c_str(), "account",
              entry.user.c_str(), nullptr));
          if (error) return from_gerror(std::move(error));
          if (!secret) return std::optional<std::string>();
          gsize length = 0;
          const gchar* bytes = secret_value_get(secret.get(), &length);
          std::string_view view(bytes ? bytes : "", bytes ? length : 0);
          // Another program may have stored bytes that are no text.
          if (!shell::is_valid_utf8(view)) return own(not_utf8_text);
          return std::optional<std::string>(std::string(view));
        });
  }

  result<void> remove(const CredentialEntry& entry) override {
    return perform<void>([&](GCancellable* c) -> Step<void> {
      ErrorPtr error;
      // FALSE without an error means there was nothing to remove: done all the same.
      secret_password_clear_sync(schema(), c, shell::out_ptr(error), "service",
                                 entry.service.c_str(), "account", entry.user.c_str(), nullptr);
      if (error) return from_gerror(std::move(error));
      return {};
    });
  }

 private:
  template <class T, class Op>
  result<T> perform(Op op) {
    Deadline deadline(m_timeout);
    for (int attempt = 0;; ++attempt) {
      Step<T> r = [&]() -> Step<T> {
        if (auto ready = check_default_collection(deadline.cancellable()); !ready)
          return tl::unexpected(std::move(ready.error()));
        return op(deadline.cancellable());
      }();
      if (r) {
        if constexpr (std::is_void_v<T>)
          return {};
        else
          return std::move(*r);
      }
      const StepError& e = r.error();
      if (attempt == 0 && e.gerror && is_stale_connection(*e.gerror) && !deadline.fired()) {
        secret_service_disconnect();
        continue;
      }
      return shell::fail(describe(e, deadline.fired()));
    }
  }

  std::string describe(const StepError& e, bool timed_out) const {
    if (timed_out)
      return std::string(secret_service::timeout_prefix) + std::to_string(m_timeout.count()) +
             " ms";
    if (!e.gerror) return e.text;
    const GError& g = *e.gerror;
    if (g_error_matches(&g, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
      return std::string(secret_service::locked_text);
    if (is_unreachable(g)) return std::string(secret_service::unreachable_prefix) + message_of(g);
    return std::string(secret_service::failure_prefix) + message_of(g);
  }

  std::chrono::milliseconds m_timeout;
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store(std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(timeout);
}

}  // namespace kavrel::platform
