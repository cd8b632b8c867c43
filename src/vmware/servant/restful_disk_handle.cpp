/*
 * Reads a VMware flat extent over HTTP. Opening turns the disk's datastore path into a datastore
 * name, asks the web service for the datacenter path of the VM, downloads the small descriptor to
 * a local file and takes the extent's file name from it. It then connects the inherited Client_IO
 * to "/folder" and opens the extent beside the descriptor. Reads count in sectors and share
 * last_off_, the byte position where the connection stands, so that sequential reads go on without
 * a seek. They need an open that succeeded.
 */
#include "vmware/servant/restful_disk_handle.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_context.h"
#include "vmware/common/websvcs_utils.h"

#include "zolm/auto_unlink.h"
#include "zolm/http_helpers.h"
#include "zolm/http_query_string_builder.h"
#include "zolm/read_write_object.h"
#include "zolm/string_sprintf.h"

#include "http/base64.h"
#include "http/http_tls_context.h"
#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <iterator>
#include <memory>
#include <new>

namespace
{
const uint64_t SECTOR_SIZE = 512;
const char *const CACHE_DIR = "/var/cache/quorvan/kestrum3/vmware";

// The descriptor's read-write extent line: access, size in sectors, extent
// type, quoted file name. Compiled on first use.
const boost::regex &extent_line()
{
  // For example, RW 41943040 VMFS "disk-flat.vmdk" yields disk-flat.vmdk. Lines with another
  // access word, such as RDONLY, do not match, and whatever follows the closing quote is ignored.
  static const boost::regex pattern("RW\\s+\\d+\\s+[A-Za-z]+\\s+\"(.+)\"");
  return pattern;
}

std::string base_name(const std::string &path)
{
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part before the last slash: "a/b/c.vmdk" gives "a/b", while a name without a slash gives an
// empty string, which open takes as the datastore's root.
std::string dir_name(const std::string &path)
{
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The extent's file name from the first matching line; false when none.
bool find_extent_name(const std::string &descriptor, std::string &name)
{
  bool found = false;
  read_each_line(descriptor, [&](const std::string &line) {
    boost::smatch match;
    if (bounded_regex_search(line, match, extent_line()) && match.size() == 2)
    {
      // Only the last component is kept, so the extent is sought in the descriptor's own directory
      // whatever path the descriptor writes.
      name = base_name(match[1].str());
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

// The value of an HTTP Basic header: user "a" with password "b" is joined to "a:b" and becomes
// "Basic YTpi".
std::string basic_authorization(const VMware_Login &login_info)
{
  std::string const pair = string_sprintf("%s:%s", login_info.username.c_str(), login_info.password.c_str());
  Base64_Encoder encoded(pair.data(), pair.size(), false);
  return string_sprintf("Basic %s", encoded.get());
}

// "<path>?dcPath=<dc>&dsName=<ds>" with each path segment and both values
// percent-encoded, so that a blank, '#', '?', '&' or '%' in a name cannot
// change what is asked for.
std::string folder_resource(const std::string &extent_path, const std::string &dc_path, const std::string &ds_name)
{
  std::string resource;
  // Extent "vm 1/d-flat.vmdk" in datacenter DC and datastore ds becomes
  // "vm%201/d-flat.vmdk?dcPath=DC&dsName=ds".
  http_encode_string_i(extent_path.c_str(), HUT_FLAG_UPPERCASE, std::back_inserter(resource));
  resource += '?';
  HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> query(std::back_inserter(resource), false);
  query("dcPath", dc_path.c_str(), true, true, nullptr)("dsName", ds_name.c_str(), true, true, nullptr);
  return resource;
}
}

RESTful_Disk_Handle::RESTful_Disk_Handle(const VMware_Login &login_info, const std::string &vm_uuid,
                                         const std::string &disk_name)
{
  open(login_info, vm_uuid, disk_name);
}

RESTful_Disk_Handle::~RESTful_Disk_Handle() = default;

bool RESTful_Disk_Handle::open(const VMware_Login &login_info, const std::string &vm_uuid,
                               const std::string &disk_name)
{
  login_info_ = login_info;
  // Cleared before the first check, so each early return below leaves the handle reporting itself
  // as not open.
  opened_ = false;
  last_off_ = UINT64_MAX;

  std::string const ds_name = get_datastore_name(disk_name);
  if (ds_name.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore name from '%C'\n"), disk_name.c_str()));
    return false;
  }
  // This comes before the web service login, which would already send the credentials.
  if (!login_info_.ssl)
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Refusing to read disk '%C' through the datastore HTTP interface of '%C': it is not reached over TLS\n"),
               disk_name.c_str(), login_info_.host.c_str()));
    return false;
  }

  std::string dc_path;
  {
    WebService_Util soap(login_info_);
    if (!soap.login_status())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login to VMware server '%C'\n"), login_info_.host.c_str()));
      return false;
    }
    if (!soap.get_dc_path_from_vm(vm_uuid.c_str(), dc_path))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter, VM: '%C'\n"), vm_uuid.c_str()));
      return false;
    }
  }

  std::string const descriptor_path = get_disk_path(disk_name);
  Path_Conf const local(CACHE_DIR, vm_uuid.c_str(), true, base_name(descriptor_path).c_str(), 0750);
  std::string const local_path = local.valid() ? local.str() : std::string();
  // Holds the address of local_path, so it must be declared after that string and be destroyed
  // before it. It covers every return below, including a download that broke off halfway.
  Auto_Unlink remove_local = defer_unlink(&local_path);
  if (local_path.empty() || !http_file_access(login_info_, descriptor_path, local_path, dc_path, ds_name, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download vmdk desc file: '%C'.\n"), disk_name.c_str()));
    return false;
  }

  std::string extent_name;
  if (!find_extent_name(local_path, extent_name))
  {
    // The whole descriptor goes to the log, since it alone shows why no extent line matched.
    std::string content;
    read_each_line(local_path, [&](const std::string &line) {
      content += line;
      content += '\n';
      return true;
    });
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get flat disk name from vmdk desc file '%C', content: '%C'\n"),
               disk_name.c_str(), content.c_str()));
    return false;
  }
  std::string const dir = dir_name(descriptor_path);
  // For "[ds] vm/disk.vmdk" with extent "disk-flat.vmdk" this is "vm/disk-flat.vmdk"; a descriptor
  // in the root gives the bare extent name.
  std::string const extent_path = !dir.empty() && dir != "." ? dir + "/" + extent_name : extent_name;
  ACE_DEBUG((LM_INFO, ACE_TEXT("Opening VMware flat disk '%C' ...\n"), extent_path.c_str()));

