/*
 * Takes a JSON-RPC request from a channel, checks its shape and hands it to the derived
 * handle_request, which can use the other methods to set up, watch for cancellation and answer.
 * The set-up steps fill job_act_, progress_ and catalog_oper_ptr_, and check_canceled sees a job's
 * cancellation only after open_job_records has opened the activity record. A set-up step that
 * fails returns false and leaves the reply to its caller.
 */
#include "vmware/servant/servant_handler_base.h"

#include "vmware/common/utils.h"
#include "vmware/job/servant_params_base.h"
#include "vmware/job/vmware_job_options.h"

#include "client_io/client_io_options_json.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "servant/servant_caller_watch.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>

VMware_Servant_Handler_Base::VMware_Servant_Handler_Base() : job_act_valid_(false) {}

VMware_Servant_Handler_Base::~VMware_Servant_Handler_Base() = default;

int VMware_Servant_Handler_Base::init(int argc, char *argv[])
{
  prepare_soap_params(argc, argv);
  return 0;
}

int VMware_Servant_Handler_Base::handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  if (object.null() || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  // The weak pointer is promoted before any reply, and the strong one keeps the channel alive
  // until handle_request returns.
  JSON_RPC_Channel_Ptr strong(channel);
  if (strong.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester has gone.\n")));
    return -1;
  }
  // The type test above is what makes this downcast valid.
  const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
  if (request.params().type() != json_spirit::obj_type)
    return strong->send_error(-32602, request.id(), "Invalid params");
  return handle_request(strong, request);
}

int VMware_Servant_Handler_Base::send_answer(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request,
                                             json_spirit::Object &result)
{
  std::unique_ptr<JSON_RPC_Response> response(new (std::nothrow) JSON_RPC_Response(request));
  if (!response)
  {
    errno = ENOMEM;
    return channel->send_error(-32603, request.id(), "Internal error, out of memory.");
  }
  response->result(json_spirit::Value(std::move(result)));
  // A moved-from object has unspecified contents, so it is replaced by an empty one before the
  // caller fills it again.
  result = json_spirit::Object();
  return channel->send(*response);
}

bool VMware_Servant_Handler_Base::check_canceled()
{
  // No one is left to take the answer or commit what the run stored.
  if (Servant_Caller_Watch::caller_gone())
    return true;
  // Without an opened activity record, only the loss of the caller can stop the run.
  if (!job_act_valid_)
    return false;
  Job_Activity *activity = job_act_.get();
  if (activity == nullptr)
    return false;
  return job_cancel_requested(*activity);
}

bool VMware_Servant_Handler_Base::read_request(const json_spirit::Object &params, Servant_Params_Base &request)
{
  std::string error;
  if (!request.load(json_spirit::Value(params), error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), error.c_str()));
    return false;
  }
  return true;
}

// The activity record is optional: failing to open it only clears job_act_valid_, while a progress
// record that fails to open fails the call.
bool VMware_Servant_Handler_Base::open_job_records(const std::string &def_id, const std::string &vm_moid)
{
  if (!def_id.empty())
  {
    job_act_valid_ = job_act_.open(def_id, false, true, 0750) == 0 && job_act_.valid();
    // This also closes a record whose open succeeded but left the handle invalid.
    if (!job_act_valid_)
      job_act_.close();
  }
  if (progress_.open(def_id.c_str(), vm_moid.c_str(), false, true, 0750) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open progress handler\n")));
    return false;
  }
  return true;
}

bool VMware_Servant_Handler_Base::load_job_options(VMware_Job_Options &options, const Servant_Params_Base &request)
{
  // options.load reports a fault by throwing, load_client_io_options through its error text; both
  // end as a logged false.
  try
  {
    options.load(request.options);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    return false;
  }
  std::string error;
  if (!load_client_io_options(request.client_io_options, options.io_options_, error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), error.c_str()));
    return false;
  }
  // Set after the storage options are read, so this mode replaces any that they gave.
  options.io_options_.q4t_access_mode = Client_IO_Base::Q4T_Access_RPC;
  // The servant's access key is the storage's key as well.
  if (options.io_options_.extra_options.count("X-Access-Key") == 0)
    options.io_options_.set_extra_option("X-Access-Key", request.access_key);
  return true;
}

bool VMware_Servant_Handler_Base::open_catalog(const Servant_Params_Base &request)
{
  // The nothrow allocation gives null when memory runs out, which the return turns into false; a
  // client made earlier is destroyed by the reset.
  catalog_oper_ptr_.reset(new (std::nothrow) RESTful_Catalog_Operator(request.backupd_host, request.backupd_port,
                                                                      request.backupd_ssl, request.access_key, -1,
                                                                      -1));
  return static_cast<bool>(catalog_oper_ptr_);
}
