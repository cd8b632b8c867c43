#ifndef BENCH_LOG_WATCH_H
#define BENCH_LOG_WATCH_H

// The lines a program writes to a log file, each with the time it appeared,
// for the shares of a run that only the program's own log lines mark: a
// thread reads what was added to the file every millisecond, so a line's
// time is late by about that much at most.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Log_Watch
{
public:
  typedef std::chrono::steady_clock Clock;

  // Watches from the file's current end.
  explicit Log_Watch(std::string path);
  ~Log_Watch();
  Log_Watch(const Log_Watch &) = delete;
  Log_Watch &operator=(const Log_Watch &) = delete;

  // Reads what is left and stops watching.
  void stop();
  // The time the first line holding text appeared after from; false when
  // none did.
  bool first(const std::string &text, Clock::time_point from, Clock::time_point &when) const;

private:
  struct Line
  {
    Clock::time_point when;
    std::string text;
  };

  void watch();
  void read_new();

  std::string path_;
  long long offset_ = 0;
  std::string partial_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#endif
