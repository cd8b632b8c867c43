/*
 * Finds disks left attached to the virtual machine this program runs in and detaches them on a
 * timer. open() reads the BIOS uuid and schedules the timer; push() then finds the machine on a
 * vSphere host and records the disks it has at that moment. At a later expiry handle_timeout()
 * runs clean(), which compares the current disks with that record, removes the strangers and
 * forgets the registration until the next push(). Since whatever is attached during push() counts
 * as the machine's own, push() has to run before a job attaches its disks. mutex_ guards the
 * registration.
 */
#include "vmware/common/disk_cleaner.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"

#include "identity/host_manager.h"
#include "job/job_mutex.h"
#include "runtime/install_root.h"
#include "runtime/network_interface_enumerator.h"
#include "runtime/simple_reactor.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

namespace
{
  // Job threads and the reactor's thread reach it; it is made under a lock.
  typedef ACE_Unmanaged_Singleton<Disk_Cleaner, ACE_Thread_Mutex> Disk_Cleaner_Singleton;

  // Linux lets only root read this entry, so without that privilege get_bios_uuid() fails and
  // open() with it.
  const char *const BIOS_UUID_PATH = "/sys/class/dmi/id/product_uuid";

  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::string lower_case(std::string text)
  {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }

  // The directory part of a path within a datastore, up to the last '/';
  // empty when the path has none.
  std::string directory_of(const std::string &path)
  {
    // "vm1/disk.vmdk" gives "vm1", while "disk.vmdk" gives an empty text.
    size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

  // Whether one of the machine's adapters has one of this machine's
  // addresses: a clone with the same BIOS uuid is not the proxy.
  bool adapters_match_local(const std::vector<VM_Network> &adapters, const std::string &vm_name)
  {
    // Only the adapter's address is lowered before the comparison, so this list has to hold
    // lower-case addresses in the same notation. One shared address is enough for a match.
    std::vector<std::string> local;
    if (!Network_Interface_Enumerator::get_all_mac_addr(local) || local.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get local MAC address.\n")));
      return false;
    }
    for (const VM_Network &adapter : adapters)
      if (std::find(local.begin(), local.end(), lower_case(adapter.mac)) != local.end())
        return true;
    ACE_DEBUG((LM_WARNING, ACE_TEXT("The MAC address list of VMware VM '%C' does not match that of the current host.\n"),
               vm_name.c_str()));
    return false;
  }
}

Disk_Cleaner *Disk_Cleaner::instance()
{
  return Disk_Cleaner_Singleton::instance();
}

void Disk_Cleaner::close_instance()
{
  Disk_Cleaner_Singleton::close();
}

void Disk_Cleaner_fini()
{
  Disk_Cleaner::close_instance();
}

// Cancels the timer so that the reactor does not call back into a destroyed object.
Disk_Cleaner::~Disk_Cleaner()
{
  close();
}

// Reverses the order of the bytes, not of the digits: with start 0 and end 7, "33221100" becomes
// "00112233". The end index is inclusive, and the two digits of a pair stay together. A range that
// is empty, past the text or odd in length leaves the text unchanged.
void Disk_Cleaner::reverse_hex_bytes(std::string &text, size_t start, size_t end)
{
  if (start >= end || end >= text.size() || (end - start + 1) % 2 != 0)
    return;
  for (size_t left = start, right = end - 1; left < right; left += 2, right -= 2)
  {
    std::swap(text[left], text[right]);
    std::swap(text[left + 1], text[right + 1]);
  }
}

bool Disk_Cleaner::get_bios_uuid()
{
  std::ifstream in(product_path(BIOS_UUID_PATH));
  std::string line;
  if (!in || !std::getline(in, line))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get bios uuid.\n")));
    return false;
  }
  static const boost::regex uuid_form(
    "([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})");
  // The whole line has to match, which fixes the group lengths and so makes the offsets used below
  // valid.
  if (!bounded_regex_match(line, uuid_form))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The bios uuid is invalid.\n")));
    return false;
  }
  original_bios_uuid_ = lower_case(line);
  // SMBIOS stores the first three groups little-endian; vSphere shows them
  // byte-swapped.
  adjusted_bios_uuid_ = original_bios_uuid_;
  // The ranges step over the dashes at 8 and 13: "33221100-5544-7766-" at the start becomes
  // "00112233-4455-6677-", and the last two groups stay as they are.
  reverse_hex_bytes(adjusted_bios_uuid_, 0, 7);
  reverse_hex_bytes(adjusted_bios_uuid_, 9, 12);
  reverse_hex_bytes(adjusted_bios_uuid_, 14, 17);
  return true;
}

