/*
 * Replaces the global operator new and delete with versions over malloc and free, so that released
 * blocks can be searched for up to two texts. The constructor fills the needles, resets the count
 * and arms the scan; from then on the deletes below pass each block through inspect() before
 * freeing it, until the destructor disarms it. Needles, flag and count are shared by the whole
 * program.
 */
#include "support/freed_memory_watch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace
{
  // Plain storage: the scan runs inside operator delete and must not allocate.
  struct Needle
  {
    char text[256];
    size_t length = 0;
  };
  Needle needles[2];
  std::atomic<bool> armed{false};
  std::atomic<int> found{0};

  void inspect(void *block)
  {
    if (block == nullptr || !armed.load(std::memory_order_acquire))
      return;
    // The usable size can exceed what was asked for, so the block's tail is searched as well.
    size_t const size = ::malloc_usable_size(block);
    for (const Needle &needle : needles)
      if (needle.length > 0 && ::memmem(block, size, needle.text, needle.length) != nullptr)
        found.fetch_add(1);
  }

  void *allocate(size_t size)
  {
    // malloc(0) may return null, which would look like exhausted memory; one byte avoids that.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
      throw std::bad_alloc();
    return block;
  }

  void set(Needle &needle, const std::string &text)
  {
    // Length 0 switches the needle off in inspect(), as for an empty text.
    needle.length = text.size() < sizeof needle.text ? text.size() : 0;
    std::memcpy(needle.text, text.data(), needle.length);
  }
}

Freed_Memory_Watch::Freed_Memory_Watch(const std::string &text, const std::string &second_text)
{
  set(needles[0], text);
  set(needles[1], second_text);
  found.store(0);
  // Armed last, with release order, so that a thread that sees the flag also sees the finished
  // needles.
  armed.store(true, std::memory_order_release);
}

Freed_Memory_Watch::~Freed_Memory_Watch()
{
  armed.store(false, std::memory_order_release);
}

int Freed_Memory_Watch::hits() const
{
  return found.load();
}

void *operator new(size_t size)
{
  return allocate(size);
}

void *operator new[](size_t size)
{
  return allocate(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
  return std::malloc(size == 0 ? 1 : size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void *block) noexcept
{
  inspect(block);
  std::free(block);
}

void operator delete[](void *block) noexcept
{
  inspect(block);
  std::free(block);
}

void operator delete(void *block, size_t) noexcept
{
  inspect(block);
  std::free(block);
}

void operator delete[](void *block, size_t) noexcept
{
  inspect(block);
  std::free(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
  inspect(block);
  std::free(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
  inspect(block);
  std::free(block);
}
