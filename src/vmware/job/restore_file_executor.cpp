/*
 * Brings back single files of a machine's backup, one job entry after another, on the calling
 * thread. For an entry, restore() reads the wanted pieces from the catalogue record, connects the
 * shared storage client to the pool holding them, then hands them to the directory or the
 * datastore writer. The set of wanted ids is the shared tally: a writer erases an id once its file
 * is in place, and what remains makes the entry fail. Login must come first, as the datastore
 * writer uses that session, and a merge set stays mounted until the next entry or the end of the
 * run.
 */
#include "vmware/job/restore_file_executor.h"

#include "vmware/common/utils.h"
#include "vmware/job/restore_json_members.h"

#include "backup_set/common/backup_set_storage_selector.h"
#include "catalog/catalog_operator.h"
#include "http/upstream_json_restful_client.h"
#include "job/job_result.h"
#include "json_spirit/checked_extract.h"
#include "runtime/install_root.h"
#include "runtime/mkdir_p.h"
#include "utils/pool/pool_info_util.h"

#include <ace/Log_Msg.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace
{
  using restore_json::required;

  const char CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";
  const size_t BLOCK_SIZE = 8192;

  // An absolute path without "." or ".." components: a directory the job
  // names plainly.
  bool is_plain_directory(const std::string &path)
  {
    // Relative and empty paths are refused here, so the scan below can start behind the leading
    // slash.
    if (path.empty() || path[0] != '/')
      return false;
    size_t start = 1;
    // The bound includes path.size(), so a path ending in a slash yields one last empty part,
    // which is accepted, as are doubled slashes. For "/a/../b" the first part is "a" (start 1,
    // slash 2), the second is ".." (start 3, slash 5), and the path is refused.
    while (start <= path.size())
    {
      size_t const slash = std::min(path.find('/', start), path.size());
      std::string const part = path.substr(start, slash - start);
      if (part == "." || part == "..")
        return false;
      start = slash + 1;
    }
    return true;
  }

  // Closes a descriptor when it goes out of scope.
  class Fd_Holder
  {
  public:
    // Takes over the descriptor. A failed open may be passed in as it is: the negative value is
    // kept for the caller to test and is not closed.
    explicit Fd_Holder(int fd) : fd_(fd) {}
    ~Fd_Holder()
    {
      if (fd_ >= 0)
        ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
  };

  // Goes one level deep only: unlink does not remove a subdirectory, and rmdir then fails on the
  // directory that is not empty. That is enough for the upload directory, which gets plain files
  // named by piece id. Failures are not reported.
  void remove_tree(const std::string &dir)
  {
    DIR *d = ::opendir(dir.c_str());
    if (d != nullptr)
    {
      while (struct dirent *e = ::readdir(d))
      {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          ::unlink((dir + "/" + e->d_name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(dir.c_str());
  }
}

VMware_Restore_File_Executor::VMware_Restore_File_Executor(Job &job)
  : VMware_Executor_Base<VMware_Restore_Source, VMware_Restore_Options, Job_Event_Handler>(job)
{
}

VMware_Restore_File_Executor::~VMware_Restore_File_Executor()
{
  // After a finished run this does nothing, because execute_i() has already removed the directory
  // and cleared its name.
  remove_upload_directory();
}

std::string VMware_Restore_File_Executor::piece_file_name(const std::string &piece_name)
{
  // For "[ds1] vm1/vm1.nvram" the path is "vm1/vm1.nvram" and the name "vm1.nvram". A path that
  // ends in a slash leaves an empty name, which the callers treat as a file they can't restore.
  std::string const path = get_disk_path(piece_name);
  std::string::size_type const slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return std::string();
  // Control characters are refused. The cast matters where char is signed: the bytes of a UTF-8
  // name from 0x80 up would be negative there and would count as below 0x20.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::string();
  return name;
}

bool VMware_Restore_File_Executor::execute_i(const Action_Options *)
{
  // The guard is held until the method returns, so it covers the cleanup at the end too.
  Job_Guard_Ptr const guard = make_host_guard();
  if (!guard)
    return false;
  if (!read_login_info(login_info_))
    return false;
  if (!soap_.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  // A copy is taken because the storage settings are then applied on top of it, while the job's
  // own options stay const.
  io_options_ = options.io_options_;
  apply_reading_storage_settings(io_options_, options.channels_);

  bool succeeded = true;
  try
  {
    if (src_ == nullptr || src_->value()->type() != json_spirit::obj_type)
      throw std::runtime_error("the source is not an object");
    const json_spirit::Object &source = src_->value()->get_obj();
    const json_spirit::Array &entries = required(source, "entries", json_spirit::array_type).get_array();
    json_spirit::checked_extract(source)("pool_uuid", pool_uuid_);
    // A failed entry marks the whole run as failed but does not stop the ones after it.
    for (const json_spirit::Value &entry : entries)
      if (entry.type() == json_spirit::obj_type && !restore(entry.get_obj()))
        succeeded = false;
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse restore job source, %C\n"), e.what()));
    succeeded = false;
  }
  // restore() unmounts only what an earlier entry left, so the last entry's merge set is still
  // mounted here. The cleanup from here on also runs after a source that failed to parse.
  if (!umount_merge_set("Failed to umount merge backup set.\n"))
    succeeded = false;
  io_.disconnect();
  remove_upload_directory();
  // Only a pool named by the job itself is reported. One looked up from a catalogue record stays
  // local to restore() and never reaches pool_uuid_.
  if (!pool_uuid_.empty())
  {
    Job_Result::Restore_Path_Entry entry;
    entry.pool_uuid = pool_uuid_;
    job_.append_result(entry);
  }
  return succeeded;
}

// Returns true when nothing is mounted, so callers need not check first. The failure text is used
// as the log format itself and must therefore hold no percent directives.
bool VMware_Restore_File_Executor::umount_merge_set(const char *failure)
{
  if (!pool_mgr_.mounted())
    return true;
  if (pool_mgr_.umount_and_delete())
    return true;
  ACE_ERROR((LM_ERROR, failure));
  return false;
}

bool VMware_Restore_File_Executor::restore(const json_spirit::Object &params)
{
  // The set of the previous entry has to go before connect_to_storage() resets the pool manager
  // for this one. If it can't be unmounted, this entry is not attempted.
  if (!umount_merge_set("Failed to umount last merge backup set.\n"))
    return false;

  std::string catalog_uuid, type, path, datastore_moid;
  std::set<int> file_ids;
  try
  {
    catalog_uuid = required(params, "catalog_uuid", json_spirit::str_type).get_str();
    const json_spirit::Array &files = required(params, "files", json_spirit::array_type).get_array();
    type = required(params, "type", json_spirit::str_type).get_str();
    path = required(params, "path", json_spirit::str_type).get_str();
    json_spirit::checked_extract(params)("datastore_moid", datastore_moid);
    // The set folds repeated ids into one, so a file asked for twice is fetched and counted once.
    for (const json_spirit::Value &file : files)
      if (file.type() == json_spirit::int_type)
        file_ids.insert(static_cast<int>(file.get_int64()));
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse restore param, %C.\n"), e.what()));
    return false;
  }
  // An entry that asks for no files succeeds without touching the catalogue or the storage.
  if (file_ids.empty())
    return true;

  // The job's pool wins. Only when it is empty does the catalogue lookup get a pointer to fill in,
  // and the result goes into this local, so each entry of such a job finds its own pool.
  std::string pool = pool_uuid_;
  std::string snapshot;
  std::vector<Piece> pieces;
  if (!get_pieces_from_catalog(catalog_uuid, pieces, file_ids, snapshot, pool.empty() ? &pool : nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get backup pieces from catalog %C.\n"), catalog_uuid.c_str()));
    return false;
  }
  if (!connect_to_storage(pool, snapshot))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage.\n")));
    return false;
  }

  // Every type other than "datastore" is taken as a local directory. A true result means only that
  // the writer went through all pieces; single files that failed show up in file_ids below.
  bool const done = type == "datastore" ? restore_to_datastore(datastore_moid, path, pieces, file_ids)
                                        : restore_to_directory(path, pieces, file_ids);
  if (!done)
    return false;
  // Catches both files that failed to be written and ids the record doesn't have. With ids 3 and 5
  // wanted and only 3 in the catalogue, 5 remains, one file is logged and the entry fails.
  if (!file_ids.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Catalog %C has %d files that were not restored.\n"), catalog_uuid.c_str(),
               static_cast<int>(file_ids.size())));
    return false;
  }
  return true;
}

// Fetches one piece into a local path. The caller's open flags decide how the file is created, and
// removing a partial file after a failure is the caller's task.
bool VMware_Restore_File_Executor::download(const Piece &piece, const std::string &local, int open_flags)
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Downloading file %C(%C) to %C ...\n"), piece.name.c_str(), piece.path.c_str(),
             local.c_str()));
  if (!io_.get_file(piece.path, local, open_flags, BLOCK_SIZE, Client_IO_Ex::Progress()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get file %C to %C, %C.\n"), piece.path.c_str(), local.c_str(),
               io_.error()));
    return false;
  }
  // Counted per completed download, so a file whose rename or upload fails afterwards is still
  // included.
  act_.set_storage_size += io_.storage_size();
  return true;
}