// The interval is in minutes, and the first pass comes one full interval after the call. The uuid
// is read before scheduling, so a machine without a usable one gets no timer.
bool Disk_Cleaner::open(unsigned int interval)
{
  if (timer_id_ != -1)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("VMware disk cleaner timer is already running.\n")));
    return false;
  }
  if (interval < MIN_INTERVAL || interval > MAX_INTERVAL)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware clean disks interval: %u, must be in [%u, %u]\n"), interval,
               MIN_INTERVAL, MAX_INTERVAL));
    return false;
  }
  if (!get_bios_uuid())
    return false;
  ACE_Time_Value const period(static_cast<time_t>(interval) * 60);
  long const id = Simple_Reactor::instance()->schedule_timer(this, nullptr, period, period);
  if (id < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to schedule VMware disk cleaner timer.\n")));
    return false;
  }
  timer_id_ = id;
  return true;
}

bool Disk_Cleaner::close()
{
  if (timer_id_ != -1)
  {
    Simple_Reactor::instance()->cancel_timer(timer_id_, nullptr, 1);
    timer_id_ = -1;
  }
  return true;
}

// host_ doubles as the flag for a registration: it is empty until push() succeeds and again after
// clean() completes.
bool Disk_Cleaner::empty()
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  return host_.empty();
}

// Keeps a single registration: while one exists, a call for any host answers true without
// contacting vSphere. The fields are written only after every check has passed, so a failure
// leaves nothing registered. The mutex stays held during the remote calls, so empty() and a timer
// pass wait for them.
bool Disk_Cleaner::push(const std::string &host_uuid)
{
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked())
    return false;
  if (!host_.empty())
    return true;

  VMware_Login login;
  if (!get_host_info(host_uuid, login))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMware login info of %C.\n"), host_uuid.c_str()));
    return false;
  }
  WebService_Util soap;
  if (!soap.login(login))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login in VMware %C, host_uuid: %C.\n"), login.host.c_str(),
               host_uuid.c_str()));
    return false;
  }
  std::string bios_uuid;
  // The machine may be known under either byte order, so the swapped form is tried first and then
  // the raw one. The form that was found is kept for clean().
  if (!adjusted_bios_uuid_.empty() && soap.vm_exists(adjusted_bios_uuid_.c_str(), false))
    bios_uuid = adjusted_bios_uuid_;
  else if (!original_bios_uuid_.empty() && soap.vm_exists(original_bios_uuid_.c_str(), false))
    bios_uuid = original_bios_uuid_;
  else
  {
    ACE_DEBUG((LM_INFO, ACE_TEXT("This host does not belong to VMware '%C'.\n"), login.host.c_str()));
    return false;
  }

  VM_Info info;
  if (!soap.get_vm_info(bios_uuid.c_str(), info))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM info from VMware uuid %C.\n"), bios_uuid.c_str()));
    return false;
  }
  std::vector<VM_Network> adapters;
  if (!soap.get_network_adapters(info.vm_uuid.c_str(), adapters))
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Failed to get MAC address from VM %C.\n"), info.vm_uuid.c_str()));
    return false;
  }
  // Must precede the recording: registering a clone would make clean() remove disks from the wrong
  // machine.
  if (!adapters_match_local(adapters, info.vm_name))
    return false;
  std::vector<VM_Disk_Info> disks;
  if (!soap.get_disk_info(bios_uuid.c_str(), 0, disks))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from VM %C.\n"), info.vm_name.c_str()));
    return false;
  }

  // Disks without a uuid cannot be recognised later, so they are left out here and clean() passes
  // over them too.
  original_disks_.clear();
  for (const VM_Disk_Info &disk : disks)
    if (!disk.disk_uuid.empty())
      original_disks_[disk.disk_uuid] = disk.disk_name;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Detected %d non-RDM disks on VMware '%C' VM '%C'.\n"),
             static_cast<int>(original_disks_.size()), login.host.c_str(), info.vm_name.c_str()));
  host_ = host_uuid;
  bios_uuid_ = bios_uuid;
  return true;
}

