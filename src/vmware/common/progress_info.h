#ifndef VMWARE_COMMON_PROGRESS_INFO_H
#define VMWARE_COMMON_PROGRESS_INFO_H

#include "zolm/mem_map_handle.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// The progress of one machine's servant, shared with the job process through
// a 4096-byte mapped file per machine. The servant writes each field as one
// aligned word and the job reads them without a lock, so a reader may see one
// field updated and another not yet. The layout is shared by two processes
// that may be built apart: never reorder or resize a field.
struct Progress_Info
{
  enum Job_State : uint32_t
  {
    PENDING = 0,
    RUNNING = 1,
    COMPLETED = 2,
    FAILED = 3
  };

  Job_State state;
  uint64_t total_size;         // bytes to copy
  uint32_t total_disk_num;     // disks to copy
  uint64_t processed_size;     // bytes copied so far
  uint32_t processed_disk_num; // disks finished so far
  time_t start_time;
  time_t end_time;
};

static_assert(sizeof(time_t) == 8, "the progress record holds 64-bit times");
static_assert(offsetof(Progress_Info, state) == 0, "progress record layout");
static_assert(offsetof(Progress_Info, total_size) == 8, "progress record layout");
static_assert(offsetof(Progress_Info, total_disk_num) == 16, "progress record layout");
static_assert(offsetof(Progress_Info, processed_size) == 24, "progress record layout");
static_assert(offsetof(Progress_Info, processed_disk_num) == 32, "progress record layout");
static_assert(offsetof(Progress_Info, start_time) == 40, "progress record layout");
static_assert(offsetof(Progress_Info, end_time) == 48, "progress record layout");
static_assert(sizeof(Progress_Info) == 56, "progress record layout");

// Where the progress files live: one directory per job definition id, one
// file per machine named by its managed-object id.
struct Progress_Info_Path_Conf
{
  static const char *const prefix;
};

typedef Mem_Map_Handle<Progress_Info, Progress_Info_Path_Conf, 4096> VM_Mem_Map_Handle;

// "pending", "running", "completed", "failed"; null for any other value.
const char *job_state_type_to_name(int type);

#endif
