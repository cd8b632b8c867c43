/*
 * Keeps a small locked JSON file for a machine taken out of vSphere's inventory, and uses files
 * left behind to register such machines again. write creates the file, locks it and flushes both
 * text and directory entry before it reports success; remove gives it up. recover_left lists the
 * directory and hands each path to recover_one, which goes on only if it gets the lock, the sign
 * that no holder is left, and if the record names the server it is connected to.
 */
#include "vmware/common/aside_record.h"

#include "vmware/common/held_file.h"
#include "vmware/common/websvcs_utils.h"

#include "json_spirit/json_params_helper.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace
{
  const char RECORD_DIR[] = "/var/opt/quorvan/kestrum3/$COMPONENT/vmware/aside";
  // A record is a few hundred bytes; a larger file is not one of ours.
  const size_t RECORD_LIMIT = 64 * 1024;

  bool write_all(int fd, const std::string &text)
  {
    // Emptied first so that no old tail remains. A short write counts as a failure, and the fsync
    // puts the text on disk before the caller unregisters the machine.
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::fsync(fd) == 0;
  }

  bool read_all(int fd, std::string &text)
  {
    // One byte over the limit is asked for, which shows an oversized file without a size query:
    // 65536 bytes pass, a longer file yields 65537 and is refused.
    text.assign(RECORD_LIMIT + 1, '\0');
    ssize_t const got = ::pread(fd, &text[0], text.size(), 0);
    if (got < 0 || static_cast<size_t>(got) > RECORD_LIMIT)
      return false;
    text.resize(static_cast<size_t>(got));
    return true;
  }

  // The directory entry survives a crash of the host as well.
  void sync_directory(const std::string &path)
  {
    std::string::size_type const slash = path.rfind('/');
    if (slash == std::string::npos)
      return;
    // Syncing a file does not secure its name, so the directory is synced itself. This is best
    // effort: a failure here is not reported.
    int const fd = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return;
    ::fsync(fd);
    ::close(fd);
  }

  // What parse takes from a record. The written pid is not among it: the lock, not a process id,
  // tells whether the holder lives.
  struct Recorded
  {
    std::string server;
    std::string instance_uuid;
    std::string vmx_path;
    VM_Info place;
  };

  bool text_of(const json_spirit::Object &object, const char *key, std::string &text)
  {
    const std::string *found = json_spirit::object_get_str(object, key);
    // An empty value is as useless for registering as a missing one, so both fail.
    if (found == nullptr || found->empty())
      return false;
    text = *found;
    return true;
  }

  // All seven fields are required. On false, recorded may be partly filled and must not be used.
  bool parse(const std::string &text, Recorded &recorded)
  {
    json_spirit::Value value;
    if (!json_spirit::read(text, value) || value.type() != json_spirit::obj_type)
      return false;
    const json_spirit::Object &object = value.get_obj();
    return text_of(object, "server", recorded.server) && text_of(object, "instance_uuid", recorded.instance_uuid) &&
           text_of(object, "vmx_path", recorded.vmx_path) && text_of(object, "name", recorded.place.vm_name) &&
           text_of(object, "folder_moid", recorded.place.folder_moid) &&
           text_of(object, "resource_pool_moid", recorded.place.resource_pool_moid) &&
           text_of(object, "host_moid", recorded.place.host_moid);
  }
}

Aside_Record::~Aside_Record()
{
  // Closing the descriptor also drops the lock, which opens the file to recover_left.
  if (fd_ >= 0)
    ::close(fd_);
}

std::string Aside_Record::directory(bool create)
{
  Path_Conf const conf(RECORD_DIR, nullptr, create, nullptr, 0750);
  return conf.valid() ? conf.str() : std::string();
}

