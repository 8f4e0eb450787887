// qvutils::Function: copyable holder of one shared, type-erased callback
// target. Bound member calls with copied arguments are how work is posted onto
// an event loop; a target built without bound arguments is called later with
// them, as fn(a1, ...).
//
//   Function(this, &Channel::on_packet, packet)   // run later as fn()
//   Function(this, &Channel::on_packet)           // run later as fn(packet)
//   Function(&free_function, 42)                  // function pointer, bound
//   Function([&] { ... })                         // any callable with no argument
//
// Copies share the target and its stored arguments. A small target (one the
// call cannot change: bound arguments reach it as copies) is held inside the
// holder instead, and a copy copies it: no allocation and no shared count per
// post, and no caller can tell, since every copy runs with the same values.
// The object pointer of a member target is plain: whoever posts the call keeps
// the object alive until it has run (or the timer carrying it is cancelled).
#ifndef QVUTILS_CALLBACK_H_
#define QVUTILS_CALLBACK_H_

#include <cassert>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qvutils/check.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvutils {

class CallbackBase {
 public:
  virtual ~CallbackBase() = default;
  // Runs the target with its stored arguments.
  virtual void run() {}
};

// The entry a holder called with arguments reaches: run(a...) of a target
// built for exactly those (decayed) argument types.
template <class... A>
class CallbackWithArgs : public CallbackBase {
 public:
  using CallbackBase::run;
  virtual void run(A... a) = 0;
};
template <>
class CallbackWithArgs<> : public CallbackBase {};

namespace callback_detail {

template <class... P>
constexpr bool all_default_constructible = (std::is_default_constructible_v<P> && ...);

// Room for a member target with an object, a member pointer, two small
// arguments and a shared pointer (a channel id, a type and a packet).
inline constexpr size_t kInlineSize = 56;

template <class C>
constexpr bool fits_inline =
    sizeof(C) <= kInlineSize && alignof(C) <= alignof(void*) &&
    std::conjunction_v<std::is_nothrow_move_constructible<C>, std::is_copy_constructible<C>>;

// Supplies run(a...) by forwarding to Derived::invoke; nothing for no arguments.
template <class Derived, class... A>
class ArgsEntry : public CallbackWithArgs<A...> {
 public:
  using CallbackBase::run;
  void run(A... a) override { static_cast<Derived*>(this)->invoke(std::move(a)...); }
};
template <class Derived>
class ArgsEntry<Derived> : public CallbackBase {};

}  // namespace callback_detail

// A plain function pointer (F, taking P...) with stored arguments of the
// decayed types A (Callback0 to Callback3).
template <class F, class... A>
class FunctionCallback final : public callback_detail::ArgsEntry<FunctionCallback<F, A...>, A...> {
 public:
  template <class... B>
  explicit FunctionCallback(F f, B&&... bound) : function_(f), args_(std::forward<B>(bound)...) {}

  void run() override { run_stored(std::index_sequence_for<A...>()); }
  void invoke(A... a) { function_(std::move(a)...); }

 private:
  template <size_t... I>
  void run_stored(std::index_sequence<I...>) {
    function_(std::get<I>(args_)...);
  }

  F function_;
  std::tuple<A...> args_;
};

// A member function pointer M on a plain object pointer, with stored arguments
// of the decayed parameter types A (Method0Callback to Method3Callback).
template <class T, class M, class... A>
class MethodCallback final : public callback_detail::ArgsEntry<MethodCallback<T, M, A...>, A...> {
 public:
  template <class... B>
  MethodCallback(T* object, M method, B&&... bound)
      : object_(object), method_(method), args_(std::forward<B>(bound)...) {}

  void run() override { run_stored(std::index_sequence_for<A...>()); }
  void invoke(A... a) { (object_->*method_)(std::move(a)...); }

 private:
  template <size_t... I>
  void run_stored(std::index_sequence<I...>) {
    (object_->*method_)(std::get<I>(args_)...);
  }

  T* object_;
  M method_;
  std::tuple<A...> args_;
};

