#ifndef VMWARE_JOB_SCOPE_EXIT_H
#define VMWARE_JOB_SCOPE_EXIT_H

#include <functional>
#include <utility>

// Runs the action once when it goes out of scope, unless it was never
// armed.
class Scope_Exit
{
public:
  Scope_Exit() = default;
  ~Scope_Exit()
  {
    if (action_)
      action_();
  }
  Scope_Exit(const Scope_Exit &) = delete;
  Scope_Exit &operator=(const Scope_Exit &) = delete;
  void arm(std::function<void()> action) { action_ = std::move(action); }

private:
  std::function<void()> action_;
};

#endif