std::set<std::string> Disk_Cleaner::recorded_directories() const
{
  std::set<std::string> directories;
  for (const auto &disk : original_disks_)
  {
    std::string const directory = directory_of(get_disk_path(disk.second));
    if (!directory.empty())
      directories.insert(directory);
  }
  return directories;
}

// The caller holds mutex_, as the three fields must change together.
void Disk_Cleaner::clear_registration()
{
  original_disks_.clear();
  host_.clear();
  bios_uuid_.clear();
}

// Returns 0 on every path because ACE takes -1 as a request to drop the timer. The locks are taken
// in the order job lock, then mutex_.
int Disk_Cleaner::handle_timeout(const ACE_Time_Value &, const void *)
{
  if (empty())
    return 0;
  // While any VMware job of this host runs, it holds the lock shared and the
  // pass waits for the next expiry.
  ACE_Write_Guard<ACE_RW_Thread_Mutex> job_lock(Job_Mutex::get_rw(Host_Manager::instance()->uuid()), 0);
  // The 0 given to the guard makes it try once; a blocking wait would stall the reactor's thread
  // until the jobs end.
  if (!job_lock.locked())
    return 0;
  // host_ is tested again because the registration may have changed since empty() released the
  // mutex.
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked() || host_.empty())
    return 0;
  clean();
  return 0;
}

// Runs with mutex_ and the job lock held by handle_timeout(). A failure before the loop returns
// with the registration intact, so the next expiry tries again.
void Disk_Cleaner::clean()
{
  VMware_Login login;
  if (!get_host_info(host_, login))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMware login info of %C during cleaning.\n"), host_.c_str()));
    return;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Checking VMware residual HotAdd disks, address: %C, host_uuid: %C, bios_uuid: %C ...\n"),
             login.host.c_str(), host_.c_str(), bios_uuid_.c_str()));
  WebService_Util soap;
  if (!soap.login(login))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login in VMware %C, host_uuid: %C.\n"), login.host.c_str(),
               host_.c_str()));
    return;
  }
  VM_Info info;
  if (!soap.get_vm_info(bios_uuid_.c_str(), info))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM info from VMware uuid %C.\n"), bios_uuid_.c_str()));
    return;
  }
  std::vector<VM_Disk_Info> disks;
  if (!soap.get_disk_info(bios_uuid_.c_str(), 0, disks))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from VM %C.\n"), info.vm_name.c_str()));
    return;
  }

  // A disk in the directory of any recorded disk is the proxy's own, added
  // by the user; only disks from elsewhere are residual HotAdd disks.
  std::set<std::string> const own_directories = recorded_directories();
  for (const VM_Disk_Info &disk : disks)
  {
    if (disk.disk_uuid.empty() || original_disks_.count(disk.disk_uuid) != 0)
      continue;
    // With "[ds1] proxy/proxy.vmdk" recorded, a new "[ds1] proxy/data.vmdk" stays attached, while
    // "[ds1] web01/web01.vmdk" is removed.
    std::string const directory = directory_of(get_disk_path(disk.disk_name));
    if (!directory.empty() && own_directories.count(directory) != 0)
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Disk '%C' may have been added by user, skip it.\n"), disk.disk_name.c_str()));
      continue;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removing disk '%C' from VMware '%C' VM '%C'.\n"), disk.disk_name.c_str(),
               login.host.c_str(), info.vm_name.c_str()));
    // The keys come from this pass's listing, not from the record, which holds only uuids and
    // names.
    if (soap.remove_disk(info.vm_moid, disk.disk_key, disk.disk_ctrl_key, false))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Successfully removed disk '%C' from VM '%C'.\n"), disk.disk_name.c_str(),
                 info.vm_name.c_str()));
    else
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Failed to delete disk '%C' from VM '%C'.\n"), disk.disk_name.c_str(),
                 info.vm_name.c_str()));
  }
  clear_registration();
}
