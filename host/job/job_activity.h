#ifndef JOB_JOB_ACTIVITY_H
#define JOB_JOB_ACTIVITY_H

#include <ace/Mem_Map.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

// States of a job run as the activity record holds them. A control request
// (stop, pause, abort ...) is a state written into the record; the run reads
// it at its own check points.
enum Job_State : int32_t
{
  JOB_STATE_NONE = 0,
  JOB_STATE_IDLE = 1,
  JOB_STATE_RUNNING = 3,
  JOB_STATE_PAUSING = 4,
  JOB_STATE_PAUSED = 5,
  JOB_STATE_COMPLETING = 6,
  JOB_STATE_CANCELING = 8,
  JOB_STATE_CANCELED = 9,
  JOB_STATE_SKIPPED = 17,
  JOB_STATE_ABORTING = 20,
  JOB_STATE_SWITCHING = 23
};

// "idle", "running", ...; "unknown" for other values.
const char *job_state_text(int32_t state);

// The activity record of a job: the start of a small file mapped shared by
// the job's process and by whoever watches or steers the job (servants read
// the state to notice a cancellation; a controller may write a state). Plain
// words in native byte order; each is read and written whole, without a lock.
// The state is the one word written and read by several threads and
// processes at once: go through job_state() and set_job_state() for it.
struct Job_Activity
{
  char magic[4];            // "JACT"
  uint32_t version;         // layout version, 1
  unsigned char uid[16];    // the definition's uuid, binary
  Job_State state;
  int32_t code;             // result code of the last run, 0 for success
  time_t start_time;
  time_t last_run_time;
  time_t end_time;
  uint64_t size;
  uint64_t set_size;
  uint64_t set_storage_size;
  uint64_t total_bytes;
  uint64_t processed_bytes;
  uint64_t speed;           // bytes per second
  uint32_t progress;        // percent
  uint32_t run_count;       // runs completed
  char message[1024];       // last message of a run, NUL-terminated
};

static_assert(sizeof(Job_Activity) <= 4096, "the activity record fits the mapped page");
static_assert(alignof(Job_State) == sizeof(int32_t), "the state word can be read and written atomically");

// The record's state, read as one atomic word: lock-free on an aligned 32-bit
// word, so it holds between processes sharing the mapping as well as
// between threads.
inline Job_State job_state(const Job_Activity &act)
{
  return static_cast<Job_State>(__atomic_load_n(reinterpret_cast<const int32_t *>(&act.state), __ATOMIC_ACQUIRE));
}

inline void set_job_state(Job_Activity &act, Job_State state)
{
  __atomic_store_n(reinterpret_cast<int32_t *>(&act.state), static_cast<int32_t>(state), __ATOMIC_RELEASE);
}

// True once the job is being cancelled or aborted: the state a run's check
// points look for.
inline bool job_cancel_requested(const Job_Activity &act)
{
  Job_State const state = job_state(act);
  return state == JOB_STATE_CANCELING || state == JOB_STATE_CANCELED || state == JOB_STATE_ABORTING;
}

// The mapping of a job's activity record, the file named by the job
// definition's id under "/var/opt/quorvan/kestrum3/$COMPONENT/act". The job's
// own process creates it; others open the existing file.
class Job_Activity_Handle
{
public:
  static const size_t DEFAULT_SIZE = 4096;

  Job_Activity_Handle();
  ~Job_Activity_Handle();

  Job_Activity_Handle(const Job_Activity_Handle &) = delete;
  Job_Activity_Handle &operator=(const Job_Activity_Handle &) = delete;

  // The path of the record of a definition id (with another suffix, of a
  // file kept beside it); empty when the id cannot name a file (empty, or
  // holding '/' or a leading '.').
  static std::string path(const std::string &id, const char *suffix = ".jact");

  // Maps the record: 0, or -1 after a log line. With create a missing file
  // (and its directory) is made and a record without the magic is
  // initialised (state IDLE); without it the file must exist and be large
  // enough. cloexec keeps the descriptor from processes started later.
  int open(const std::string &id, bool create, bool cloexec, mode_t mode);
  void close();

  // The record, or null when nothing is mapped.
  Job_Activity *get() const;
  Job_Activity *operator->() const { return get(); }
  // Mapped and carrying the magic "JACT".
  bool valid() const;
  // Writes the record back to its file.
  int sync();

private:
  ACE_Mem_Map map_;
  bool mapped_;
};

#endif
