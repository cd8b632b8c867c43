#ifndef ZOLM_EXPONENTIAL_BACKOFF_ITERATOR_H
#define ZOLM_EXPONENTIAL_BACKOFF_ITERATOR_H

#include <cstdint>
#include <iterator>
#include <random>

// Forward iterator over the waits (whole seconds) of a retry loop: the slot time
// doubles at every step up to the cap, for at most `max_retries` steps. With
// jitter each wait is drawn from [1, wait]. A default-constructed iterator is
// the end.
class Exponential_Backoff_Iterator
{
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const uint32_t *;
  using reference = const uint32_t &;

  Exponential_Backoff_Iterator() = default;

  Exponential_Backoff_Iterator(uint32_t slot_time, uint32_t max_retries, uint32_t cap, bool jitter)
    : slot_(slot_time == 0 ? 1 : slot_time), remaining_(max_retries), cap_(cap), jitter_(jitter),
      nominal_(slot_)
  {
    if (remaining_ > 0)
      settle();
  }

  const uint32_t &operator*() const { return wait_; }

  // Sum of the waits up to and including the current one.
  uint32_t cumulation() const { return cumulation_; }

  Exponential_Backoff_Iterator &operator++()
  {
    if (remaining_ == 0)
      return *this;
    if (--remaining_ == 0)
    {
      *this = Exponential_Backoff_Iterator();
      return *this;
    }
    nominal_ = nominal_ > cap_ / 2 ? cap_ : nominal_ * 2;
    settle();
    return *this;
  }

  Exponential_Backoff_Iterator operator++(int)
  {
    Exponential_Backoff_Iterator old = *this;
    ++*this;
    return old;
  }

  bool operator==(const Exponential_Backoff_Iterator &other) const
  {
    return remaining_ == other.remaining_ && (remaining_ == 0 || cumulation_ == other.cumulation_);
  }
  bool operator!=(const Exponential_Backoff_Iterator &other) const { return !(*this == other); }

private:
  void settle()
  {
    uint32_t wait = nominal_ < cap_ ? nominal_ : cap_;
    if (jitter_ && wait > 1)
    {
      static thread_local std::minstd_rand random(std::random_device{}());
      wait = 1 + random() % wait;
    }
    wait_ = wait;
    cumulation_ += wait;
  }

  uint32_t slot_ = 1;
  uint32_t remaining_ = 0;
  uint32_t cap_ = 0;
  bool jitter_ = false;
  uint32_t nominal_ = 0;
  uint32_t wait_ = 0;
  uint32_t cumulation_ = 0;
};

#endif
