// WebService_Util: directories and files inside a running machine's guest,
// through the guest operations manager, with a guest account.

#include "vmware/common/websvcs_utils.h"

#include "http/http_defs.h"
#include "http/http_file.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/uri.h"
#include "vmware/common/vmware_tls_context.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_stat.h>

#include <cerrno>
#include <memory>
#include <new>

namespace
{
  // Seconds each of the upload's connect, send and receive may take.
  const unsigned int TRANSFER_TIMEOUT = 120;
  const int CONNECT_ATTEMPTS = 3;

  // The machine and the guest account a request of the guest file manager
  // addresses, as the request carries them. The request points at them, so
  // they outlive the call.
  struct Guest_Target
  {
    // Copies the moid and the account, so the caller's strings need not outlive the constructor;
    // the target itself must outlive the request.
    Guest_Target(const std::string &vm_moid, const WebService_Util::Guest_Authentication &auth)
    {
      vm.type = VM_STR;
      vm.__item = vm_moid;
      credentials.username = auth.username;
      credentials.password = auth.password;
      // The operation is not to run in the desktop session of a logged-on user.
      credentials.interactiveSession = false;
    }

    // A template because each guest operation has its own request class, and these three members
    // are what they have in common.
    template <class Request>
    void address(Request &req, ns1__ManagedObjectReference *file_manager)
    {
      req._USCOREthis = file_manager;
      req.vm = &vm;
      req.auth = &credentials;
    }

    ns1__ManagedObjectReference vm;
    ns1__NamePasswordAuthentication credentials;
  };

  // The URL without its query: the query of a transfer URL carries the
  // ticket that lets anyone write the file, so it is never logged.
  std::string loggable_url(const std::string &url)
  {
    // With no question mark find gives npos, and substr then keeps the whole text. With one,
    // /f?t=1 becomes /f.
    return url.substr(0, url.find('?'));
  }

  // An IPv6 host may be stored in the bracketed form URLs use, while the session is opened with
  // the bare host.
  std::string without_brackets(const std::string &host)
  {
    // The size test keeps front and back away from an empty string. [abc] has five characters, so
    // substr(1, 3) gives abc.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
      return host.substr(1, host.size() - 2);
    return host;
  }

  // Copies what the guest reported about one file. Attributes are optional as a whole and one by
  // one, and what is absent is not written, so the caller should pass a fresh Guest_File.
  void fill_guest_file(const ns1__GuestFileInfo &info, Guest_File &file)
  {
    file.path = info.path;
    file.type = info.type;
    file.size = static_cast<uint64_t>(info.size);
    const ns1__GuestFileAttributes *attributes = info.attributes;
    if (attributes == nullptr)
      return;
    if (attributes->modificationTime != nullptr)
      file.mtime = *attributes->modificationTime;
    if (attributes->accessTime != nullptr)
      file.atime = *attributes->accessTime;
    if (attributes->symlinkTarget != nullptr)
      file.symlink_target = *attributes->symlinkTarget;
    // The class of the attributes tells the kind of guest. If it is neither of the two, os_type is
    // not set, but the common fields above are still filled.
    if (const auto *posix = dynamic_cast<const ns1__GuestPosixFileAttributes *>(attributes))
    {
      file.os_type = "posix";
      if (posix->ownerId != nullptr)
        file.owner_id = *posix->ownerId;
      if (posix->groupId != nullptr)
        file.group_id = *posix->groupId;
      if (posix->permissions != nullptr)
        file.perms = *posix->permissions;
    }
    else if (const auto *windows = dynamic_cast<const ns1__GuestWindowsFileAttributes *>(attributes))
    {
      file.os_type = "windows";
      if (windows->hidden != nullptr)
        file.hidden = *windows->hidden;
      if (windows->readOnly != nullptr)
        file.readonly = *windows->readOnly;
      if (windows->createTime != nullptr)
        file.create_time = *windows->createTime;
    }
  }
}

