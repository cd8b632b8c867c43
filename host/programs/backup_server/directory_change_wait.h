#ifndef BACKUP_SERVER_DIRECTORY_CHANGE_WAIT_H
#define BACKUP_SERVER_DIRECTORY_CHANGE_WAIT_H

#include <chrono>
#include <string>

// Waits for a file of one directory to be written or made, for a caller
// that looks for a line a program writes to its log there (ganesha's):
// it wakes as the log grows rather than at a fixed look interval. Watched
// from construction, so that a write made between the caller's look and
// its wait still wakes it. Where no watch can be set, a wait is a sleep.
class Directory_Change_Wait
{
public:
  explicit Directory_Change_Wait(const std::string &directory);
  ~Directory_Change_Wait();
  Directory_Change_Wait(const Directory_Change_Wait &) = delete;
  Directory_Change_Wait &operator=(const Directory_Change_Wait &) = delete;

  // Returns at the next change since the last wait, or after at most
  // longest.
  void wait(std::chrono::milliseconds longest);

private:
  int fd_;
};

#endif
