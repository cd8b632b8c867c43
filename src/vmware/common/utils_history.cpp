// Per-machine histories of a run, the "protected" flag of a resource, and
// small logging and checking helpers.

#include "vmware/common/utils.h"

#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/upstream_json_restful_client.h"
#include "json_spirit/assign.h"
#include "runtime/posix_time_to_iso8601.h"
#include "runtime/which.h"
#include "zolm/check_macros.h"
#include "zolm/http_query_string_builder.h"
#include "zolm/natoi.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <sstream>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Keeps the histories of the machines in a run, asks the backup server whether a resource is
  // protected, and offers logging and checking helpers. add_vm_hist and get_vm_hist hand out
  // pointers into the caller's map, through which an entry is filled in, and dump_vm_history turns
  // the map into JSON. get_vm_protected_flags sends the query and leaves reading the answer to
  // has_protected_flag, whose exceptions it turns into a false return. The remaining functions are
  // independent of these and of each other.
  const char RESOURCES_PATH[] = "/q4/r/v2/resources";

  // A time of the job result: UTC text, "-" for no time.
  std::string history_time(time_t time)
  {
    // Zero stands for a time that was never set; without the test it would be shown as the start
    // of 1970.
    return time == 0 ? std::string("-") : std::string(POSIX_Time_To_ISO8601(time).c_str());
  }

  // Walks the answer of the resources path; throws on any element of
  // another shape.
  bool has_protected_flag(const Value &answer)
  {
    // Missing "rows" or "flags" throws as well, so an answer of the wrong shape is not mistaken
    // for an unprotected resource. Empty arrays are valid and give false. The walk stops at the
    // first "protected", so whatever follows it is not examined.
    const Array &rows = json_spirit::object_get_array_or_throw(answer.get_obj(), "rows");
    for (const Value &row : rows)
    {
      const Array &flags = json_spirit::object_get_array_or_throw(row.get_obj(), "flags");
      for (const Value &flag : flags)
      {
        if (flag.type() != json_spirit::str_type)
          flag.get_str();  // throws, naming the kind found
        if (flag.get_str() == "protected")
          return true;
      }
    }
    return false;
  }
}

// Adds a new entry on each call, even for a uuid already present, so a machine handled twice has
// two histories. The pointer stays valid while other entries are added, because map nodes do not
// move; it ends with the entry or the map.
VM_History *add_vm_hist(VM_History_Map &vms_hist, const std::string &vm_uuid)
{
  // A multimap places an equal key after those already stored.
  return &vms_hist.insert(VM_History_Map::value_type(vm_uuid, VM_History()))->second;
}

// With several entries for one uuid this gives the one added first, not the latest; whoever needs
// the new one must keep the pointer from add_vm_hist. Null means that the uuid has no entry.
VM_History *get_vm_hist(VM_History_Map &vms_hist, const std::string &vm_uuid)
{
  VM_History_Map::iterator it = vms_hist.find(vm_uuid);
  if (it == vms_hist.end())
    return nullptr;
  // find may land on any of several equal keys; the first one is wanted.
  return &vms_hist.lower_bound(vm_uuid)->second;
}

// Entries come out in key order, and those with equal keys in the order they were added. "uuid" is
// taken from the history itself and not from the map key, so it is right only if the caller filled
// that field in.
Array dump_vm_history(const VM_History_Map &vms_hist)
{
  Array result;
  result.reserve(vms_hist.size());
  for (const VM_History_Map::value_type &entry : vms_hist)
  {
    const VM_History &h = entry.second;
    result.push_back(json_spirit::Object_Maker()("host", h.host)("name", h.name)("uuid", h.uuid)("size", h.size)(
      "set_size", h.set_size)("storaged_size", h.storaged_size)("succeed", h.succeed)("retry", h.retry)(
      "start_time", history_time(h.start_time))("end_time", history_time(h.end_time))(
      "transport_modes", h.transport_modes.empty() ? std::string("-") : h.transport_modes));
  }
  return result;
}

