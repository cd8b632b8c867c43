#ifndef VMWARE_SERVANT_SERVANT_HANDLER_BASE_H
#define VMWARE_SERVANT_SERVANT_HANDLER_BASE_H

#include "vmware/common/progress_info.h"

#include "catalog/restful_catalog_operator.h"
#include "job/job_activity.h"
#include "json_rpc/json_rpc_handler.h"
#include "json_spirit/json_spirit_value.h"

#include <memory>
#include <string>

class JSON_RPC_Request;
class Servant_Params_Base;
class VMware_Job_Options;

// What the services of the backup and restore servant processes share: the
// acceptance of a request, and its set-up from the request's params (the
// job's activity and progress records, the job's options, the catalogue
// client of the backup server).
class VMware_Servant_Handler_Base : public JSON_RPC_Handler
{
public:
  ~VMware_Servant_Handler_Base() override;

  int init(int argc, char *argv[]) override;
  // Serves a JSON-RPC request whose params are an object; anything else is
  // refused.
  int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override;

  // Serves one accepted request.
  virtual int handle_request(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request) = 0;

  // Answers the request with result, which is left empty for the next one.
  static int send_answer(JSON_RPC_Channel_Ptr channel, const JSON_RPC_Request &request, json_spirit::Object &result);

  // True once the job is being cancelled (never seen without its activity
  // record) or the process that started this servant is gone.
  bool check_canceled();

protected:
  VMware_Servant_Handler_Base();

  // Reads the request's params strictly, which also refuses ids that are not
  // plain names; false (logged) with a fault.
  bool read_request(const json_spirit::Object &params, Servant_Params_Base &request);
  // Opens the job's activity record, through which a cancellation is seen
  // (a job without one runs on), and the machine's progress record; false
  // (logged) when the latter cannot be opened.
  bool open_job_records(const std::string &def_id, const std::string &vm_moid);
  // Reads the request's job options and storage client options into
  // options; the storage is reached over RPC with the request's access
  // key. False (logged) for a mistyped one.
  bool load_job_options(VMware_Job_Options &options, const Servant_Params_Base &request);
  // The catalogue client of the request's backup server; false when it
  // cannot be made.
  bool open_catalog(const Servant_Params_Base &request);

  Job_Activity_Handle job_act_;
  bool job_act_valid_;
  VM_Mem_Map_Handle progress_;
  std::unique_ptr<RESTful_Catalog_Operator> catalog_oper_ptr_;
};

#endif
