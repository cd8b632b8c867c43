/*
 * Keeps one progress row per machine and passes the whole list to the event handler. add makes the
 * row and, for a machine still to run, can also map a file in which its servant writes a record.
 * handle_progress copies those records into the rows and sends the list; the update methods set a
 * row directly. Rows are addressed by the number add returned, which starts at 1 because 0 stands
 * for failure.
 */
#include "vmware/job/vmware_progress_handler.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>
#include <new>

VMware_Progress_Handler::VMware_Progress_Handler(Job_Activity &job_act, const Job_Definition &job_def,
                                                 Job_Event_Handler &event_handler)
  : job_act_(job_act), job_def_(job_def), event_handler_(event_handler), vm_num_(0)
{
}

VMware_Progress_Handler::~VMware_Progress_Handler() = default;

// The first machine gets 1 and lies at progress_[0]. Rows are never removed, so vm_num_ stays
// equal to the list's size and a number stays valid.
size_t VMware_Progress_Handler::add(const std::string &vm_uuid, const std::string &vm_name, State state,
                                    bool use_mmap)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, 0);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_name, 0);

  VM_Job_Progress vm;
  vm.uuid = vm_uuid;
  vm.name = vm_name;
  switch (state)
  {
  case STATE_SUCCESS:
    vm.state = VM_Job_Progress::STATE_COMPLETED;
    // A machine added as already done gets the same start and end, so its duration is zero.
    vm.start_time = vm.end_time = ::time(nullptr);
    break;
  case STATE_FAILED:
    vm.state = VM_Job_Progress::STATE_FAILED;
    break;
  case STATE_SKIPPED:
    vm.state = VM_Job_Progress::STATE_SKIPPED;
    break;
  default:
    break;
  }
  progress_.push_back(vm);
  ++vm_num_;

  // Machines whose outcome is already settled need no mapping, nor do those whose caller sets the
  // row through the update methods.
  if (state != STATE_INIT || !use_mmap)
    return vm_num_;

  // A failure from here on returns 0 but leaves the row in the list, so it is still reported and
  // the numbers of later machines still match.
  std::unique_ptr<VMware_Progress_Info> info(new (std::nothrow) VMware_Progress_Info());
  if (!info)
  {
    errno = ENOMEM;
    return 0;
  }
  info->index = vm_num_;
  // The key names a file: the mapping refuses a key that is not one plain
  // name, so a key from a request cannot reach outside the progress
  // directory.
  if (info->handle.open(job_def_.uid.c_str(), vm_uuid.c_str(), true, true, 0755) != 0 ||
      info->handle.get() == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open progress file %C\n"), vm_uuid.c_str()));
    return 0;
  }
  // Wipes whatever the file held, so that old counts are not reported as this run's. It has to
  // come before the servant's first write, which it would erase.
  std::memset(info->handle.get(), 0, sizeof(Progress_Info));
  mmaps_.push_back(std::move(info));
  return vm_num_;
}

// The state is cast by number, so both enums must number their states alike.
void VMware_Progress_Handler::copy_record(const Progress_Info &record, VM_Job_Progress &entry)
{
  entry.state = static_cast<VM_Job_Progress::VM_State>(record.state);
  entry.total_bytes = record.total_size;
  entry.virtual_disk_count = static_cast<int>(record.total_disk_num);
  entry.processed_bytes = record.processed_size;
  entry.processed_virtual_disk_count = static_cast<int>(record.processed_disk_num);
  entry.start_time = record.start_time;
  entry.end_time = record.end_time;
}

void VMware_Progress_Handler::handle_progress(bool stop)
{
  if (progress_.empty())
    return;

  for (const std::unique_ptr<VMware_Progress_Info> &info : mmaps_)
  {
    // Both bounds are checked before the subtraction: an index of 0 would wrap round to a huge
    // position.
    ZOLM_RETURN_IF_EQ(info->index, 0u);
    ZOLM_RETURN_IF_GT(info->index, progress_.size());
    VM_Job_Progress &vm = progress_[info->index - 1];
    const Progress_Info *record = info->handle.get();
    // The servant writes the record as it goes: take one copy of the state,
    // so that an unknown value is never passed on.
    Progress_Info::Job_State const state = record != nullptr ? record->state : Progress_Info::PENDING;
    bool const known = state <= Progress_Info::FAILED;
    // A pending record is normal while the job runs, but at the stop it means that the servant
    // never began, so the row goes to the failed branch. A skipped row stays skipped there.
    if (record != nullptr && known && (state != Progress_Info::PENDING || !stop))
    {
      copy_record(*record, vm);
      // copy_record read the state from the record again, and the servant may have changed it
      // since the check; this puts the checked copy back.
      vm.state = static_cast<VM_Job_Progress::VM_State>(state);
    }
    else if (vm.state != VM_Job_Progress::STATE_SKIPPED)
      vm.state = VM_Job_Progress::STATE_FAILED;
  }

  if (stop)
  {
    // Nothing runs any more: a machine whose servant never finished it
    // (never started, died, or never answered) has failed.
    for (VM_Job_Progress &vm : progress_)
      if (vm.state == VM_Job_Progress::STATE_PENDING || vm.state == VM_Job_Progress::STATE_RUNNING)
        vm.state = VM_Job_Progress::STATE_FAILED;
  }

  // Sent on each call, changed or not. Rows without a mapping carry what add and the update
  // methods put there.
  event_handler_.handle_vm_progress(progress_, job_state(job_act_), stop);
}

// The pointer leads into the vector, so it must not be kept across a call to add, which may move
// the rows.
VM_Job_Progress *VMware_Progress_Handler::entry(size_t index)
{
  ZOLM_RETURN_VAL_IF_EQ(index, 0u, nullptr);
  ZOLM_RETURN_VAL_IF_GT(index, progress_.size(), nullptr);
  return &progress_[index - 1];
}

// For a machine with a mapped record the next handle_progress overwrites this, as it does the
// times, counts and bytes set below; the update methods last for rows without one.
bool VMware_Progress_Handler::update_progress(size_t index, VM_Job_Progress::VM_State state)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->state = state;
  return true;
}

bool VMware_Progress_Handler::update_start_time(size_t index, time_t time)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->start_time = time;
  return true;
}

bool VMware_Progress_Handler::update_end_time(size_t index, time_t time)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->end_time = time;
  return true;
}

bool VMware_Progress_Handler::update_disk_count(size_t index, int count)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->virtual_disk_count = count;
  return true;
}

bool VMware_Progress_Handler::update_processed_disk_count(size_t index, int count)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->processed_virtual_disk_count = count;
  return true;
}

bool VMware_Progress_Handler::update_total_bytes(size_t index, uint64_t bytes)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->total_bytes = bytes;
  return true;
}

// Sets the amount reached so far and does not add to it: 200 followed by 300 leaves 300.
bool VMware_Progress_Handler::update_processed_bytes(size_t index, uint64_t bytes)
{
  VM_Job_Progress *vm = entry(index);
  if (vm == nullptr)
    return false;
  vm->processed_bytes = bytes;
  return true;
}
