// A "vmware.restore" servant for the restore executor tests: it answers as
// its plan says for the target machine of the request (named by the first
// catalogue entry's "target_vm_name"), one plan line per attempt (the last
// line serves every later attempt), and notes each request it gets.
//
//   service arguments: --plan <dir>
//   <dir>/<target name>        plan lines: success, retry, fail, error
//   <dir>/<target name>.calls  one JSON line per request: the params without
//                              the login and storage keys

#include "vmware/common/progress_info.h"

#include "support/canned_plan.h"
#include "support/test_servant_handler.h"

#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Global_Macros.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace
{
  std::string target_name(const json_spirit::Object &params)
  {
    auto it = params.find("catalogs");
    if (it == params.end() || it->second.type() != json_spirit::array_type || it->second.get_array().empty() ||
        it->second.get_array().front().type() != json_spirit::obj_type)
      return "unnamed";
    return text_of(it->second.get_array().front().get_obj(), "target_vm_name");
  }

  class Canned_Restore_Servant : public JSON_RPC_Handler
  {
  public:
    int init(int argc, char *argv[]) override { return plan_.init(argc, argv) ? 0 : -1; }

    int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override
    {
      JSON_RPC_Channel_Ptr strong(channel);
      const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
      json_spirit::Object params = request_params_of(request);
      std::string const mode = next_mode(params);
      VM_Mem_Map_Handle progress;
      if (progress.open(text_of(params, "def_id").c_str(), text_of(params, "vm_moid").c_str(), false, true, 0644) ==
            0 &&
          progress.get() != nullptr)
      {
        progress.get()->state = mode == "success" ? Progress_Info::COMPLETED : Progress_Info::FAILED;
        progress.get()->start_time = progress.get()->end_time = ::time(nullptr);
      }
      if (mode == "error")
        return strong->send_error(-1, request.id(), "Failed to initialize members");
      json_spirit::Object result{{"alerts", json_spirit::Array()},
                                 {"start_time", static_cast<int64_t>(::time(nullptr))},
                                 {"end_time", static_cast<int64_t>(::time(nullptr))},
                                 {"transport_modes", "nbd"},
                                 {"succeeded", mode == "success"},
                                 {"retry", mode == "retry"}};
      if (mode == "success")
      {
        result["act_size"] = 4 << 20;
        result["act_set_size"] = 1 << 20;
        result["act_set_storage_size"] = 1 << 19;
      }
      JSON_RPC_Response response(request);
      response.result(result);
      return strong->send(response);
    }

  private:
    std::string next_mode(const json_spirit::Object &params)
    {
      std::string const name = target_name(params);
      json_spirit::Object note;
      for (const char *key : {"def_id", "restore_type", "resource_uuid", "pool_uuid", "options", "vm_uuid",
                              "instance_uuid", "vm_moid", "catalogs", "backupd_host"})
        if (params.count(key) != 0)
          note[key] = params.at(key);
      return plan_.next(name, note);
    }

    Canned_Plan plan_;
  };
}

extern "C" JSON_RPC_Handler *_make_Canned_Restore_Servant(ACE_Service_Object_Exterminator *gobbler)
{
  return make_servant_handler<Canned_Restore_Servant>(gobbler);
}
