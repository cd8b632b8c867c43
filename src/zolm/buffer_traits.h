#ifndef ZOLM_BUFFER_TRAITS_H
#define ZOLM_BUFFER_TRAITS_H

// A buffer taken straight from the kernel as an anonymous private mapping:
// page-aligned (as direct disk I/O wants) and returned whole on free.

#include <ace/OS_NS_sys_mman.h>

#include <cstddef>

class mmap_buffer
{
public:
  explicit mmap_buffer(size_t size) : p_(nullptr), size_(size)
  {
    if (size == 0)
      return;
    void *mapped = ACE_OS::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, ACE_INVALID_HANDLE, 0);
    if (mapped != MAP_FAILED)
      p_ = mapped;
  }

  ~mmap_buffer() { free(); }

  mmap_buffer(const mmap_buffer &) = delete;
  mmap_buffer &operator=(const mmap_buffer &) = delete;

  void free()
  {
    if (p_ != nullptr)
    {
      ACE_OS::munmap(p_, size_);
      p_ = nullptr;
    }
    size_ = 0;
  }

  void *get() const { return p_; }
  size_t size() const { return size_; }

  // Null when the size is 0 or the mapping failed.
  void *p_;
  size_t size_;
};

#endif
