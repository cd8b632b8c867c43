// WebService_Util: NFS datastores of an ESXi host, and file searches through
// the host's datastore browser.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/assign.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

namespace
{
  // The kind of file of a browser's file record. The class is compared
  // exactly: a subclass (a template's configuration file) is a plain "file".
  const char *file_kind(const ns1__FileInfo &file)
  {
    // typeid on a reference to a polymorphic object gives its run-time class, which is what makes
    // the exact comparison possible; a dynamic_cast would also accept the subclasses.
    const std::type_info &type = typeid(file);
    if (type == typeid(ns1__VmConfigFileInfo))
      return "config";
    if (type == typeid(ns1__VmDiskFileInfo))
      return "disk";
    if (type == typeid(ns1__FolderFileInfo))
      return "folder";
    if (type == typeid(ns1__VmSnapshotFileInfo))
      return "snapshot";
    if (type == typeid(ns1__IsoImageFileInfo))
      return "iso";
    if (type == typeid(ns1__FloppyImageFileInfo))
      return "floppy";
    if (type == typeid(ns1__VmNvramFileInfo))
      return "nvram";
    if (type == typeid(ns1__VmLogFileInfo))
      return "log";
    return "file";
  }

  // The separator between a folder path and a file path in it: none after
  // "/", a blank after the datastore's root "[ds]", "/" otherwise.
  const char *path_separator(const std::string &folder)
  {
    // back() needs a non-empty string; append_folder_result returns early for an empty folderPath
    // before it gets here.
    if (folder.back() == '/')
      return "";
    if (folder.back() == ']')
      return " ";
    return "/";
  }

  void append_folder_result(const ns1__HostDatastoreBrowserSearchResults &folder, bool absolute_path,
                            json_spirit::Array &results)
  {
    // A result without a folder path is dropped with all its files, even when only relative paths
    // are wanted.
    if (folder.folderPath == nullptr || folder.folderPath->empty())
      return;
    const std::string &folder_path = *folder.folderPath;
    for (const ns1__FileInfo *file : folder.file)
    {
      if (file == nullptr || file->path.empty())
        continue;
      std::string path = file->path;
      // With folder "[ds] vm1/" and file "a.vmdk" the result is "[ds] vm1/a.vmdk"; with folder
      // "[ds]" and file "a.iso" it is "[ds] a.iso". Without absolute_path the row holds the file's
      // own path and does not tell its folder, which matters when several folders were searched.
      if (absolute_path)
        path = folder_path + path_separator(folder_path) + file->path;
      // fileSize is optional, and a size that was not reported is written as 0.
      results.push_back(json_spirit::Object_Maker()("file", path)(
          "size", static_cast<int64_t>(file->fileSize != nullptr ? *file->fileSize : 0))("type", file_kind(*file)));
    }
  }
}

// Reaches the datastore system through the host's configManager property. datastore_system is set
// only on success and points into the fetched data, so a caller uses it for its request and does
// not free it.
bool WebService_Util::get_datastore_system(const std::string &host_moid,
                                           ns1__ManagedObjectReference *&datastore_system)
{
  ns1__ManagedObjectReference host;
  host.type = HOST_STR;
  host.__item = host_moid;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&host, "configManager", property))
    return false;
  const auto *config_manager = dynamic_cast<const ns1__HostConfigManager *>(property.val);
  ZOLM_RETURN_VAL_IF_NULL(config_manager, false);
  ZOLM_RETURN_VAL_IF_NULL(config_manager->datastoreSystem, false);
  datastore_system = config_manager->datastoreSystem;
  return true;
}

// Reads the vSphere version, finds the host's datastore system, then creates the datastore through
// it. datastore_moid is written only when the server returned a reference.
bool WebService_Util::add_nas_datastore(const std::string &host_moid, const NAS_Datastore &conf,
                                        std::string &datastore_moid)
{
  VM_Version version;
  if (!get_vsphere_version(version))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vSphere version.\n")));
    return false;
  }
  ns1__ManagedObjectReference *datastore_system = nullptr;
  if (!get_datastore_system(host_moid, datastore_system))
    return false;

  // spec.type takes a pointer, so the string has to be a variable that lives until
  // create_nas_datastore returns; the same goes for spec itself.
  std::string type = conf.nfsv3 ? ns1__HostFileSystemVolumeFileSystemType__NFS
                                : ns1__HostFileSystemVolumeFileSystemType__NFS41;
  ns1__HostNasVolumeSpec spec;
  spec.remoteHost = conf.host;
  spec.remotePath = conf.mountpoint;
  spec.localPath = conf.datastore_name;
  spec.accessMode = conf.readonly ? ns1__HostMountMode__readOnly : ns1__HostMountMode__readWrite;
  spec.type = &type;
  // remoteHostNames is filled only from VDDK_60 on, while remoteHost is set for every version, so
  // newer servers get the NFS host in both fields.
  if (version >= VDDK_60)
    spec.remoteHostNames.push_back(conf.host);

  ns1__CreateNasDatastoreRequestType req;
  req._USCOREthis = datastore_system;
  req.spec = &spec;
  _ns1__CreateNasDatastoreResponse res;
  if (!create_nas_datastore(&req, res) || res.returnval == nullptr)
    return false;
  datastore_moid = res.returnval->__item;
  return true;
}

