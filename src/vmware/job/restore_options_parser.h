#ifndef VMWARE_JOB_RESTORE_OPTIONS_PARSER_H
#define VMWARE_JOB_RESTORE_OPTIONS_PARSER_H

#include "vmware/job/restore_options.h"
#include "vmware/job/vmware_options_parser.h"

#include "zolm/object_creator_impl_t.h"
#include "zolm/object_creator_t.h"

#include <ace/Global_Macros.h>

#include <string>

// Reads a restore, file-restore or mount definition's "options" document
// into a new VMware_Restore_Options. Every scalar value is taken with the
// last object key seen: the options it names are applied, and every value is
// recorded in the options' json_obj_ (an empty string is not). An option of
// the wrong JSON kind, or a numeric option that is not a whole number in its
// range, stops the parse after a log line naming it.
class VMware_Restore_Options_Parser : public VMware_Options_Parser
{
public:
  VMware_Restore_Options_Parser();
  ~VMware_Restore_Options_Parser() override;

  bool handle_boolean_i(bool value) override;
  bool handle_number_i(const char *text, size_t length) override;
  bool handle_string_i(const char *text, size_t length) override;

private:
  VMware_Restore_Options *options() const;
};

typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, VMware_Restore_Options_Parser>
  VMware_Restore_Options_Parser_Creator;

extern "C" VMware_Restore_Options_Parser_Creator *
_make_VMware_Restore_Options_Parser_Creator(ACE_Service_Object_Exterminator *gobbler);

#endif
