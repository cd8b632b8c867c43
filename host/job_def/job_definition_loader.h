#ifndef JOB_DEF_JOB_DEFINITION_LOADER_H
#define JOB_DEF_JOB_DEFINITION_LOADER_H

#include "job_def/job_definition.h"

#include "json_parser/yajl_handler.h"
#include "zolm/object_creator_t.h"

#include <string>

// Reads job definitions from their JSON form:
//
//   {"uid": "<uuid>", "type": 1,                       (both required)
//    "name": "...", "subtype": 2, "host_id": "<resource uuid>",
//    "retry_count": 0, "retry_interval": 0, "max_retry_seconds": 0, "rate_limit": 0,
//    "precondition": ..., "pre_action": ..., "post_action": ...,
//    "ignore_pre_action_failure": false, "run_post_action_always": false,
//    "ignore_post_action_failure": false, "backup_protection_password": "...",
//    "schedules": [{"type": 7}, ...], "target": {"uuid": ..., "name": ...},
//    "source": {...}, "options": {...}}
//
// A script is a text in the quoting of execute_script, or an array of
// arguments taken word for word. The "source" and "options" documents are
// fed to a parser that the module's creator makes; without a creator the
// source becomes a plain Job_Source (its "id" and "name") and the options a
// plain Job_Options.
//
// A definition that is not JSON, lacks a required key, holds a key of the
// wrong kind or whose source or options its parser refuses is not loaded:
// the loader logs "Failed to load job definition <where>: <why>" and gives an
// empty pointer. Nothing of it is kept, and other definitions load as before.
class Job_Definition_Loader
{
public:
  typedef Object_Creator_T<YAJL_Handler> Parser_Creator;

  Job_Definition_Loader();

  void options_creator(Parser_Creator *creator) { options_creator_ = creator; }
  void source_creator(Parser_Creator *creator) { source_creator_ = creator; }

  Job_Definition_var load_file(const std::string &path) const;
  // where names the definition in log lines.
  Job_Definition_var load_text(const std::string &text, const std::string &where) const;

private:
  Parser_Creator *options_creator_;
  Parser_Creator *source_creator_;
};

#endif