// A member function meant to be called with its arguments; nothing is stored,
// and run() without arguments passes value-initialized ones.
template <class T, class M, class... A>
class UnboundMethodCallback final
    : public callback_detail::ArgsEntry<UnboundMethodCallback<T, M, A...>, A...> {
 public:
  UnboundMethodCallback(T* object, M method) : object_(object), method_(method) {}

  void run() override {
    if constexpr (callback_detail::all_default_constructible<A...>) invoke(A{}...);
  }
  void invoke(A... a) { (object_->*method_)(std::move(a)...); }

 private:
  T* object_;
  M method_;
};

// Any callable object taking no argument (a lambda, a std::function ...).
template <class F>
class CallableCallback final : public CallbackBase {
 public:
  explicit CallableCallback(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

using Callback0 = FunctionCallback<void (*)()>;
template <class A1>
using Callback1 = FunctionCallback<void (*)(A1), std::decay_t<A1>>;
template <class A1, class A2>
using Callback2 = FunctionCallback<void (*)(A1, A2), std::decay_t<A1>, std::decay_t<A2>>;
template <class A1, class A2, class A3>
using Callback3 =
    FunctionCallback<void (*)(A1, A2, A3), std::decay_t<A1>, std::decay_t<A2>, std::decay_t<A3>>;
template <class T>
using Method0Callback = MethodCallback<T, void (T::*)()>;
template <class T, class A1>
using Method1Callback = MethodCallback<T, void (T::*)(A1), std::decay_t<A1>>;
template <class T, class A1, class A2>
using Method2Callback = MethodCallback<T, void (T::*)(A1, A2), std::decay_t<A1>, std::decay_t<A2>>;
template <class T, class A1, class A2, class A3>
using Method3Callback = MethodCallback<T, void (T::*)(A1, A2, A3), std::decay_t<A1>,
                                       std::decay_t<A2>, std::decay_t<A3>>;

class Function {
 public:
  Function() = default;

  // Member function with all its arguments bound (copied now), or with none
  // (the holder is then called with them). The object may be of a class
  // derived from the member's.
  template <class O, class T, class... P, class... B>
  requires(std::is_convertible_v<O*, T*> && (sizeof...(B) == sizeof...(P) || sizeof...(B) == 0))
      Function(O* object, void (T::*method)(P...), B&&... bound) {
    make_method<T, void (T::*)(P...), P...>(object, method, std::forward<B>(bound)...);
  }
  template <class O, class T, class... P, class... B>
  requires(std::is_convertible_v<const O*, const T*> &&
           (sizeof...(B) == sizeof...(P) || sizeof...(B) == 0))
      Function(const O* object, void (T::*method)(P...) const, B&&... bound) {
    make_method<const T, void (T::*)(P...) const, P...>(object, method, std::forward<B>(bound)...);
  }

  // Plain function with its arguments bound (or none, to be called with them).
  template <class... P, class... B>
  requires(sizeof...(B) == sizeof...(P) || sizeof...(B) == 0)
      Function(void (*f)(P...), B&&... bound) {  // NOLINT: a function pointer is a callback.
    emplace<FunctionCallback<void (*)(P...), std::decay_t<P>...>, true>(f,
                                                                        std::forward<B>(bound)...);
  }

  // Any other callable with no parameter. One that may change its own state
  // when called (a mutable lambda) stays shared between copies.
  template <class F>
  requires(std::is_invocable_v<F&> && !std::is_pointer_v<std::decay_t<F>> &&
           !std::is_same_v<std::decay_t<F>, Function>) explicit Function(F f) {
    emplace<CallableCallback<F>, std::is_invocable_v<const F&> && std::is_trivially_copyable_v<F>>(
        std::move(f));
  }

  Function(const Function& other) : callback_(other.callback_) {
    if (other.ops_ != nullptr) {
      other.ops_->copy(other.storage_, storage_);
      ops_ = other.ops_;
    }
  }
  Function(Function&& other) noexcept : callback_(std::move(other.callback_)) { take(other); }
  Function& operator=(const Function& other) {
    if (this != &other) *this = Function(other);
    return *this;
  }
  Function& operator=(Function&& other) noexcept {
    if (this != &other) {
      drop_inline();
      callback_ = std::move(other.callback_);
      take(other);
    }
    return *this;
  }
  ~Function() { drop_inline(); }

  explicit operator bool() const { return ops_ != nullptr || callback_; }

  // Runs the target with its stored arguments. Fatal on an empty holder.
  void operator()() const {
    if (ops_ != nullptr) {
      ops_->run(storage_);
      return;
    }
    QV_CHECK(callback_, "qvutils/callback");
    callback_->run();
  }

  // Runs a target that was built for exactly these argument types (after
  // decay); a mismatch is a programming error caught in debug builds.
  template <class... A>
  requires(sizeof...(A) != 0) void operator()(A&&... a) const {
    CallbackBase* target = ops_ != nullptr ? ops_->base(storage_) : callback_.get();
    if (ops_ == nullptr) {
      QV_CHECK(callback_, "qvutils/callback");
    }
    using Target = CallbackWithArgs<std::decay_t<A>...>;
    assert(dynamic_cast<Target*>(target) != nullptr);
    static_cast<Target*>(target)->run(std::forward<A>(a)...);
  }

 private:
  // How a target held inside the holder is run, copied, moved and ended.
  struct InlineOps {
    void (*run)(unsigned char* at);
    CallbackBase* (*base)(unsigned char* at);
    void (*copy)(const unsigned char* from, unsigned char* to);
    void (*move_destroy)(unsigned char* from, unsigned char* to);
    void (*destroy)(unsigned char* at);
  };

  template <class C>
  static C* held(unsigned char* at) {
    return std::launder(reinterpret_cast<C*>(at));
  }
  template <class C>
  static const C* held(const unsigned char* at) {
    return std::launder(reinterpret_cast<const C*>(at));
  }

  template <class C>
  static constexpr InlineOps kInlineOps = {
      [](unsigned char* at) { held<C>(at)->C::run(); },
      [](unsigned char* at) -> CallbackBase* { return held<C>(at); },
      [](const unsigned char* from, unsigned char* to) { ::new (to) C(*held<C>(from)); },
      [](unsigned char* from, unsigned char* to) {
        C* source = held<C>(from);
        ::new (to) C(std::move(*source));
        source->~C();
      },
      [](unsigned char* at) { held<C>(at)->~C(); },
  };

  // Builds target C inside the holder when it may be, else shared on the heap.
  template <class C, bool kReadOnly, class... Args>
  void emplace(Args&&... args) {
    if constexpr (kReadOnly && callback_detail::fits_inline<C>) {
      ::new (static_cast<void*>(storage_)) C(std::forward<Args>(args)...);
      ops_ = &kInlineOps<C>;
    } else {
      callback_ = ::qvutils::make_shared<C>(std::forward<Args>(args)...);
    }
  }

  template <class T, class M, class... P, class... B>
  void make_method(T* object, M method, B&&... bound) {
    if constexpr (sizeof...(B) == 0 && sizeof...(P) != 0) {
      emplace<UnboundMethodCallback<T, M, std::decay_t<P>...>, true>(object, method);
    } else {
      emplace<MethodCallback<T, M, std::decay_t<P>...>, true>(object, method,
                                                              std::forward<B>(bound)...);
    }
  }

  // Moves other's inline target here; other is left empty.
  void take(Function& other) noexcept {
    ops_ = other.ops_;
    if (ops_ != nullptr) {
      ops_->move_destroy(other.storage_, storage_);
      other.ops_ = nullptr;
    }
  }
  void drop_inline() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  // The heap target, shared by copies; empty while the target is inline.
  shared_ptr<CallbackBase> callback_;
  const InlineOps* ops_ = nullptr;
  // The inline target (runs through a const holder, as a shared one does).
  alignas(void*) mutable unsigned char storage_[callback_detail::kInlineSize];
};

}  // namespace qvutils

#endif  // QVUTILS_CALLBACK_H_
