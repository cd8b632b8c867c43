#ifndef ZOLM_SMART_PTR_MACROS_H
#define ZOLM_SMART_PTR_MACROS_H

// Scope guards and allocation that gives an empty pointer instead of throwing.
//
//   bool ok = false;
//   auto guard = make_deleter([&] { if (!ok) undo(); });
//   ... ok = true;
//
// The guard decides nothing: its callable reads the caller's own flag or
// step counter. It runs at most once, at reset() or at scope exit.

#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename Deleter>
class Scoped_Deleter
{
public:
  template <typename F,
            typename = typename std::enable_if<
                !std::is_same<typename std::decay<F>::type, Scoped_Deleter>::value>::type>
  explicit Scoped_Deleter(F &&callable)
    : del(std::forward<F>(callable)), valid(true)
  {
  }

  Scoped_Deleter(Scoped_Deleter &&other)
    : del(std::forward<Deleter>(other.del)), valid(other.valid)
  {
    other.valid = false;
  }

  Scoped_Deleter(const Scoped_Deleter &) = delete;
  Scoped_Deleter &operator=(const Scoped_Deleter &) = delete;

  ~Scoped_Deleter() { reset(); }

  // Runs the callable now (if it has not run) and disarms the guard. The
  // guard is disarmed first, so a callable that throws is not run again.
  void reset()
  {
    if (valid)
    {
      valid = false;
      del();
    }
  }

  // Disarms the guard without running the callable.
  void release() { valid = false; }

  Deleter del;
  bool valid;
};

namespace zolm
{
  namespace detail
  {
    // A function is kept by reference, anything else (a lambda) by value.
    template <typename F>
    using deleter_storage_t =
        typename std::conditional<std::is_function<typename std::remove_reference<F>::type>::value,
                                  F, typename std::decay<F>::type>::type;

    // Restores errno when it leaves scope: allocation failures set ENOMEM,
    // and these helpers promise to leave errno as the caller had it.
    class Errno_Keeper
    {
    public:
      Errno_Keeper() : saved_(errno) {}
      ~Errno_Keeper() { errno = saved_; }

    private:
      int saved_;
    };
  }
}

template <typename F>
Scoped_Deleter<zolm::detail::deleter_storage_t<F>> make_deleter(F &&callable)
{
  return Scoped_Deleter<zolm::detail::deleter_storage_t<F>>(std::forward<F>(callable));
}

// Ownership of a pointer with a deleter of the caller's choice.
template <typename T, typename D,
          typename = typename std::enable_if<
              !std::is_member_function_pointer<typename std::decay<D>::type>::value>::type>
std::unique_ptr<T, typename std::decay<D>::type> make_deleter(T *pointer, D &&deleter)
{
  return std::unique_ptr<T, typename std::decay<D>::type>(pointer, std::forward<D>(deleter));
}

// An empty pointer when memory runs out; errno is left as it was.
template <typename T, typename... Args>
std::unique_ptr<T> make_unique_nothrow(Args &&...args)
{
  zolm::detail::Errno_Keeper keep_errno;
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// An empty pointer when memory runs out; errno is left as it was.
template <typename T, typename... Args>
std::shared_ptr<T> make_shared_nothrow(Args &&...args)
{
  zolm::detail::Errno_Keeper keep_errno;
  try
  {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }
  catch (const std::bad_alloc &)
  {
    return std::shared_ptr<T>();
  }
}

#endif
