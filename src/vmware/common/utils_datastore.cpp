// Datastore paths ("[ds] dir/file") and the transfer of single files through
// the datastore HTTP interface ("/folder/<path>?dcPath=..&dsName=..").

#include "vmware/common/utils.h"

#include "vmware/common/vmware_tls_context.h"
#include "zolm/http_helpers.h"
#include "zolm/http_query_string_builder.h"
#include "zolm/smart_ptr_macros.h"
#include "zolm/string_sprintf.h"

#include "http/base64.h"
#include "http/http_defs.h"
#include "http/http_file.h"
#include "http/http_request.h"
#include "http/http_session.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_stat.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace
{
// Takes datastore names apart and moves single files to and from vSphere over HTTP. A transfer
// puts the encoded path, the datacenter and datastore names and the Authorization header into a
// request, opens a session if the caller brought none, and then downloads or uploads as the flag
// says. The session is passed by reference, so one connection can serve several transfers. errno
// carries the reason for a missing session from open_vsphere_http_session back to
// http_file_access.
const char *const VOLUMES_PREFIX = "/vmfs/volumes/";
const unsigned int TRANSFER_TIMEOUT = 120;
const int CONNECT_ATTEMPTS = 3;

// Each segment of the path percent-encoded, the '/' between them kept: a
// blank, '#', '?' or '%' in a file name must not change what is asked for.
std::string folder_path(const std::string &remote_path)
{
  // "vm 1/a.vmdk" becomes "/folder/vm%201/a.vmdk". The path must be relative to the datastore; the
  // datastore itself is named in the query string.
  std::string path = "/folder/";
  http_encode_string_i(remote_path.c_str(), HUT_FLAG_UPPERCASE, std::back_inserter(path));
  return path;
}

// The Authorization value; the caller wipes it once the request holds its
// copy. Every buffer is sized up front so that no reallocation leaves a stray
// copy of the password behind in freed memory.
std::string basic_credentials(const VMware_Login &login_info)
{
  std::string pair;
  // Room for the user name, one ':' and the password, so the appends below never outgrow the
  // buffer.
  pair.reserve(login_info.username.size() + 1 + login_info.password.size());
  pair.append(login_info.username).append(1, ':').append(login_info.password);
  Base64_Encoder const encoded(pair.data(), pair.size(), false);
  OPENSSL_cleanse(&pair[0], pair.size());
  std::string credentials;
  // The 6 is the length of "Basic " with its blank.
  credentials.reserve(6 + encoded.length());
  credentials.append("Basic ").append(encoded.str());
  return credentials;
}

// Used for log lines only: a file that cannot be examined gives -1 and does not fail the transfer.
long long file_size(const std::string &path)
{
  ACE_stat st;
  return ACE_OS::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
}

// "[ds1] vm/a.vmdk" has its ']' at 4, so three characters from index 1 give "ds1". Index 0 is
// taken to be the '['. A name without ']' or with nothing between the brackets, as in "[]", gives
// an empty string.
std::string get_datastore_name(const std::string &name)
{
  size_t const close = name.find(']');
  if (close == std::string::npos || close < 2)
    return std::string();
  return name.substr(1, close - 1);
}

// Skips the ']' and the one blank after it: in "[ds1] vm/a.vmdk" the path starts at 4 + 2 = 6,
// giving "vm/a.vmdk". "[ds1] " has size 6, so nothing is left and the result is empty.
std::string get_disk_path(const std::string &name)
{
  size_t const close = name.find(']');
  if (close == std::string::npos || close + 2 >= name.size())
    return std::string();
  return name.substr(close + 2);
}

// Cuts at the first '/' after the volume name: "/vmfs/volumes/ds1/vm/a.vmdk" gives
// "/vmfs/volumes/ds1". A path that ends at the volume name has no such slash and gives an empty
// string, as does one outside the prefix.
std::string get_datastore_path(const std::string &name)
{
  size_t const prefix_length = std::char_traits<char>::length(VOLUMES_PREFIX);
  if (name.compare(0, prefix_length, VOLUMES_PREFIX) != 0)
    return std::string();
  size_t const slash = name.find('/', prefix_length);
  if (slash == std::string::npos)
    return std::string();
  return name.substr(0, slash);
}

// "[fe80::1]" becomes "fe80::1"; a name or an address without both brackets comes back unchanged.
std::string remove_ipv6_brackets(const std::string &ip)
{
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']')
    return ip.substr(1, ip.size() - 2);
  return ip;
}

