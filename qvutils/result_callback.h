// qvutils::ResultFunc<R>: the holder of qvutils::Function for callbacks that
// return a value. Built empty, from a function pointer R (*)(), or from an
// object and a member function whose arguments are given at each call:
//
//   ResultFunc<unsigned> ts(this, &Channel::rtp_timestamp);        ts()
//   ResultFunc<shared_ptr<RtpPacket>> find(store, &Store::lookup);  find(uint16_t{seq})
//
// The object may also be given as a weak_ptr: the holder then keeps it from
// dying only during a call, and once it is gone every call returns R{}.
#ifndef QVUTILS_RESULT_CALLBACK_H_
#define QVUTILS_RESULT_CALLBACK_H_

#include <cassert>
#include <type_traits>
#include <utility>

#include "qvutils/check.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/weak_ptr.h"

namespace qvutils {

template <class R>
class ResultCallbackBase {
 public:
  virtual ~ResultCallbackBase() = default;
  virtual R run() = 0;
};

template <class R, class... A>
class ResultCallbackWithArgs : public ResultCallbackBase<R> {
 public:
  using ResultCallbackBase<R>::run;
  virtual R run(A... a) = 0;
};

namespace callback_detail {

template <class Derived, class R, class... A>
class ResultArgsEntry : public ResultCallbackWithArgs<R, A...> {
 public:
  using ResultCallbackBase<R>::run;
  R run(A... a) override { return static_cast<Derived*>(this)->invoke(std::move(a)...); }
};
template <class Derived, class R>
class ResultArgsEntry<Derived, R> : public ResultCallbackBase<R> {};

}  // namespace callback_detail

// A function pointer R (*)() (ResultCallback0).
template <class R>
class ResultCallback0 final : public ResultCallbackBase<R> {
 public:
  explicit ResultCallback0(R (*f)()) : function_(f) {}
  R run() override { return function_(); }

 private:
  R (*function_)();
};

// A member function called with the holder's arguments; run() without them
// passes value-initialized ones (MethodResultCallback0 to 2).
template <class R, class T, class M, class... A>
class MethodResultCallback final
    : public callback_detail::ResultArgsEntry<MethodResultCallback<R, T, M, A...>, R, A...> {
 public:
  MethodResultCallback(T* object, M method) : object_(object), method_(method) {}

  R run() override {
    if constexpr ((std::is_default_constructible_v<A> && ...)) {
      return (object_->*method_)(A{}...);
    } else {
      return R();
    }
  }
  R invoke(A... a) { return (object_->*method_)(std::move(a)...); }

 private:
  T* object_;
  M method_;
};

template <class R, class T>
using MethodResultCallback0 = MethodResultCallback<R, T, R (T::*)()>;
template <class R, class T, class A1>
using MethodResultCallback1 = MethodResultCallback<R, T, R (T::*)(A1), std::decay_t<A1>>;
template <class R, class T, class A1, class A2>
using MethodResultCallback2 =
    MethodResultCallback<R, T, R (T::*)(A1, A2), std::decay_t<A1>, std::decay_t<A2>>;

// A const member function of an object reached through a weak reference;
// R{} once the object is gone.
template <class R, class T, class M, class... A>
class WeakMethodResultCallback final
    : public callback_detail::ResultArgsEntry<WeakMethodResultCallback<R, T, M, A...>, R, A...> {
 public:
  WeakMethodResultCallback(weak_ptr<T> object, M method)
      : object_(std::move(object)), method_(method) {}

  R run() override {
    if constexpr ((std::is_default_constructible_v<A> && ...)) {
      return invoke(A{}...);
    } else {
      return R();
    }
  }
  R invoke(A... a) {
    const shared_ptr<T> object = object_.lock();
    if (!object) return R();
    return (object.get()->*method_)(std::move(a)...);
  }

 private:
  weak_ptr<T> object_;
  M method_;
};

template <class R>
class ResultFunc {
 public:
  ResultFunc() = default;
  explicit ResultFunc(R (*f)()) : callback_(::qvutils::make_shared<ResultCallback0<R>>(f)) {}
  template <class O, class T, class... P>
  requires std::is_convertible_v<O*, T*> ResultFunc(O* object, R (T::*method)(P...))
      : callback_(
            ::qvutils::make_shared<MethodResultCallback<R, T, R (T::*)(P...), std::decay_t<P>...>>(
                object, method)) {}
  template <class O, class T, class... P>
  requires std::is_convertible_v<const O*, const T*> ResultFunc(const O* object,
                                                                R (T::*method)(P...) const)
      : callback_(::qvutils::make_shared<
                  MethodResultCallback<R, const T, R (T::*)(P...) const, std::decay_t<P>...>>(
            object, method)) {}

  template <class T, class... P>
  ResultFunc(const weak_ptr<T>& object, R (T::*method)(P...) const)
      : callback_(::qvutils::make_shared<
                  WeakMethodResultCallback<R, T, R (T::*)(P...) const, std::decay_t<P>...>>(
            object, method)) {}

  explicit operator bool() const { return static_cast<bool>(callback_); }

  // Fatal on an empty holder.
  R operator()() const {
    QV_CHECK(callback_, "qvutils/result_callback");
    return callback_->run();
  }

  // The target must have been built for exactly these (decayed) argument types.
  template <class... A>
  requires(sizeof...(A) != 0) R operator()(A&&... a) const {
    QV_CHECK(callback_, "qvutils/result_callback");
    using Target = ResultCallbackWithArgs<R, std::decay_t<A>...>;
    assert(dynamic_cast<Target*>(callback_.get()) != nullptr);
    return static_cast<Target*>(callback_.get())->run(std::forward<A>(a)...);
  }

 private:
  shared_ptr<ResultCallbackBase<R>> callback_;
};

}  // namespace qvutils

#endif  // QVUTILS_RESULT_CALLBACK_H_