bool WebService_Util::remove_datastore(std::string host_moid, std::string datastore_moid)
{
  ns1__ManagedObjectReference *datastore_system = nullptr;
  if (!get_datastore_system(host_moid, datastore_system))
    return false;
  ns1__ManagedObjectReference datastore;
  datastore.type = DATASTORE_STR;
  datastore.__item = datastore_moid;
  ns1__RemoveDatastoreRequestType req;
  req._USCOREthis = datastore_system;
  req.datastore = &datastore;
  _ns1__RemoveDatastoreResponse res;
  // Resolves to the overload that takes a request and a response, not to this method again.
  return remove_datastore(&req, res);
}

// Both routes end in search_datastore_i and differ only in its sub_folders argument.
bool WebService_Util::search_datastore_files(std::string host_moid, std::string path, std::string pattern,
                                             bool query_folder, bool absolute_path, bool recursion,
                                             json_spirit::Array &results)
{
  if (recursion)
    return search_datastore_sub_folders(host_moid, path, pattern, query_folder, absolute_path, results);
  return search_datastore(host_moid, path, pattern, query_folder, absolute_path, results);
}

bool WebService_Util::search_datastore(std::string host_moid, std::string path, std::string pattern,
                                       bool query_folder, bool absolute_path, json_spirit::Array &results)
{
  return search_datastore_i(host_moid, path, pattern, query_folder, absolute_path, false, results);
}

bool WebService_Util::search_datastore_sub_folders(std::string host_moid, std::string path, std::string pattern,
                                                   bool query_folder, bool absolute_path,
                                                   json_spirit::Array &results)
{
  return search_datastore_i(host_moid, path, pattern, query_folder, absolute_path, true, results);
}

// Runs a search in steps that depend on one another: find the host's datastore browser, start a
// search task, wait for it, then read its result. The two request types differ, but both are given
// the same spec and leave a task behind.
bool WebService_Util::search_datastore_i(const std::string &host_moid, const std::string &path,
                                         const std::string &pattern, bool query_folder, bool absolute_path,
                                         bool sub_folders, json_spirit::Array &results)
{
  // Cleared before anything can fail, so a failed search does not leave the rows of an earlier
  // one.
  results.clear();
  ns1__ManagedObjectReference host;
  host.type = HOST_STR;
  host.__item = host_moid;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&host, "datastoreBrowser", property))
    return false;
  auto *browser = dynamic_cast<ns1__ManagedObjectReference *>(property.val);
  ZOLM_RETURN_VAL_IF_NULL(browser, false);

  ns1__FileQueryFlags details;
  details.fileType = true;
  details.fileSize = true;
  details.modification = true;
  // fileOwner is an optional pointer field, so passing false needs a variable whose address stays
  // valid until the request has been sent.
  bool file_owner = false;
  details.fileOwner = &file_owner;
  ns1__FolderFileQuery folder_query;
  ns1__HostDatastoreBrowserSearchSpec spec;
  spec.details = &details;
  spec.matchPattern.push_back(pattern);
  if (query_folder)
    spec.query.push_back(&folder_query);

  bool sent = false;
  ns1__ManagedObjectReference *task = nullptr;
  if (sub_folders)
  {
    ns1__SearchDatastoreSubFoldersRequestType req;
    req._USCOREthis = browser;
    req.datastorePath = path;
    req.searchSpec = &spec;
    _ns1__SearchDatastoreSubFolders_USCORETaskResponse res;
    sent = search_datastore_sub_folders(&req, res);
    task = res.returnval;
  }
  else
  {
    ns1__SearchDatastoreRequestType req;
    req._USCOREthis = browser;
    req.datastorePath = path;
    req.searchSpec = &spec;
    _ns1__SearchDatastore_USCORETaskResponse res;
    sent = search_datastore(&req, res);
    task = res.returnval;
  }
  // This test comes before wait_for_task, which is therefore not called with a null task.
  if (sent && task == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get search task moref.\n")));
    return false;
  }
  // The short circuit keeps wait_for_task from running when the request itself failed.
  if (!sent || !wait_for_task(task))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to execute search task.\n")));
    return false;
  }
  return get_search_result(task, absolute_path, results);
}

// Appends to results and relies on the caller having waited for the task, because info->result
// must already be set.
bool WebService_Util::get_search_result(ns1__ManagedObjectReference *task, bool absolute_path,
                                        json_spirit::Array &results)
{
  ns1__ManagedObjectReference *moref = task;
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(task, "info", property))
    return false;
  const auto *info = dynamic_cast<const ns1__TaskInfo *>(property.val);
  if (info == nullptr || info->result == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get task result info\n")));
    return false;
  }
  // A search with sub-folders yields an array of folder results, a plain search a single one. A
  // result of another class adds no rows and still returns true.
  if (const auto *folders = dynamic_cast<const ns1__ArrayOfHostDatastoreBrowserSearchResults *>(info->result))
  {
    for (const ns1__HostDatastoreBrowserSearchResults *folder : folders->HostDatastoreBrowserSearchResults)
    {
      if (folder != nullptr)
        append_folder_result(*folder, absolute_path, results);
    }
  }
  else if (const auto *folder = dynamic_cast<const ns1__HostDatastoreBrowserSearchResults *>(info->result))
  {
    append_folder_result(*folder, absolute_path, results);
  }
  return true;
}