  Options options;
  options.set_extra_option("Authorization", basic_authorization(login_info_));
  std::string const host = remove_ipv6_brackets(login_info_.host);
  HTTP_TLS_Context *trust = new (std::nothrow) HTTP_TLS_Context();
  if (trust == nullptr || !trust->valid() || !apply_vmware_tls_trust(*trust, host, login_info_.port))
  {
    // Until the context is handed to tls_context, this function owns it and must delete it;
    // deleting null is harmless.
    delete trust;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect VMware host '%C' through Client IO, %C.\n"),
               login_info_.host.c_str(), "no TLS trust for the endpoint"));
    return false;
  }
  // Must be set before connect, because the handshake there is what the trust settings apply to.
  tls_context(trust);
  if (!connect(PROTO_HTTP, host, login_info_.port, true, "/folder", options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect VMware host '%C' through Client IO, %C.\n"),
               login_info_.host.c_str(), error().c_str()));
    return false;
  }
  // The qualified name is needed: this class's own open hides the one of Client_IO.
  if (!Client_IO::open(folder_resource(extent_path, dc_path, ds_name), MODE_READ, 0, 0))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VMware flat disk '%C', %C.\n"), extent_path.c_str(),
               error().c_str()));
    return false;
  }
  opened_ = true;
  return true;
}

bool RESTful_Disk_Handle::read(uint64_t start, uint64_t num, uint8_t *buff)
{
  uint64_t const offset = start * SECTOR_SIZE;
  // Reading 2048 sectors from 0 leaves last_off_ at 1048576, so a following read from sector 2048
  // needs no seek. UINT64_MAX is no multiple of 512 and so never equals an offset, which forces a
  // seek on the first read.
  if (offset != last_off_)
  {
    if (seek(static_cast<int64_t>(offset), 0) < 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to seek to %Q, %C.\n"), offset, error().c_str()));
      return false;
    }
    last_off_ = offset;
  }
  uint64_t const length = num * SECTOR_SIZE;
  ssize_t const got = Client_IO::read(buff, static_cast<size_t>(length));
  // The sign is tested first, since a negative count cast to unsigned would look like a huge
  // length. A short read is a failure too: callers get all the sectors or false.
  if (got < 0 || static_cast<uint64_t>(got) != length)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %Q bytes, returned %q, %C.\n"), length,
               static_cast<long long>(got), got < 0 ? error().c_str() : "the extent ends before"));
    // After a failed or short read the position is unknown, so the next read has to seek.
    last_off_ = UINT64_MAX;
    return false;
  }
  last_off_ += length;
  return true;
}

bool RESTful_Disk_Handle::write(uint64_t, uint64_t, const uint8_t *)
{
  return false;
}

const char *RESTful_Disk_Handle::get_transport_mode() const
{
  return "http";
}