bool VMware_Restore_File_Executor::restore_to_directory(const std::string &directory, const std::vector<Piece> &pieces,
                                                        std::set<int> &file_ids)
{
  if (!is_plain_directory(directory))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore files to %C, not an absolute path without '.' or '..'\n"),
               directory.c_str()));
    return false;
  }
  // The directory is opened once, without following a link in its place;
  // every file is then made through that descriptor, so nothing that
  // changes along the path later can send a file elsewhere.
  Fd_Holder dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open directory %C, errno=%d, %m\n"), directory.c_str(), errno));
    return false;
  }
  // The storage client takes a path, not a descriptor, so the open directory is given to it
  // through /proc. With descriptor 7 the prefix is "/proc/self/fd/7/", which is valid only while
  // dir stays open, hence its scope around the whole loop.
  std::string const through = "/proc/self/fd/" + std::to_string(dir.get()) + "/";
  for (const Piece &piece : pieces)
  {
    // Files already renamed into place stay there when the job is cancelled.
    if (canceled())
      return false;
    std::string const name = piece_file_name(piece.name);
    if (name.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore file %C, it has no plain file name\n"), piece.name.c_str()));
      continue;
    }
    // Piece 5 named "vm1.nvram" in process 1234 becomes ".vm1.nvram.1234.5.part". A leftover of
    // that name is unlinked first, since O_EXCL would make the download fail on it. The file lies
    // in the target directory because a rename can't cross filesystems.
    std::string const temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(piece.id) +
                                  ".part";
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    if (!download(piece, through + temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC))
    {
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      // The id stays in file_ids, which is how restore() learns of the failure while the other
      // pieces go on.
      continue;
    }
    // The rename replaces whatever held the name, a link included, without
    // following it.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to put file %C into %C, errno=%d, %m\n"), name.c_str(),
                 directory.c_str(), errno));
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      continue;
    }
    file_ids.erase(piece.id);
  }
  return true;
}

