#ifndef VMWARE_WEBSVCS_AGENT_TASK_REQUEST_FRONT_H
#define VMWARE_WEBSVCS_AGENT_TASK_REQUEST_FRONT_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_object.h"
#include "json_spirit/json_spirit_value.h"

#include <functional>
#include <string>

// The JSON-RPC front of a management request that only hands its params to
// the host's task manager: a request is answered true once the task is
// submitted (its outcome shows later), a notification gets no answer.
// invalid_text answers params that are not an object; failed_text a task
// that could not be submitted.
int submit_task_request(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object, const char *invalid_text,
                        const char *failed_text,
                        const std::function<bool(const json_spirit::Object &params, std::string &task_id)> &submit);

#endif
