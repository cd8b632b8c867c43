/*
 * Turns the entries of a restore run into JSON objects and gathers them, under the job's lock, in
 * one array of the job's result.
 */
#include "job/job_result.h"

#include "job/job.h"

json_spirit::Object Job_Result::Restore_Path_Entry::dump() const
{
  json_spirit::Object object;
  object["pool_uuid"] = pool_uuid;
  object["pool_name"] = pool_name;
  object["set_uuid"] = set_uuid;
  object["set_name"] = set_name;
  object["subtype"] = subtype;
  return object;
}

void Job::append_result(const Job_Result::Restore_Path_Entry &entry)
{
  std::lock_guard<std::mutex> guard(lock_);
  json_spirit::Value &paths = result_["restore_paths"];
  // The first entry finds no array yet, and get_array below needs one.
  if (paths.type() != json_spirit::array_type)
    paths = json_spirit::Array();
  paths.get_array().push_back(entry.dump());
}
