#ifndef VMWARE_JOB_BACKUP_OPTIONS_PARSER_H
#define VMWARE_JOB_BACKUP_OPTIONS_PARSER_H

#include "vmware/job/backup_options.h"
#include "vmware/job/vmware_options_parser.h"

#include "zolm/object_creator_impl_t.h"
#include "zolm/object_creator_t.h"

#include <ace/Global_Macros.h>

#include <string>
#include <vector>

// Reads a backup definition's "options" document into a new
// VMware_Backup_Options, recording every option it recognises in the
// options' json_obj_. A recognised option of the wrong JSON kind in the
// outermost object, or a number that is not an integer or lies outside its
// option's range, stops the parse after a log line naming the option.
class VMware_Backup_Options_Parser : public VMware_Options_Parser
{
public:
  VMware_Backup_Options_Parser();
  ~VMware_Backup_Options_Parser() override;

  bool handle_boolean_i(bool value) override;
  bool handle_number_i(const char *text, size_t length) override;
  bool handle_string_i(const char *text, size_t length) override;
  bool handle_start_map_i() override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

private:
  VMware_Backup_Options *options() const;
  void open_container(bool array);
  void close_container();
  bool in_exclusion_array() const;
  bool at_top_level() const { return path_.empty() && containers_.size() == 1; }

  std::string path_;
  // Per open object or array: whether it is an array, and whether its key
  // was added to path_.
  struct Container
  {
    bool array;
    bool named;
  };
  std::vector<Container> containers_;
};

typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, VMware_Backup_Options_Parser>
  VMware_Backup_Options_Parser_Creator;

extern "C" VMware_Backup_Options_Parser_Creator *
_make_VMware_Backup_Options_Parser_Creator(ACE_Service_Object_Exterminator *gobbler);

#endif