// The blanks must go over the value while the header still holds it; dropping the header first
// would release the memory with the credentials in it. A request without the header skips the
// overwriting.
void wipe_authorization(HTTP_Request &request)
{
  // An assignment of the same length reuses the buffer.
  if (const char *value = request.headers().get(HTTP_HEAD_AUTHORIZATION))
    request.headers().put(HTTP_HEAD_AUTHORIZATION, std::string(std::strlen(value), ' ').c_str(), true);
  request.headers().put(HTTP_HEAD_AUTHORIZATION, nullptr, true);
}

// Returns an empty session on failure. The host is used without IPv6 brackets both for the TLS
// context and for the connection.
HTTP_Session_var open_vsphere_http_session(const VMware_Login &login_info)
{
  std::string const host = remove_ipv6_brackets(login_info.host);
  // Plain HTTP needs no context, but the factory takes one all the same.
  std::unique_ptr<HTTP_TLS_Context> owned(login_info.ssl ? new_vmware_tls_context(host, login_info.port)
                                                          : new (std::nothrow) HTTP_TLS_Context());
  if (!owned)
  {
    // new (std::nothrow) reports failure only by a null pointer, so errno is set here for
    // http_file_access to find.
    if (!login_info.ssl)
      errno = ENOMEM;
    return HTTP_Session_var();
  }
  // release() gives the context up to the factory, so owned must not be used after this call.
  return HTTP_Session_Factory::create(host.c_str(), login_info.port, login_info.ssl, nullptr,
                                      CONNECT_ATTEMPTS, owned.release(), true, TRANSFER_TIMEOUT,
                                      TRANSFER_TIMEOUT, TRANSFER_TIMEOUT, 0);
}

// For a single transfer: the session lives only as long as this call.
bool http_file_access(const VMware_Login &login_info, const std::string &remote_path,
                      const std::string &local_path, const std::string &dc_path,
                      const std::string &ds_name, bool download)
{
  HTTP_Session_var session;
  return http_file_access(session, login_info, remote_path, local_path, dc_path, ds_name, download);
}

// An empty session is opened here and left with the caller, who can pass it to the next call. A
// session that is already set is used as it is, so it must belong to the same host as login_info.
bool http_file_access(HTTP_Session_var &session, const VMware_Login &login_info, const std::string &remote_path,
                      const std::string &local_path, const std::string &dc_path, const std::string &ds_name,
                      bool download)
{
  // Declared before wipe_request, and so destroyed after it: the wiping still finds a live
  // request. The GET holds for downloads; an upload passes PUT to the post call below.
  HTTP_Request request(HTTP_METHOD_GET, folder_path(remote_path).c_str(), true);
  HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> query(
      std::back_inserter(request.query_string()), false);
  query("dcPath", dc_path.c_str(), true, true, nullptr)("dsName", ds_name.c_str(), true, true, nullptr);
  {
    std::string credentials = basic_credentials(login_info);
    request.headers().put(HTTP_HEAD_AUTHORIZATION, credentials.c_str(), true);
    OPENSSL_cleanse(&credentials[0], credentials.size());
  }
  // The credentials stay in the request only while it is in use.
  auto wipe_request = make_deleter([&request] { wipe_authorization(request); });

  // Cleared because errno is tested after the session is opened: an old ENOMEM would hide the log
  // line for another failure.
  errno = 0;
  if (!session)
    session = open_vsphere_http_session(login_info);
  if (!session)
  {
    if (errno == ENOMEM)
      return false;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create session\n")));
    return false;
  }

  if (download)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Downloading file from vSphere ...\n")));
    if (!http_session_get_file(session, request, local_path.c_str()))
      return false;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("File has been downloaded to %C with a size of %q bytes\n"),
               local_path.c_str(), file_size(local_path)));
    return true;
  }

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Uploading file to vSphere with a size of %q bytes ...\n"),
             file_size(local_path)));
  if (!http_session_post_file(session, request, local_path.c_str(), HTTP_METHOD_PUT, true))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("File has been uploaded\n")));
  return true;
}
