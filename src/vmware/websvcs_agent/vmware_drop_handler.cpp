/*
 * Connects the JSON-RPC service to the VMware unmount task: start-up registers the task type, and
 * a valid request is submitted as a task through the shared request front.
 */
#include "vmware/websvcs_agent/vmware_drop_handler.h"

#include "vmware/common/service_factory.h"
#include "vmware/websvcs_agent/task_request_front.h"
#include "vmware/websvcs_agent/vmware_drop_task_handler.h"

int JSON_RPC_VMware_Drop_Handler::init(int argc, char *argv[])
{
  if (JSON_RPC_Handler::init(argc, argv) != 0)
    return -1;
  // Registration waits until the base class is ready; a failed one makes init return -1.
  return VMware_Drop_Task_Handler::instance()->open() ? 0 : -1;
}

int JSON_RPC_VMware_Drop_Handler::fini()
{
  VMware_Drop_Task_Handler::instance()->close();
  return JSON_RPC_Handler::fini();
}

int JSON_RPC_VMware_Drop_Handler::handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  return submit_task_request(channel, object, "Invalid params to unmount VMware.\n", "Failed to unmount VMware.\n",
                             [](const json_spirit::Object &params, std::string &task_id) {
                               // The false returned for a missing catalog_id or uid is answered
                               // with the "Failed" text, not the "Invalid params" one.
                               return VMware_Drop_Task_Handler::instance()->unmount(params, task_id);
                             });
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_Drop_Handler)
