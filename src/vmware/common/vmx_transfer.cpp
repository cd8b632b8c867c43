/*
 * Looks up where a machine's .vmx lies and moves it over HTTP. The constructor asks the vSphere
 * server for the configuration path and the datacenter path, and sets inited_ only after every
 * look-up has succeeded. A constructor cannot return a failure, so transfer() tests that flag
 * before it hands the stored login and paths to http_file_access, for either direction.
 */
#include "vmware/common/vmx_transfer.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"

#include <ace/Log_Msg.h>

#include <boost/regex.hpp>

namespace
{
// Group 1 is the datastore, group 2 the path inside it: "[ds1] web/web.vmx" gives "ds1" and
// "web/web.vmx".
const boost::regex RE_CONFIG("\\[(.+)\\] (.+\\.vmx)", boost::regex::perl);
}

VMX_Transfer::VMX_Transfer(const VMware_Login &login_info, const std::string &vm_uuid)
{
  if (!init(login_info, vm_uuid))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init VMX file transfer.\n")));
}

bool VMX_Transfer::init(const VMware_Login &login_info, const std::string &vm_uuid)
{
  WebService_Util soap(login_info);
  if (!soap.login_status())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere server.\n")));
    return false;
  }
  std::string config;
  if (!soap.get_config_path(vm_uuid.c_str(), config))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM config file path, uuid: %C\n"), vm_uuid.c_str()));
    return false;
  }
  boost::smatch match;
  if (!bounded_regex_match(config, match, RE_CONFIG))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse VM config path %C, uuid: %C\n"), config.c_str(),
               vm_uuid.c_str()));
    return false;
  }
  vmx_path_ = match[2];
  datastore_name_ = match[1];
  if (!soap.get_dc_path_from_vm(vm_uuid.c_str(), dc_path_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM inventory path of datacenter, uuid: %C\n"),
               vm_uuid.c_str()));
    return false;
  }
  login_info_ = login_info;
  vm_uuid_ = vm_uuid;
  inited_ = true;
  return true;
}

bool VMX_Transfer::transfer(const char *local, bool download)
{
  if (!inited_ || local == nullptr)
    return false;
  return http_file_access(session_, login_info_, vmx_path_, local, dc_path_, datastore_name_, download);
}
