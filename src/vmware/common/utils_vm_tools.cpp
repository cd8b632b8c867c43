// The VMware Tools lines of disk descriptors: read from a backed-up
// descriptor, written back into a restored one.

#include "vmware/common/utils.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/machine_cache.h"
#include "vmware/common/vm_tools_info_filter.h"
#include "vmware/common/websvcs_utils.h"
#include "zolm/auto_unlink.h"
#include "zolm/check_macros.h"
#include "zolm/read_write_object.h"

#include "ace_ext/fstream.h"

#include <ace/Log_Msg.h>

#include <boost/regex.hpp>

#include <fcntl.h>

namespace
{
const boost::regex RE_FILE("\\[(.+)\\] (.+)", boost::regex::perl);
const boost::regex RE_TOOLS_INSTALL_TYPE("ddb\\.toolsInstallType = \"(\\d+)\"", boost::regex::perl);
const boost::regex RE_TOOLS_VERSION("ddb\\.toolsVersion = \"(\\d+)\"", boost::regex::perl);
// Any line that sets one of the two keys, whatever its form.
const boost::regex RE_TOOLS_KEY("\\s*ddb\\.(toolsInstallType|toolsVersion)\\s*=.*", boost::regex::perl);

// Descriptor values are written between double quotes on one line: only
// digits are taken (a quote or a line break would add lines of its own).
const size_t MAX_TOOLS_VALUE_LENGTH = 10;

bool is_tools_value(const std::string &value)
{
  if (value.empty() || value.size() > MAX_TOOLS_VALUE_LENGTH)
    return false;
  for (char c : value)
  {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

std::string last_component(const std::string &path)
{
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the descriptor at from into to without its Tools lines, then adds
// the two new ones. False (after a log line) unless every byte was read and
// written: what is at to is then not to be used.
bool write_descriptor(const std::string &from, const std::string &to, const std::string &install_type,
                      const std::string &version)
{
  ACE_ifstream input(8192);
  if (input.open(from.c_str(), O_CLOEXEC | O_NOFOLLOW) != 0)
  {
    errno = input.last_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open file %C to read, errno=%d, %m.\n"), from.c_str(),
               input.last_error()));
    return false;
  }
  ACE_ofstream output(8192);
  if (output.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640, false) != 0)
  {
    errno = output.last_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open file %C to write, errno=%d, %m.\n"), to.c_str(),
               output.last_error()));
    return false;
  }
  VM_Tools_Info_Filter filter;
  bool ok = edit_text_stream(input, output, filter, true) && input.last_error() == 0;
  if (ok)
  {
    output << "ddb.toolsInstallType = \"" << install_type << "\"\n";
    output << "ddb.toolsVersion = \"" << version << "\"\n";
    output.flush();
    ok = static_cast<bool>(output);
  }
  // A full disk may show only when the last buffer is written out.
  if (output.close() != 0)
    ok = false;
  input.close();
  if (!ok)
  {
    int const error = input.last_error() != 0 ? input.last_error() : output.last_error();
    errno = error;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the new disk descriptor %C from %C, errno=%d, %m.\n"),
               to.c_str(), from.c_str(), error));
  }
  return ok;
}
}

VM_Tools_Info_Filter::~VM_Tools_Info_Filter() = default;

bool VM_Tools_Info_Filter::handle_line(const std::string &line, std::ostream &os)
{
  if (bounded_regex_match(line, RE_TOOLS_INSTALL_TYPE) || bounded_regex_match(line, RE_TOOLS_VERSION))
    return true;
  if (bounded_regex_match(line, RE_TOOLS_KEY))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the VMware Tools line of the disk descriptor: %C\n"),
               line.c_str()));
    return false;
  }
  os << line << '\n';
  return true;
}

bool parse_vm_tools_info(const char *path, std::string &tools_install_type, std::string &tools_version)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(path, false);
  tools_install_type.clear();
  tools_version.clear();
  bool const read = read_each_line(path, [&](const std::string &line) {
    boost::smatch match;
    if (tools_install_type.empty() && bounded_regex_match(line, match, RE_TOOLS_INSTALL_TYPE))
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Detected toolsInstallType of VMware Tools: %C.\n"), line.c_str()));
      tools_install_type = match[1];
      return tools_version.empty();
    }
    if (tools_version.empty() && bounded_regex_match(line, match, RE_TOOLS_VERSION))
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Detected toolsVersion of VMware Tools: %C.\n"), line.c_str()));
      tools_version = match[1];
      return tools_install_type.empty();
    }
    return true;
  }, true, '\n');
  // The callers go by the two values, which stay empty when the file could
  // not be read or lacks the lines; a read cut by an error gives no half pair.
  if (!read && !(tools_install_type.size() > 0 && tools_version.size() > 0))
  {
    tools_install_type.clear();
    tools_version.clear();
  }
  return true;
}

bool append_vm_tools_info(WebService_Util &soap, const VMware_Login &login_info, const std::string &vm_moid,
                          const std::string &instance_uuid, const std::string &vmdk_tools_install_type,
                          const std::string &vmdk_tools_version, const std::string &disk_name)
{
  ZOLM_RETURN_VAL_IF_EMPTY(vm_moid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(instance_uuid, false);
  ZOLM_RETURN_VAL_IF_EMPTY(vmdk_tools_install_type, false);
  ZOLM_RETURN_VAL_IF_EMPTY(vmdk_tools_version, false);
  ZOLM_RETURN_VAL_IF_EMPTY(disk_name, false);
  if (!is_tools_value(vmdk_tools_install_type) || !is_tools_value(vmdk_tools_version))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused VMware Tools values of disk %C: not numbers.\n"),
               disk_name.c_str()));
    return false;
  }

  std::string dc_path;
  if (!soap.get_dc_path_from_vm(instance_uuid.c_str(), dc_path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter.\n")));
    return false;
  }
  boost::smatch match;
  if (!bounded_regex_match(disk_name, match, RE_FILE))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse disk name %C.\n"), disk_name.c_str()));
    return false;
  }
  std::string const datastore = match[1];
  std::string const remote_path = match[2];

  std::string const local_copy = machine_cache_file(instance_uuid, last_component(remote_path));
  if (local_copy.empty())
    return false;
  Auto_Unlink remove_copy = defer_unlink(&local_copy);
  // The download and the upload share one connection.
  HTTP_Session_var session;
  if (!http_file_access(session, login_info, remote_path, local_copy, dc_path, datastore, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download file(%C) from vSphere.\n"), disk_name.c_str()));
    return false;
  }

  std::string const new_descriptor = machine_cache_file(instance_uuid, "new_vmdk");
  if (new_descriptor.empty())
    return false;
  Auto_Unlink remove_new = defer_unlink(&new_descriptor);
  // Only a descriptor that was copied whole goes back: a cut copy would
  // lose the disk's extents.
  if (!write_descriptor(local_copy, new_descriptor, vmdk_tools_install_type, vmdk_tools_version))
    return false;

  if (!http_file_access(session, login_info, remote_path, new_descriptor, dc_path, datastore, false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload file(%C) to vSphere.\n"), disk_name.c_str()));
    return false;
  }
  return soap.reload(vm_moid);
}
