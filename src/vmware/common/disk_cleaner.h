#ifndef VMWARE_COMMON_DISK_CLEANER_H
#define VMWARE_COMMON_DISK_CLEANER_H

#include <ace/Event_Handler.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include <set>
#include <string>
#include <unordered_map>

// Removes residual HotAdd disks from the machine that runs the product (the
// proxy, itself a virtual machine). When a HotAdd job starts, push records
// which disks the proxy has; on a periodic timer of the host's reactor, while
// no VMware job runs on this agent host, a pass detaches every disk that has
// appeared since, unless it lies in one of the directories of the recorded
// disks (a disk the user added to the proxy). Detached disks keep their files.
//
// Lock order: the host's job lock (taken exclusively only by trying) before
// mutex_; jobs hold the job lock shared while they call push.
class Disk_Cleaner : public ACE_Event_Handler
{
public:
  static Disk_Cleaner *instance();
  static void close_instance();

  ~Disk_Cleaner() override;

  // Starts the repeating timer; interval in minutes, 1 to 1440.
  bool open(unsigned int interval);
  // Records the endpoint (resource uuid) and the proxy machine's present
  // disks; nothing changes while a registration exists.
  bool push(const std::string &host_uuid);
  // One cleaning pass; always 0.
  int handle_timeout(const ACE_Time_Value &current_time, const void *act) override;
  // True when nothing is registered.
  bool empty();
  // Cancels the timer; always true.
  bool close();

  // Reads this machine's BIOS uuid from "/sys/class/dmi/id/product_uuid"
  // (under the install root) into both of its forms.
  bool get_bios_uuid();
  // Swaps the two-character pairs of text[start..end] from the outside in;
  // nothing unless start < end < size and the range has an even length.
  static void reverse_hex_bytes(std::string &text, size_t start, size_t end);

  const std::string &original_bios_uuid() const { return original_bios_uuid_; }
  const std::string &adjusted_bios_uuid() const { return adjusted_bios_uuid_; }
  bool timer_scheduled() const { return timer_id_ != -1; }

  static const unsigned int MIN_INTERVAL = 1;
  static const unsigned int MAX_INTERVAL = 1440;

private:
  friend class ACE_Singleton<Disk_Cleaner, ACE_Thread_Mutex>;

  Disk_Cleaner() = default;
  Disk_Cleaner(const Disk_Cleaner &) = delete;
  Disk_Cleaner &operator=(const Disk_Cleaner &) = delete;

  // The directories (within their datastores) of the recorded disks.
  std::set<std::string> recorded_directories() const;
  void clean();
  void clear_registration();

  long timer_id_ = -1;
  std::string original_bios_uuid_;
  std::string adjusted_bios_uuid_;
  std::string host_;
  std::string bios_uuid_;
  std::unordered_map<std::string, std::string> original_disks_;
  ACE_Thread_Mutex mutex_;
};

// Closes the singleton.
void Disk_Cleaner_fini();

#endif
