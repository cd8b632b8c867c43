/*
 * Runs on its own thread, passing on progress at each interval and, after a cancellation, ending
 * the run's servants once the grace time is over. It sends no closing report: handle_progress is
 * called here with false, never with true.
 */
#include "vmware/job/servant_progress_loop.h"

#include "vmware/job/vmware_progress_handler.h"
#include "vmware/job/vmware_servant_task.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <chrono>

void report_servant_progress(VMware_Progress_Handler &progress, ACE_Event &stop, const std::atomic<bool> &finished,
                             const std::function<bool()> &canceled, const std::string &run_tag,
                             int interval_seconds, int grace_seconds)
{
  std::chrono::steady_clock::time_point cancelled_at;
  bool cancel_seen = false, servants_stopped = false;
  for (;;)
  {
    ACE_Time_Value wait(interval_seconds);
    // A wait of 0 means stop was signalled; a timeout gives -1 and leads to the next report.
    if (stop.wait(&wait, 0) == 0 || finished)
      break;
    progress.handle_progress(false);
    if (!canceled() || servants_stopped)
      continue;
    // Grace counts from the pass that first sees the cancellation: with an interval of 5 and a
    // grace of 12, servants are stopped about 15 seconds later, at the third pass after it.
    if (!cancel_seen)
    {
      cancel_seen = true;
      cancelled_at = std::chrono::steady_clock::now();
    }
    else if (std::chrono::steady_clock::now() - cancelled_at >= std::chrono::seconds(grace_seconds))
    {
      VMware_Servant_Task::stop_servants(run_tag);
      servants_stopped = true;
    }
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("The VMware job progress thread has ended.\n")));
}
