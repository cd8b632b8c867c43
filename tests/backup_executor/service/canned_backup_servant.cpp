// A "vmware.backup" servant for the executor tests: it answers as its plan
// says for the machine of the request, one plan line per attempt (the last
// line serves every later attempt), and notes each request it gets.
//
//   service arguments: --plan <dir>
//   <dir>/<vm_moid>        plan lines: success, merge (a merge set's
//                          record), retry, fail, error, crash, silent,
//                          malformed, no_pieces, no_config (a record
//                          without the configuration file and hardware a
//                          VM restore needs), hang, chatter (2000
//                          lines of progress, then an error line naming
//                          the machine, then a failure), "together N" (waits
//                          until N servants of the plan have started, a
//                          minute at most, then fails: no set is stored)
//   <dir>/<vm_moid>.calls  one JSON line per request: "backup_set_uuid",
//                          "instance_uuid", "backup_type", "disks",
//                          "client_io_options", the
//                          servant's VDDK_VERSION and VDDK_CONNECT_PARAMS, and
//                          whether that parameter file existed
//   <dir>/together         "start|end <vm_moid> <ms since the epoch> <started>"
//                          lines of the "together" servants, <started> the
//                          servants started when it noted the line

#include "vmware/common/progress_info.h"
#include "vmware/servant/vm_catalog_record.h"

#include "support/canned_plan.h"
#include "support/test_servant_handler.h"