bool VMware_Restore_File_Executor::make_upload_directory()
{
  // Made on first use and then shared by all later datastore entries of the run.
  if (!upload_dir_.empty())
    return true;
  std::string const cache = product_path(CACHE_DIR);
  if (!mkdir_p(cache, 0750))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create directory %C\n"), cache.c_str()));
    return false;
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the pattern
  // holds the real name afterwards. upload_dir_ is set only on success, so after a failure there
  // is nothing to remove.
  std::string pattern = cache + "/restore-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create a temporary directory under %C, errno=%d, %m\n"), cache.c_str(),
               errno));
    return false;
  }
  upload_dir_ = pattern;
  return true;
}

void VMware_Restore_File_Executor::remove_upload_directory()
{
  if (upload_dir_.empty())
    return;
  remove_tree(upload_dir_);
  upload_dir_.clear();
}

bool VMware_Restore_File_Executor::restore_to_datastore(const std::string &datastore_moid, const std::string &path,
                                                        const std::vector<Piece> &pieces, std::set<int> &file_ids)
{
  std::string dc_path;
  if (datastore_moid.empty() || !soap_.get_dc_path_from_datastore(datastore_moid.c_str(), dc_path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datacenter from datastore %C\n"), datastore_moid.c_str()));
    return false;
  }
  // The target path has the same bracketed form as a piece name: "[ds1] restore/vm1" gives the
  // datastore "ds1" and the folder "restore/vm1".
  std::string const ds_name = get_datastore_name(path);
  std::string const folder = get_disk_path(path);
  if (ds_name.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse datastore path %C.\n"), path.c_str()));
    return false;
  }
  if (!make_upload_directory())
    return false;
  // The files go over one connection.
  HTTP_Session_var session;
  for (const Piece &piece : pieces)
  {
    if (canceled())
      return false;
    std::string const name = piece_file_name(piece.name);
    if (name.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore file %C, it has no plain file name\n"), piece.name.c_str()));
      continue;
    }
    // Named by id rather than by file name, so two pieces with the same file name don't meet here.
    std::string const local = upload_dir_ + "/" + std::to_string(piece.id);
    bool const downloaded = download(piece, local, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    // An empty folder means the root of the datastore, where a leading slash is avoided:
    // "vm1.nvram" instead of "/vm1.nvram".
    std::string const remote = folder + (folder.empty() ? "" : "/") + name;
    // A failed download skips the upload. The local copy is unlinked in either case before the
    // results are examined, so the directory holds no more than one file at a time.
    bool const uploaded = downloaded && http_file_access(session, login_info_, remote, local, dc_path, ds_name, false);
    ::unlink(local.c_str());
    if (!downloaded)
      continue;
    if (!uploaded)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload file %C to VMware datastore [%C] %C.\n"), local.c_str(),
                 ds_name.c_str(), folder.c_str()));
      continue;
    }
    file_ids.erase(piece.id);
  }
  return true;
}

