#ifndef TESTS_SUPPORT_FREED_MEMORY_WATCH_H
#define TESTS_SUPPORT_FREED_MEMORY_WATCH_H

#include <string>

// Watches every block released through operator delete while it lives and
// counts those that still hold one of the given texts: a secret freed without
// being wiped first. An executable that uses it gets this file's operator new
// and delete (over malloc and free) in place of the library's. One watch at a
// time; each text up to 255 bytes.
class Freed_Memory_Watch
{
public:
  explicit Freed_Memory_Watch(const std::string &text, const std::string &second_text = std::string());
  ~Freed_Memory_Watch();
  Freed_Memory_Watch(const Freed_Memory_Watch &) = delete;
  Freed_Memory_Watch &operator=(const Freed_Memory_Watch &) = delete;

  // Freed blocks seen so far that held a text.
  int hits() const;
};

#endif