#include "job/job_alert.h"
#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Global_Macros.h>
#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
  json_spirit::Object catalog_for(const json_spirit::Object &params, const std::string &vm_moid, bool merge)
  {
    VM_Catalog_Record record;
    record.uuid = text_of(params, "backup_set_uuid");
    record.backup_type = merge ? "merge" : "full";
    if (merge)
    {
      record.snapshot_id = "0123456789abcdef0123456789abcdef";
      record.merge_backup_id = "merge-" + vm_moid;
    }
    record.incarnation = record.uuid;
    record.start_time = static_cast<int64_t>(::time(nullptr));
    record.minor_resource_id = "1";
    record.parent_uuid = record.uuid;
    record.esxi_name = "esx";
    record.esxi_moid = "host-1";
    record.esxi_uuid = "esx-uuid";
    record.vm_name = vm_moid;
    record.version = "vmx-13";
    record.memory_size = 32;
    record.cpu_num = 1;
    record.cpu_cores_per_socket = 1;
    record.datastore = "LocalDS_0";
    VM_Catalog_Record::Piece first, second;
    first.path = record.uuid + "/disk0_0";
    first.size = 1 << 20;
    second.path = record.uuid + "/disk0_1";
    second.size = 2 << 20;
    // The configuration file and hardware a VM restore makes the machine
    // from.
    record.add_config_file_piece(1, "[LocalDS_0] " + vm_moid + "/" + vm_moid + ".vmx", "config", 0,
                                 record.uuid + "/config_1", 0, merge);
    record.pieces.insert(record.pieces.begin(), {first, second});
    record.has_controllers = record.has_network_adapters = record.has_cd_roms = true;
    record.controllers = {json_spirit::Object{{"key", 1000}, {"bus_num", 0}, {"type", 1}}};
    record.act_size = 3 << 20;
    record.act_set_size = 3 << 20;
    record.act_set_storage_size = 1 << 20;
    return record.dump();
  }

  // The "together" servants' notes, one line each, appended whole.
  class Together_Log
  {
  public:
    explicit Together_Log(const std::string &dir) : path_(dir + "/together") {}

    void note(const char *what, const std::string &vm_moid)
    {
      long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      std::string const line = std::string(what) + " " + vm_moid + " " + std::to_string(ms) + " " +
                               std::to_string(started()) + "\n";
      int const fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0)
      {
        ssize_t const written = ::write(fd, line.data(), line.size());
        (void)written;
        ::close(fd);
      }
    }

    int started() const
    {
      std::ifstream in(path_);
      int count = 0;
      for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "start ") == 0)
          ++count;
      return count;
    }

  private:
    std::string path_;
  };

  class Canned_Backup_Servant : public JSON_RPC_Handler
  {
  public:
    int init(int argc, char *argv[]) override { return plan_.init(argc, argv) ? 0 : -1; }

    int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override
    {
      JSON_RPC_Channel_Ptr strong(channel);
      const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
      json_spirit::Object params = request_params_of(request);
      std::string const vm_moid = text_of(params, "vm_moid");
      std::string mode = next_mode(vm_moid, params);
      if (mode.compare(0, 9, "together ") == 0)
      {
        int const expected = std::atoi(mode.c_str() + 9);
        Together_Log together(plan_.dir());
        together.note("start", vm_moid);
        auto const limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (together.started() < expected && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        together.note("end", vm_moid);
        mode = "fail";
      }
      // The machine's progress record, as a servant keeps it while it works.
      VM_Mem_Map_Handle progress;
      Progress_Info *record = nullptr;
      if (progress.open(text_of(params, "def_id").c_str(), vm_moid.c_str(), false, true, 0644) == 0)
        record = progress.get();
      if (record != nullptr)
      {
        record->state = Progress_Info::RUNNING;
        record->total_size = 3 << 20;
        record->total_disk_num = 2;
        record->start_time = ::time(nullptr);
      }

      json_spirit::Object result;
      json_spirit::Array alerts;
      // A warning without flag and with empty params: forwarded with flag 0
      // and null params.
      alerts.push_back(json_spirit::Object{{"level", LV_WARNING},
                                           {"code", static_cast<int>(AGENT_VMWARE_CODE_EMPTY_DISK)},
                                           {"params", json_spirit::Array()}});
      result["alerts"] = alerts;
      result["start_time"] = static_cast<int64_t>(::time(nullptr));
      result["end_time"] = static_cast<int64_t>(::time(nullptr));
      result["transport_modes"] = "nbd";
      if (record != nullptr && (mode == "success" || mode == "merge" || mode == "no_pieces" || mode == "no_config"))
      {
        record->processed_size = record->total_size;
        record->processed_disk_num = record->total_disk_num;
        record->state = Progress_Info::COMPLETED;
        record->end_time = ::time(nullptr);
      }
      else if (record != nullptr && mode != "hang" && mode != "crash")
        record->state = Progress_Info::FAILED;
      if (mode == "success" || mode == "merge" || mode == "no_pieces" || mode == "no_config")
      {
        result["succeeded"] = true;
        json_spirit::Object catalog = catalog_for(params, vm_moid, mode == "merge");
        if (mode == "no_pieces")
          catalog.erase("pieces");
        if (mode == "no_config")
        {
          catalog.erase("controllers");
          catalog["pieces"].get_array().pop_back();
        }
        result["catalog"] = catalog;
      }
      else if (mode == "retry" || mode == "fail" || mode == "chatter")
      {
        if (mode == "chatter")
        {
          for (int i = 0; i < 2000; ++i)
            ACE_DEBUG((LM_INFO, ACE_TEXT("Reading block %d of the disk of VM %C\n"), i, vm_moid.c_str()));
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open the disk of VM %C: the host refused the connection\n"),
                     vm_moid.c_str()));
        }
        result["succeeded"] = false;
        result["retry"] = mode == "retry";
      }
      else if (mode == "malformed")
      {
        result.erase("alerts");
        result["succeeded"] = true;
      }
      else if (mode == "error")
        return strong->send_error(-1, request.id(), "Failed to initialize members");
      else if (mode == "silent")
        return 0;
      else if (mode == "crash")
        crash_without_core();
      else if (mode == "hang")
      {
        for (;;)
          std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      JSON_RPC_Response response(request);
      response.result(result);
      return strong->send(response);
    }

  private:
    std::string next_mode(const std::string &vm_moid, const json_spirit::Object &params)
    {
      const char *version = std::getenv("VDDK_VERSION");
      const char *params_file = std::getenv("VDDK_CONNECT_PARAMS");
      json_spirit::Object note{{"backup_set_uuid", text_of(params, "backup_set_uuid")},
                               {"instance_uuid", text_of(params, "instance_uuid")},
                               {"vddk_version", version != nullptr ? version : ""},
                               {"vddk_params", params_file != nullptr ? params_file : ""},
                               {"vddk_params_exist", params_file != nullptr && ::access(params_file, F_OK) == 0}};
      for (const char *key : {"backup_type", "disks", "backupd_host", "target_uri", "options", "client_io_options"})
        if (params.count(key) != 0)
          note[key] = params.at(key);
      return plan_.next(vm_moid, note);
    }

    Canned_Plan plan_;
  };
}

extern "C" JSON_RPC_Handler *_make_Canned_Backup_Servant(ACE_Service_Object_Exterminator *gobbler)
{
  return make_servant_handler<Canned_Backup_Servant>(gobbler);
}
