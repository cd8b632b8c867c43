#ifndef VMWARE_JOB_MACHINE_CLAIM_H
#define VMWARE_JOB_MACHINE_CLAIM_H

#include <string>

// A virtual machine that a servant task of this agent host is running for.
// The process-wide map of running machines keeps two jobs of one agent
// process apart, but every job of the host may run in a process of its own:
// two restores into one machine's disks would then power it off, switch its
// change tracking and write its disks over each other, and a restore would
// switch tracking off under a backup that is still copying. The claim
// extends the rule "one task per machine" to every process of the host.
//
// The claim is a lock on a small file named by the machine's instance uuid
// under the host's run-time directory: the lock goes with its process, so a
// killed agent leaves no claim behind. The holder writes into the file what
// it is, so that a task that must wait can tell for whom.
class Machine_Claim
{
public:
  enum Outcome
  {
    TAKEN,  // the machine is ours until release
    BUSY,   // another live task of this host holds it: holder() tells which
    FAILED  // the claim file cannot be made (logged)
  };

  Machine_Claim() = default;
  ~Machine_Claim();
  Machine_Claim(const Machine_Claim &) = delete;
  Machine_Claim &operator=(const Machine_Claim &) = delete;

  // Takes the machine without waiting; what takes it is written for the
  // others to read (as "disk restore job 1234").
  Outcome take(const std::string &instance_uuid, const std::string &what);
  void release();
  bool held() const { return fd_ >= 0; }

  // After BUSY: what the holder wrote, "" when it has not written yet.
  const std::string &holder() const { return holder_; }

private:
  static std::string path_of(const std::string &instance_uuid);

  int fd_ = -1;
  std::string path_;
  std::string holder_;
};

#endif
