#ifndef VMWARE_JOB_EXECUTOR_BASE_H
#define VMWARE_JOB_EXECUTOR_BASE_H

#include "job/job_executor_t.h"

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"
#include "vmware/job/definition_storage_settings.h"

#include "client_io/client_io_base.h"
#include "client_io/util.h"
#include "identity/host_manager.h"
#include "job/job_mutex.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/RW_Thread_Mutex.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

// What every VMware job executor shares: the host guard, the shared side of
// this agent host's job lock, held for the whole run so that the HotAdd disk
// cleaner never removes a disk a job has attached; and the cancellation test.
template <class Source, class Options, class Evt_Handler>
class VMware_Executor_Base : public Job_Executor_T<Source, Options, Evt_Handler>
{
public:
  typedef std::unique_ptr<ACE_Read_Guard<ACE_RW_Thread_Mutex>> Job_Guard_Ptr;

  // How long one wait for the disk cleaner lasts before the lock is tried
  // again, and how often the job's state is looked at meanwhile.
  enum
  {
    GUARD_WAIT_SECONDS = 5,
    GUARD_POLL_MILLISECONDS = 100
  };

  explicit VMware_Executor_Base(Job &job) : Job_Executor_T<Source, Options, Evt_Handler>(job) {}
  ~VMware_Executor_Base() override = default;

  // The read guard of this host's job lock; null when the job was cancelled
  // while the disk cleaner held the lock (or memory ran out).
  Job_Guard_Ptr make_host_guard()
  {
    Host_Manager *host = Host_Manager::instance();
    std::string const host_uuid = host != nullptr ? host->uuid() : std::string();
    ACE_RW_Thread_Mutex &lock = Job_Mutex::get_rw(host_uuid);
    for (;;)
    {
      Job_Guard_Ptr guard(new (std::nothrow) ACE_Read_Guard<ACE_RW_Thread_Mutex>(lock, 0));
      if (!guard)
        return Job_Guard_Ptr();
      if (guard->locked())
        return guard;
      guard.reset();
      ACE_DEBUG((LM_INFO, ACE_TEXT("Waiting for VMware disk cleaner to finish, job id: %C\n"),
                 this->def_.uid.c_str()));
      if (wait_while_running(GUARD_WAIT_SECONDS))
        return Job_Guard_Ptr();
    }
  }

  // True once the job is being cancelled or aborted.
  bool canceled() const
  {
    return job_cancel_requested(this->act_);
  }

protected:
  // The credentials of the definition's endpoint; false (logged) when it
  // names none or they cannot be read.
  bool read_login_info(VMware_Login &login) const
  {
    if (this->def_.host_id.empty() || !get_host_info(this->def_.host_id, login))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get login info of %C\n"), this->def_.host_id.c_str()));
      return false;
    }
    return true;
  }

  // The storage client options of a job that reads backup sets: the
  // definition's storage settings shared among channels and this host's
  // key over io_options; compression is told by what each block holds.
  void apply_reading_storage_settings(Client_IO_Base::Options &io_options, int channels) const
  {
    set_options_by_job_def(io_options, Definition_Storage_Settings(this->def_),
                           static_cast<size_t>(std::max(channels, 1)));
    set_options_by_host(io_options);
    io_options.compression_method = COMPR_AUTO;
  }

  // Waits up to seconds, ending early when the job is cancelled; true when
  // it was.
  bool wait_while_running(int seconds) const
  {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!canceled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(GUARD_POLL_MILLISECONDS));
    return canceled();
  }
};

#endif