bool Aside_Record::write(const std::string &server, const std::string &instance_uuid, const std::string &vmx_path,
                         const VM_Info &place)
{
  // An object holds one record at most; without this, the earlier descriptor would be overwritten
  // and leak with its lock.
  remove();
  std::string const dir = directory(true);
  std::string const path = dir.empty() ? std::string() : dir + "/" + held_file::safe_name(instance_uuid);
  // A record that is there already belongs to a machine still out of the
  // inventory: it is never written over.
  int const fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record VM %C before it is set aside, %m\n"), place.vm_name.c_str()));
    return false;
  }
  // Locked before the text is written, so that recover_one cannot take a half-written record while
  // its writer lives.
  struct flock lock = held_file::whole_file(F_WRLCK);
  json_spirit::Object const record{{"server", server},
                                   {"instance_uuid", instance_uuid},
                                   {"vmx_path", vmx_path},
                                   {"name", place.vm_name},
                                   {"folder_moid", place.folder_moid},
                                   {"resource_pool_moid", place.resource_pool_moid},
                                   {"host_moid", place.host_moid},
                                   {"pid", static_cast<int>(::getpid())}};
  // F_OFD_SETLK fails at once instead of waiting. Its lock belongs to the open file, not the
  // process, so it also keeps out another thread here that opens the same record.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || !write_all(fd, json_spirit::write_string(json_spirit::Value(record))))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record VM %C before it is set aside, %m\n"), place.vm_name.c_str()));
    ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  sync_directory(path);
  // The members are set only now, so a failed write leaves the object holding nothing.
  fd_ = fd;
  path_ = path;
  return true;
}

void Aside_Record::remove()
{
  held_file::release(fd_, path_);
}

void Aside_Record::recover_left(WebService_Util &soap, const Before_Register &before_register)
{
  // Recovery does not create the directory: without one there is nothing to recover.
  std::string const dir = directory(false);
  DIR *listing = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (listing == nullptr)
    return;
  // The names are collected before any work, because recover_one deletes files from the directory
  // being listed.
  std::vector<std::string> paths;
  while (struct dirent *entry = ::readdir(listing))
    if (entry->d_name[0] != '.')
      paths.push_back(dir + "/" + entry->d_name);
  ::closedir(listing);
  // Records are settled one by one; a failure in one does not stop the rest.
  for (const std::string &path : paths)
    recover_one(soap, path, before_register);
}

void Aside_Record::recover_one(WebService_Util &soap, const std::string &path, const Before_Register &before_register)
{
  // Opened for writing although it is only read, because a write lock requires it.
  int const fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  // Held: its job lives and settles the machine itself.
  struct flock lock = held_file::whole_file(F_WRLCK);
  // The name is checked after locking, since the holder may have removed the file between the open
  // and the lock.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || !held_file::still_named(fd, path))
  {
    ::close(fd);
    return;
  }
  std::string text;
  Recorded recorded;
  if (!read_all(fd, text) || !parse(text, recorded))
  {
    // Kept: it may be all that points at a machine's files.
    ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping the unreadable record %C of a VM set aside\n"), path.c_str()));
    ::close(fd);
    return;
  }
  // The folder, pool and host ids mean something on their own server only.
  if (recorded.server != soap.server())
  {
    ::close(fd);
    return;
  }
  const std::string &name = recorded.place.vm_name;
  // All three tests must hold: a machine with this instance UUID but another configuration file
  // does not count as the recorded one.
  std::string registered_path;
  if (soap.vm_exists(recorded.instance_uuid.c_str(), false) &&
      soap.get_config_path(recorded.instance_uuid.c_str(), registered_path) && registered_path == recorded.vmx_path)
  {
    ACE_DEBUG((LM_INFO, ACE_TEXT("VM %C set aside by a job that ended is registered again already\n"), name.c_str()));
    ::unlink(path.c_str());
    ::close(fd);
    return;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C was set aside by a job that ended before it put it back, registering it "
                                  "again from %C\n"),
             name.c_str(), recorded.vmx_path.c_str()));
  // Called only once the recorded machine is known not to be registered, so clearing the name does
  // not hit that machine itself.
  if (before_register)
    before_register(soap, recorded.place.folder_moid);
  // A copy, so that whatever register_vm changes in it leaves name, a reference into recorded, as
  // it was.
  VM_Info place = recorded.place;
  // The lock is held throughout, so two recovering processes cannot register the same machine at
  // once. On success the file is deleted before the lock goes.
  if (soap.register_vm(recorded.vmx_path, place))
  {
    ACE_DEBUG((LM_INFO, ACE_TEXT("VM %C set aside by a job that ended is registered again\n"), name.c_str()));
    ::unlink(path.c_str());
  }
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register VM %C again from %C, its record stays for a later run\n"),
               name.c_str(), recorded.vmx_path.c_str()));
  ::close(fd);
}
