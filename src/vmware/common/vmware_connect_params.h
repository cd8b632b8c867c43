#ifndef VMWARE_COMMON_VMWARE_CONNECT_PARAMS_H
#define VMWARE_COMMON_VMWARE_CONNECT_PARAMS_H

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

// Time-outs and the dedup chunk size are tunables of the process, not of a job:
// the service that starts first sets them from its arguments, and every
// connection opened afterwards reads them here.
//
// The object is created with the defaults on the first instance() call and
// lives until close_instance(); nothing removes it at process exit, because
// the module's library may be unloaded before ACE's object manager runs.
// There is no lock: the values are set while the services start, before the
// threads that read them exist.
class VMware_Connect_Params
{
public:
  static VMware_Connect_Params *instance();
  static void close_instance();

  int send_timeout() const { return send_timeout_; }
  void send_timeout(int seconds) { send_timeout_ = seconds; }

  int recv_timeout() const { return recv_timeout_; }
  void recv_timeout(int seconds) { recv_timeout_ = seconds; }

  int connect_timeout() const { return connect_timeout_; }
  void connect_timeout(int seconds) { connect_timeout_ = seconds; }

  int accept_timeout() const { return accept_timeout_; }
  void accept_timeout(int milliseconds) { accept_timeout_ = milliseconds; }

  int request_timeout() const { return request_timeout_; }
  void request_timeout(int milliseconds) { request_timeout_ = milliseconds; }

  int read_timeout() const { return read_timeout_; }
  void read_timeout(int milliseconds) { read_timeout_ = milliseconds; }

  int write_timeout() const { return write_timeout_; }
  void write_timeout(int milliseconds) { write_timeout_ = milliseconds; }

  int dedup_chunk_size() const { return dedup_chunk_size_; }
  void dedup_chunk_size(int bytes) { dedup_chunk_size_ = bytes; }

  int socket_timeout() const { return socket_timeout_; }
  void socket_timeout(int seconds) { socket_timeout_ = seconds; }

  int task_wait_timeout() const { return task_wait_timeout_; }
  void task_wait_timeout(int seconds) { task_wait_timeout_ = seconds; }

private:
  // ACE's unmanaged singleton builds the object through its base class.
  friend class ACE_Singleton<VMware_Connect_Params, ACE_Null_Mutex>;

  VMware_Connect_Params() = default;
  VMware_Connect_Params(const VMware_Connect_Params &) = delete;
  VMware_Connect_Params &operator=(const VMware_Connect_Params &) = delete;

  // SOAP context of every vSphere login, in seconds.
  int send_timeout_ = 60;
  int recv_timeout_ = 300;
  int connect_timeout_ = 60;
  // VDDK NFC time-outs written into the VDDK parameter file, in milliseconds.
  int accept_timeout_ = 180000;
  int request_timeout_ = 180000;
  int read_timeout_ = 60000;
  int write_timeout_ = 600000;
  // Storage-client options of the backup job and the backup servant.
  int dedup_chunk_size_ = 131072;
  int socket_timeout_ = 60;
  // Longest wait for one vSphere task, in seconds: a day covers the
  // consolidation of the largest disks; past it the task is given up.
  int task_wait_timeout_ = 86400;
};

#endif
