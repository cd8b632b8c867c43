#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Priority.h>

#include <mutex>
#include <string>
#include <vector>

// Captures the module's ACE log lines while it lives, so a test can assert what
// was logged. Lines are kept with their priority; every thread's lines are seen.
class Log_Capture : public ACE_Log_Msg_Backend
{
public:
  struct Line
  {
    ACE_Log_Priority priority;
    std::string text;
  };

  Log_Capture();
  ~Log_Capture() override;

  int open(const ACE_TCHAR *) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record &record) override;

  std::vector<Line> lines() const;
  // True when some captured line contains the text.
  bool contains(const std::string &text) const;
  // Number of captured lines that contain the text.
  size_t count(const std::string &text) const;
  // True when some line of that priority contains the text.
  bool contains(ACE_Log_Priority priority, const std::string &text) const;
  void clear();
  std::string dump() const;

private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  ACE_Log_Msg_Backend *previous_backend_;
  unsigned long previous_flags_;
};

#endif