// The return value tells whether the question was answered, protected_flag what the answer was.
// The flag is false after a failed query too, so it means something only when true is returned.
bool get_vm_protected_flags(const std::string &resource_uuid, bool &protected_flag)
{
  ZOLM_RETURN_VAL_IF_EMPTY(resource_uuid, false);
  // Set before anything can fail in the query, and assigned again only after the whole check went
  // through: an exception from has_protected_flag leaves it false.
  protected_flag = false;

  Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
  HTTP_Request request(HTTP_METHOD_GET, RESOURCES_PATH);
  HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> query(
    std::back_inserter(request.query_string()), !request.query_string().empty());
  query("uuid", resource_uuid.c_str(), true, true, nullptr);
  CGI_Response response;
  Value answer;
  // The client is tested first, so a null instance ends in the same error path as a failed
  // request.
  if (client == nullptr || !client->get(request, response, &answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get resource state from backupd.\n")));
    return false;
  }
  try
  {
    protected_flag = has_protected_flag(answer);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unrecognized resource info: %C\n"), e.what()));
    return false;
  }
  return true;
}

void log_vm_info(const VM_Info &info)
{
  // The name can be null for a state without one, and a null char pointer must not be streamed; an
  // empty text is printed instead.
  const char *state = vm_state_type_to_name(info.power_state);
  std::ostringstream text;
  text << "VM info:\n"
       << "BIOS UUID:     " << info.vm_uuid << "\n"
       << "Instance UUID: " << info.instance_uuid << "\n"
       << "Name:          " << info.vm_name << "\n"
       << "MOID:          " << info.vm_moid << "\n"
       << "Version:       " << info.version << "\n"
       << "GuestId:       " << info.guestos_id << "\n"
       << "NumCPU:        " << info.cpu_num << "\n"
       << "MemoryMB:      " << info.memory_size << "\n"
       << "Firmware:      " << info.firmware << "\n"
       << "Power state:   " << (state != nullptr ? state : "") << "\n"
       << "Host name:     " << info.host_name << "\n"
       << "Host version:  " << info.host_version.major_ << "." << info.host_version.minor_ << "\n";
  // The text is passed as an argument for %C and not as the format, so a '%' in a machine name is
  // printed as it stands. One call keeps the block together in the log.
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C"), text.str().c_str()));
}

// Writes one "name: value" line per member. A member of a kind not handled below still shows its
// name with nothing after it, which keeps secrets out of the log while showing that they were
// there.
void log_object(const std::string &msg, const Object &obj)
{
  std::ostringstream text;
  text << msg << "\n";
  for (const Object::value_type &member : obj)
  {
    text << member.first << ": ";
    const Value &value = member.second;
    switch (value.type())
    {
    case json_spirit::str_type:
      text << value.get_str();
      break;
    case json_spirit::bool_type:
      text << (value.get_bool() ? 1 : 0);
      break;
    case json_spirit::int_type:
      // Numbers above the signed 64-bit range fit only the unsigned getter, so the kind is asked
      // for first.
      if (value.is_uint64())
        text << value.get_uint64();
      else
        text << value.get_int64();
      break;
    default:
      // Objects, arrays, reals, null and secrets have no short form here.
      break;
    }
    text << "\n";
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C"), text.str().c_str()));
}

// Only warns: the caller gets no result and carries on without the command.
void check_nfs_client()
{
  if (!which("mount.nfs"))
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Cannot find mount.nfs command. Please install the package nfs-common (for Debian Linux "
                        "and derived distributions) or nfs-utils (for Red Hat Linux and derived "
                        "distributions).\n")));
}

// Accepts 1 to 65535 with nothing after the digits: "443" passes, while "443x", "70000" and "0"
// are refused. port is written only on success, so a default set by the caller survives a bad
// text.
bool parse_port(const char *orig, uint16_t &port)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(orig, false);
  const char *end = nullptr;
  uint16_t const number = natoi<uint16_t>(orig, nullptr, &end);
  // An overflowing text would otherwise pass as port 65535, and a text with
  // anything after its digits as the digits alone.
  if (errno != 0 || *end != '\0' || number == 0)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("PORT is invalid converted by %C\n"), orig));
    return false;
  }
  port = number;
  return true;
}
