#include "vmware/common/vmware_connect_params.h"

// One instantiation, inside the module, so that every user in the process
// reaches the same object.
typedef ACE_Unmanaged_Singleton<VMware_Connect_Params, ACE_Null_Mutex> Connect_Params_Singleton;

VMware_Connect_Params *VMware_Connect_Params::instance()
{
  return Connect_Params_Singleton::instance();
}

void VMware_Connect_Params::close_instance()
{
  Connect_Params_Singleton::close();
}