// The file manager is a property of the guest operations manager, so it is read anew on each call.
// True means that file_manager is not null; any failure is logged here, and callers just return.
bool WebService_Util::get_guest_file_manager(ns1__ManagedObjectReference *&file_manager)
{
  if (service_content_ != nullptr && service_content_->guestOperationsManager != nullptr)
  {
    ns1__DynamicProperty property;
    if (get_dynamic_property(service_content_->guestOperationsManager, "fileManager", property))
    {
      file_manager = dynamic_cast<ns1__ManagedObjectReference *>(property.val);
      if (file_manager != nullptr)
        return true;
    }
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get fileManager.\n")));
  return false;
}

bool WebService_Util::guest_create_directory(std::string vm_moid, std::string path, Guest_Authentication auth,
                                             bool recursive)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(path, false);
  ns1__ManagedObjectReference *file_manager = nullptr;
  if (!get_guest_file_manager(file_manager))
    return false;

  Guest_Target target(vm_moid, auth);
  ns1__MakeDirectoryInGuestRequestType req;
  target.address(req, file_manager);
  req.directoryPath = path;
  // With this off, the parent directory must already exist in the guest.
  req.createParentDirectories = recursive;
  _ns1__MakeDirectoryInGuestResponse res;
  if (!make_directory_in_guest(&req, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create directory in guest.\n")));
    return false;
  }
  return true;
}

// Uploads in two steps: the guest file manager is told the target path and size and answers with a
// URL, then the bytes go to that URL in an HTTP PUT. The local file is checked first, so a bad
// path costs no request.
bool WebService_Util::guest_put_file(const std::string &vm_moid, const std::string &local_path,
                                     const std::string &remote_path, Guest_Authentication auth, bool overwrite)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(local_path, false);
  ZOLM_RETURN_VAL_IF_EMPTY(remote_path, false);

  ACE_stat status;
  bool const found = ACE_OS::stat(local_path.c_str(), &status) == 0;
  if (!found || !S_ISREG(status.st_mode))
  {
    // After a successful stat errno does not describe the problem, so it is set for the log's %m:
    // EISDIR for a directory, EINVAL for something like a pipe. If stat failed, its own errno is
    // kept.
    if (found)
      errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    ACE_ERROR((LM_ERROR, ACE_TEXT("File %C is not a regular file, errno=%d, %m.\n"), local_path.c_str(), errno));
    return false;
  }

  ns1__ManagedObjectReference *file_manager = nullptr;
  if (!get_guest_file_manager(file_manager))
    return false;

  Guest_Target target(vm_moid, auth);
  // Left unfilled, so no owner, permissions or times are asked for. The request points at it, so
  // it has to live until the call is done.
  ns1__GuestFileAttributes attributes;
  ns1__InitiateFileTransferToGuestRequestType req;
  target.address(req, file_manager);
  req.guestFilePath = remote_path;
  req.fileAttributes = &attributes;
  // The size is announced from the stat above, before the bytes are sent, so the local file must
  // not change in between.
  req.fileSize = static_cast<LONG64>(status.st_size);
  req.overwrite = overwrite;
  _ns1__InitiateFileTransferToGuestResponse res;
  // An empty URL counts as failure even when the call succeeds, as there would be nowhere to send
  // the file.
  if (!initiate_file_transfer_to_guest(&req, res) || res.returnval.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to initiate file transfer to guest.\n")));
    return false;
  }

  URI uri;
  if (!URI_Parser::parse(res.returnval, uri))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse url %C.\n"), loggable_url(res.returnval).c_str()));
    return false;
  }
  // "*" stands for the host this session talks to.
  std::string const host = uri.host() == "*" ? without_brackets(login_info_.host) : uri.host();

  // The smart pointer frees the context if the trust setup below fails; release() in the create
  // call ends that ownership.
  std::unique_ptr<ACE_SSL_Context> context(new (std::nothrow) ACE_SSL_Context());
  if (!context)
  {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create session\n")));
    return false;
  }
  // Needs the resolved host, not the "*", and has to come before the session takes the context.
  // For a URL without SSL the context goes in as constructed.
  if (uri.ssl() && !apply_vmware_tls_trust(*context, host, uri.port()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create session\n")));
    return false;
  }
  HTTP_Session_var session =
      HTTP_Session_Factory::create(host.c_str(), uri.port(), uri.ssl(), nullptr, CONNECT_ATTEMPTS, context.release(),
                                   true, TRANSFER_TIMEOUT, TRANSFER_TIMEOUT, TRANSFER_TIMEOUT, 0);
  if (!session)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create session\n")));
    return false;
  }

  // Path and query are handed over separately. Leaving out the query would lose the ticket and
  // with it the right to write the file.
  HTTP_Request request(HTTP_METHOD_PUT, uri.path().c_str());
  request.query_string() = uri.query();
  if (!http_session_post_file(session, request, local_path.c_str(), HTTP_METHOD_PUT, false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload file to VMware.\n")));
    return false;
  }
  return true;
}

// Lists files under a guest path, optionally one page at a time: index says where to start,
// max_results how many to return, and remaining receives how many are left. results is replaced on
// success and untouched on failure.
bool WebService_Util::guest_list_files(const std::string &vm_moid, Guest_Authentication auth,
                                       const std::string &query_path, const int *index, const int *max_results,
                                       std::vector<Guest_File> &results, const char *match_pattern, int *remaining)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  ns1__ManagedObjectReference *file_manager = nullptr;
  if (!get_guest_file_manager(file_manager))
    return false;

  Guest_Target target(vm_moid, auth);
  // The request holds pointers, and null leaves an option out. A null index is therefore not sent,
  // while an index of 0 is sent as 0. The copies have to live until the call is done.
  int index_value = index != nullptr ? *index : 0;
  int max_value = max_results != nullptr ? *max_results : 0;
  std::string pattern = match_pattern != nullptr ? match_pattern : "";
  ns1__ListFilesInGuestRequestType req;
  target.address(req, file_manager);
  req.filePath = query_path;
  req.index = index != nullptr ? &index_value : nullptr;
  req.maxResults = max_results != nullptr ? &max_value : nullptr;
  // An empty pattern is treated like a null one and not sent as a filter.
  req.matchPattern = pattern.empty() ? nullptr : &pattern;
  _ns1__ListFilesInGuestResponse res;
  if (!list_files_in_guest(&req, res) || res.returnval == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list files in guest.\n")));
    return false;
  }
  if (remaining != nullptr)
    *remaining = res.returnval->remaining;
  results.clear();
  for (const ns1__GuestFileInfo *info : res.returnval->files)
  {
    if (info == nullptr)
      continue;
    Guest_File file;
    fill_guest_file(*info, file);
    results.push_back(file);
  }
  return true;
}
