// A servant service for the tests: it answers, fails, crashes or hangs as
// the request's "mode" asks.
//
//   "answer"  {"succeeded": true, "echo": params, "init_args": [...], "pid": n}
//   "env"     {"succeeded": true, "env": {name: value}} for each name of "names"
//   "retry"   {"succeeded": false, "retry": true}
//   "missing" {} (no "succeeded")
//   "error"   the error answer -1 "Failed to initialize members"
//   "log"     logs "message" and answers as "answer"
//   "chatter" logs "lines" numbered lines "chatter N", then "message" as an
//             error, answers {"succeeded": false} at once and, unloading,
//             logs "unloaded after chatter"
//   "silent"  returns without answering
//   "crash"   dies of SIGSEGV without answering
//   "hang"    touches "<stop_file>.started", waits until "stop_file" exists,
//             then ends without answering
//   "leak"    loses a block of LEAKED_BYTES, then answers {"succeeded": true}
//   "orphan"  touches "<gone_file>.started", waits (a minute at most) until
//             its caller is gone, logs "lines" lines into a log pipe that
//             may have no reader left, writes "gone_file" and ends without
//             answering
//   "task"    submits to the host's task manager a task that sleeps "ms"
//             milliseconds, then writes "done_file"; answers {"succeeded":
//             true} at once (as the unmount answers before its work ends)

#include "support/test_servant_handler.h"

#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "models/task_manager/task_manager.h"
#include "servant/servant_caller_watch.h"

#include <ace/Global_Macros.h>
#include <ace/Log_Msg.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
  // A size the leak report of the "leak" mode is known by.
  const size_t LEAKED_BYTES = 4242;

  class Test_Servant_Handler : public JSON_RPC_Handler
  {
  public:
    int init(int argc, char *argv[]) override
    {
      for (int i = 0; i < argc; ++i)
        init_args_.push_back(argv[i]);
      return 0;
    }

    int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) override
    {
      JSON_RPC_Channel_Ptr strong(channel);
      const JSON_RPC_Request &request = static_cast<const JSON_RPC_Request &>(*object);
      json_spirit::Object params = request_params_of(request);
      std::string const mode = json_spirit::object_get_value(params, "mode") != nullptr &&
                                       params["mode"].type() == json_spirit::str_type
                                   ? params["mode"].get_str()
                                   : "answer";
      JSON_RPC_Response response(request);
      json_spirit::Object result;
      if (mode == "answer" || mode == "log")
      {
        if (mode == "log")
          ACE_DEBUG((LM_INFO, ACE_TEXT("%C\n"), json_spirit::object_get_str(params, "message") != nullptr
                                                     ? params["message"].get_str().c_str()
                                                     : ""));
        result["succeeded"] = true;
        result["echo"] = params;
        json_spirit::Array args;
        for (const std::string &arg : init_args_)
          args.push_back(arg);
        result["init_args"] = args;
        result["pid"] = static_cast<int>(::getpid());
      }
      else if (mode == "env")
      {
        json_spirit::Object env;
        const json_spirit::Array *names = json_spirit::object_get_array(params, "names");
        for (size_t i = 0; names != nullptr && i < names->size(); ++i)
        {
          const char *value = std::getenv((*names)[i].get_str().c_str());
          env[(*names)[i].get_str()] = value != nullptr ? json_spirit::Value(value) : json_spirit::Value();
        }
        result["succeeded"] = true;
        result["env"] = env;
      }
      else if (mode == "retry")
      {
        result["succeeded"] = false;
        result["retry"] = true;
      }
      else if (mode == "error")
        return strong->send_error(-1, request.id(), "Failed to initialize members");
      else if (mode == "chatter")
      {
        chatter(params);
        result["succeeded"] = false;
      }
      else if (mode == "silent")
        return 0;
      else if (mode == "crash")
        crash_without_core();
      else if (mode == "hang")
      {
        hang(params);
        return 0;
      }
      else if (mode == "orphan")
      {
        orphan(params);
        return 0;
      }
      else if (mode == "leak")
      {
        leak_on_purpose();
        result["succeeded"] = true;
      }
      else if (mode == "task")
      {
        std::string id;
        result["succeeded"] = submit_slow_task(params, id);
      }
      response.result(result);
      return strong->send(response);
    }

    int fini() override
    {
      if (chattered_)
        ACE_DEBUG((LM_INFO, ACE_TEXT("unloaded after chatter\n")));
      return 0;
    }

  private:
    // The block is lost on a thread that has ended, so no stale copy of its
    // address on a live stack can hide it from the leak check.
    static void leak_on_purpose()
    {
      std::thread([] {
        char *volatile block = static_cast<char *>(std::malloc(LEAKED_BYTES));
        if (block != nullptr)
          block[0] = 1;
        block = nullptr;
      }).join();
    }

    class Slow_Task : public Task_Handler
    {
    public:
      bool execute(const json_spirit::Object &task, json_spirit::Object &) override
      {
        const json_spirit::Object &data = task.at("data").get_obj();
        std::this_thread::sleep_for(std::chrono::milliseconds(data.at("ms").get_int()));
        std::ofstream(data.at("done_file").get_str()).put('\n');
        return true;
      }
    };

    static bool submit_slow_task(const json_spirit::Object &params, std::string &id)
    {
      Task_Manager *manager = Task_Manager_Singleton::instance();
      manager->register_handler("test slow task", std::make_shared<Slow_Task>());
      json_spirit::Object task;
      task["type"] = "test slow task";
      task["data"] = params;
      return manager->submit(task, id);
    }

    void chatter(json_spirit::Object &params)
    {
      chattered_ = true;
      int const lines = params.count("lines") != 0 && params["lines"].type() == json_spirit::int_type
                          ? static_cast<int>(params["lines"].get_int64())
                          : 0;
      for (int i = 0; i < lines; ++i)
        ACE_DEBUG((LM_INFO, ACE_TEXT("chatter %d\n"), i));
      ACE_ERROR((LM_ERROR, ACE_TEXT("%C\n"), json_spirit::object_get_str(params, "message") != nullptr
                                                  ? params["message"].get_str().c_str()
                                                  : ""));
    }

    static void hang(json_spirit::Object &params)
    {
      std::string const stop_file = json_spirit::object_get_str(params, "stop_file") != nullptr
                                        ? params["stop_file"].get_str()
                                        : std::string();
      std::ofstream(stop_file + ".started").put('\n');
      while (stop_file.empty() || ::access(stop_file.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    static void orphan(json_spirit::Object &params)
    {
      std::string const gone_file = json_spirit::object_get_str(params, "gone_file") != nullptr
                                        ? params["gone_file"].get_str()
                                        : std::string();
      std::ofstream(gone_file + ".started").put('\n');
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!Servant_Caller_Watch::caller_gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int const lines = params.count("lines") != 0 && params["lines"].type() == json_spirit::int_type
                          ? static_cast<int>(params["lines"].get_int64())
                          : 0;
      for (int i = 0; i < lines; ++i)
        ACE_DEBUG((LM_INFO, ACE_TEXT("cleaning up after the caller %d\n"), i));
      if (Servant_Caller_Watch::caller_gone())
        std::ofstream(gone_file).put('\n');
    }

    std::vector<std::string> init_args_;
    bool chattered_ = false;
  };
}

extern "C" JSON_RPC_Handler *_make_Test_Servant_Handler(ACE_Service_Object_Exterminator *gobbler)
{
  return make_servant_handler<Test_Servant_Handler>(gobbler);
}