// Appends the wanted pieces of one record to result. A null pool_uuid means the caller knows the
// pool already. snapshot_uuid is set only for a merge record, and connect_to_storage() decides by
// it whether to mount. Wanted ids that the record lacks are no error here; restore() finds them
// left over. After a false return, result may be partly filled.
bool VMware_Restore_File_Executor::get_pieces_from_catalog(const std::string &catalog_uuid,
                                                           std::vector<Piece> &result,
                                                           const std::set<int> &filter_ids,
                                                           std::string &snapshot_uuid, std::string *pool_uuid)
{
  Catalog_Operator op(-1, static_cast<int>(def_.max_retry_seconds));
  // The record is asked for by its own id and by the source's, so src_ must be set before this is
  // called.
  json_spirit::Object const filter{{"uuid", catalog_uuid},
                                   {"resource_uuid", src_->id()},
                                   {"cmode", "rb_orm_rows"},
                                   {"with_storages", "1"}};
  json_spirit::Value value;
  if (!op.get_view("vmware", "catalogs", filter, value) || value.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog %C\n"), catalog_uuid.c_str()));
    return false;
  }
  try
  {
    const json_spirit::Array &rows = required(value.get_obj(), "rows", json_spirit::array_type).get_array();
    if (rows.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog %C.\n"), catalog_uuid.c_str()));
      return false;
    }
    if (rows.front().type() != json_spirit::obj_type)
      throw std::runtime_error("the record is not an object");
    const json_spirit::Object &record = rows.front().get_obj();
    if (pool_uuid != nullptr)
      *pool_uuid =
        Backup_Set_Storage_Selector(required(record, "storages", json_spirit::array_type).get_array(), true)
          .pool_uuid();
    if (required(record, "type", json_spirit::str_type).get_str() == "merge")
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restore from merge backup set.\n")));
      snapshot_uuid = required(record, "snapshot_id", json_spirit::str_type).get_str();
    }
    for (const json_spirit::Value &element : required(record, "pieces", json_spirit::array_type).get_array())
    {
      if (element.type() != json_spirit::obj_type)
        continue;
      // A piece without this object throws and fails the whole record, even if nobody asked for
      // that piece. A missing or non-integer id only skips the piece.
      const json_spirit::Object &attrs =
        required(element.get_obj(), "extended_attrs", json_spirit::obj_type).get_obj();
      json_spirit::Object::const_iterator id = attrs.find("id");
      if (attrs.empty() || id == attrs.end() || id->second.type() != json_spirit::int_type ||
          filter_ids.count(static_cast<int>(id->second.get_int64())) == 0)
        continue;
      Piece piece;
      piece.id = static_cast<int>(id->second.get_int64());
      piece.name = required(attrs, "name", json_spirit::str_type).get_str();
      piece.size = required(attrs, "source_size", json_spirit::int_type).get_int64();
      piece.path = required(element.get_obj(), "path", json_spirit::str_type).get_str();
      // A negative size counts as 0. Cast directly, -1 would add 18446744073709551615 to the
      // totals.
      act_.size += static_cast<uint64_t>(std::max<int64_t>(piece.size, 0));
      act_.set_size += static_cast<uint64_t>(std::max<int64_t>(piece.size, 0));
      result.push_back(piece);
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get backup piece from catalog, %C.\n"), e.what()));
    return false;
  }
  return true;
}

