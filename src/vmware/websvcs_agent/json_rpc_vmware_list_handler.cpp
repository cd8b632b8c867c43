/*
 * Answers inventory questions about a registered vCenter or ESXi host, and sets up the shared
 * VMware state when the handler is loaded. init reads the options into the VMware_Connect_Params
 * singleton, starts the disk cleaner and clears the cache directory. Each request is then resolved
 * in two steps: its uuid becomes a login, and its subtype selects a function from a fixed table.
 * fini waits for the workers before it closes the singleton they read.
 */
#include "vmware/websvcs_agent/json_rpc_vmware_list_handler.h"

#include "vmware/common/disk_cleaner.h"
#include "vmware/common/service_factory.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_connect_params.h"
#include "vmware/websvcs_agent/cache_directory_cleaner.h"
#include "vmware/websvcs_agent/list_subtypes.h"


#include "json_rpc/json_rpc_request.h"
#include "runtime/install_root.h"
#include "zolm/natoi.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <map>
#include <string>

namespace
{
  typedef std::map<std::string, List_Subtype_Function> map_type;

  // Subtype names as they appear in requests, each with the function that answers it. The map is
  // const, so workers can search it at the same time without a lock. A new question needs a
  // function of the same signature and an entry here.
  const map_type func_map = {
    {"inventory", list_inventory},
    {"vm", list_vms},
    {"host", list_hosts},
    {"hardware", list_vm_resources},
    {"disk", list_vm_disks},
    {"host_system", list_host_system},
    {"resource_pool", list_resource_pool},
    {"datastore", list_datastore},
    {"datastore_files", list_datastore_files},
    {"vmfolder", list_vmfolder},
    {"network", list_network},
    {"search", search_item},
    {"verify", verify_vms},
    {"host_hardware", get_host_hardware},
    {"cluster_hardware", get_cluster_hardware},
    {"nfs_client", get_nfs_client},
    {"info", get_info},
  };

  const char VMWARE_CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";

  // Mind the units: the SOAP timeouts are logged in seconds, the VDDK ones in milliseconds.
  void log_connect_params(const VMware_Connect_Params *params, unsigned int interval)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP send timeout: %ds\n"), params->send_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP recv timeout: %ds\n"), params->recv_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Web Services SOAP connect timeout: %ds\n"), params->connect_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VDDK NFC Accept timeout: %dms\n"), params->accept_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VDDK NFC Request timeout: %dms\n"), params->request_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VDDK NFC Read timeout: %dms\n"), params->read_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VDDK NFC Write timeout: %dms\n"), params->write_timeout()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Dedup chunk size: %d\n"), params->dedup_chunk_size()));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("VMware HotAdd disk cleanup interval: %u\n"), interval));
  }
}

JSON_RPC_VMware_List_Handler::~JSON_RPC_VMware_List_Handler()
{
  // Workers still serving call into this object's overrides.
  wait_workers();
}

// Problems are logged but do not fail the start: an unknown option is skipped, and a disk cleaner
// that does not open or a cache directory that cannot be fully emptied still ends in 0.
int JSON_RPC_VMware_List_Handler::init(int argc, char *argv[])
{
  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  unsigned int clean_interval = 0;

  // The first 0 is the number of arguments to skip: parsing starts at argv[0], which is therefore
  // an option and not a program name. The short option string is empty, so the letters below serve
  // as the codes that get_opt returns for the long names.
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT(""), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get_opt.long_option(ACE_TEXT("send"), 's', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("recv"), 'r', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("connect"), 'c', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("accept"), 'a', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("request"), 'q', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("read"), 'e', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("write"), 'w', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("chunk"), 'k', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("clean"), 'n', ACE_Get_Opt::ARG_REQUIRED);
  for (int option; (option = get_opt()) != EOF;)
  {
    // Getter and setter share a name; the type of this pointer, taking an int and returning
    // nothing, picks the setter. It starts as null for every option, so a case must either set it
    // or continue past the call after the switch.
    void (VMware_Connect_Params::*setter)(int) = nullptr;
    switch (option)
    {
    case 's': setter = &VMware_Connect_Params::send_timeout; break;
    case 'r': setter = &VMware_Connect_Params::recv_timeout; break;
    case 'c': setter = &VMware_Connect_Params::connect_timeout; break;
    case 'a': setter = &VMware_Connect_Params::accept_timeout; break;
    case 'q': setter = &VMware_Connect_Params::request_timeout; break;
    case 'e': setter = &VMware_Connect_Params::read_timeout; break;
    case 'w': setter = &VMware_Connect_Params::write_timeout; break;
    case 'k': setter = &VMware_Connect_Params::dedup_chunk_size; break;
    case 'n':
      // The interval belongs to the disk cleaner and not to the connection parameters, so it is
      // kept aside and the setter call is skipped.
      clean_interval = natoi<unsigned int>(get_opt.opt_arg());
      continue;
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unkown VMware connect param -%c.\n"), option));
      continue;
    }
    (params->*setter)(natoi<int>(get_opt.opt_arg()));
  }
  // Logged after the loop, so the lines show the values in effect, including those no option has
  // changed.
  log_connect_params(params, clean_interval);

  if (!Disk_Cleaner::instance()->open(clean_interval))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VMware disk cleaner.\n")));

  // Mount points of the NAS transport may still be live after a crash: the
  // cleaner unmounts them and never removes files across a mount.
  Cache_Directory_Cleaner(product_path(VMWARE_CACHE_DIR)).clean();
  return 0;
}

int JSON_RPC_VMware_List_Handler::fini()
{
  // Requests still being served read the connection parameters.
  wait_workers();
  VMware_Connect_Params::close_instance();
  return 0;
}

int JSON_RPC_VMware_List_Handler::handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object)
{
  if (object.get() == nullptr || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  JSON_RPC_Request *request = static_cast<JSON_RPC_Request *>(object.get());
  // -32602 is the JSON-RPC code for invalid params, -32603 the one for an internal error.
  if (request->params().type() != json_spirit::obj_type)
    return channel->send_error(-32602, request->id(), "Params is not Object");
  const json_spirit::Object &params = request->params().get_obj();

  const std::string *uuid = json_spirit::object_get_str(params, "uuid");
  if (uuid == nullptr)
    return channel->send_error(-32602, request->id(), "Missing resource uuid");

  VMware_Login login("", 0, "", "", false, 6);
  // The host is resolved before the subtype is looked at, so a request with both an unknown uuid
  // and a bad subtype gets the resource error.
  if (!get_host_info(*uuid, login))
    return channel->send_error(-32603, request->id(), "Failed to get VMware resource");

  const std::string *subtype = json_spirit::object_get_str(params, "subtype");
  if (subtype == nullptr)
    return channel->send_error(-32602, request->id(), "Missing subtype");

  // find is needed because operator[] would insert a missing key and does not exist for a const
  // map.
  map_type::const_iterator found = func_map.find(*subtype);
  if (found == func_map.end())
    return channel->send_error(-32602, request->id(), "Invalid params");
  // The login is local to this call, so the function must be done with the reference when it
  // returns. Its return value becomes the handler's own.
  return found->second(channel.get(), request, login);
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_List_Handler)
