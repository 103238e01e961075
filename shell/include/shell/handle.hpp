#pragma once
// Owning handles for C libraries: a handle template over a library's release function,
// `out_ptr` for a call that hands back a new handle through an out-parameter, and the user data
// of a C callback, which the callback (or the library's destroy notify) takes back. The shell
// and the host both hold their C handles with these, from the line that obtains them.
#include <memory>
#include <utility>

namespace shell {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

// A C handle with a release function; its result, if any, is dropped.
template <class T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

// Hands a C call's out-parameter to a handle: after `call(..., out_ptr(error))` the handle owns
// whatever the call stored, from the end of that statement (or of that `if` condition) on.
template <class Ptr>
class OutPtr {
 public:
  explicit OutPtr(Ptr& owner) : m_owner(owner) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { m_owner.reset(m_raw); }
  operator typename Ptr::pointer *() { return &m_raw; }

 private:
  Ptr& m_owner;
  typename Ptr::pointer m_raw = nullptr;
};

template <class Ptr>
OutPtr<Ptr> out_ptr(Ptr& owner) {
  return OutPtr<Ptr>(owner);
}

// The user data of a C callback. give_user_data lets go of `data` for the C side to carry;
// the callback that is its last use takes it back with take_user_data, or the library frees it
// through drop_user_data<T>, which fits a destroy notify of one pointer (GDestroyNotify) and,
// given the extra arguments' types, of more (GClosureNotify: drop_user_data<T, GClosure*>).
template <class T>
void* give_user_data(std::unique_ptr<T> data) {
  return data.release();
}

template <class T>
std::unique_ptr<T> take_user_data(void* data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

template <class T, class... Ignored>
void drop_user_data(void* data, Ignored...) {
  take_user_data<T>(data);
}

}  // namespace shell