// Order matters: for a merge set the snapshot is mounted before the client connects, because the
// target's last component is taken from the mount point.
bool VMware_Restore_File_Executor::connect_to_storage(const std::string &pool_uuid, const std::string &snapshot_uuid)
{
  io_.disconnect();
  Pool_Info pool;
  Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
  if (client == nullptr || !get_pool_info(*client, pool_uuid, nullptr, pool, false, nullptr, 0, -1, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool_info of %C\n"), pool_uuid.c_str()));
    return false;
  }
  Host_Manager *host = Host_Manager::instance();
  std::string const access_key = host != nullptr ? host->access_key() : std::string();
  if (!snapshot_uuid.empty())
  {
    if (!pool_mgr_.reset(pool.url, access_key, pool_uuid))
    {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to connect to storage server, reset image pool manager error, pool id: %C.\n"),
                 pool_uuid.c_str()));
      return false;
    }
    if (!pool_mgr_.create_and_mount(snapshot_uuid))
    {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to connect to storage server, create and mount snapshot %C int pool %C error.\n"),
                 snapshot_uuid.c_str(), pool_uuid.c_str()));
      return false;
    }
  }
  // The pool's settings go into a copy, so they don't carry over to an entry that reads from
  // another pool.
  Client_IO_Base::Options options = io_options_;
  set_options_by_pool(options, pool);
  // Without a snapshot the target is the source's id below the pool URL. With one mounted at
  // "/tank/snap1", the last component is "snap1" instead.
  std::string last = src_->id();
  if (!snapshot_uuid.empty())
  {
    const std::string &mount_point = pool_mgr_.mount_point();
    std::string::size_type const slash = mount_point.rfind('/');
    last = slash == std::string::npos ? mount_point : mount_point.substr(slash + 1);
  }
  std::string const target = pool.url + "/" + last;
  if (!io_.connect(target, options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to %C\n"), target.c_str()));
    return false;
  }
  return true;
}
