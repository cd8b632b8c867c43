#ifndef TESTS_SUPPORT_WAIT_UNTIL_H
#define TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <functional>
#include <thread>

// Whether done() became true: asked every 100 ms for up to two minutes,
// the time a job of the end-to-end tests may take to reach a point.
inline bool wait_until(const std::function<bool()> &done)
{
  for (int i = 0; i < 1200; ++i)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

#endif
