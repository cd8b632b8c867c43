#ifndef VMWARE_JOB_BACKUP_SOURCE_PARSER_H
#define VMWARE_JOB_BACKUP_SOURCE_PARSER_H

#include "vmware/job/backup_source.h"

#include "json_spirit/json_spirit_value.h"
#include "zolm/object_creator_impl_t.h"
#include "zolm/object_creator_t.h"
#include "zolm/yajl_parser.h"

#include <ace/Global_Macros.h>

#include <string>
#include <vector>

// Reads a backup definition's "source" document into a new
// VMware_Backup_Source: the string members of the outermost object, and the
// "entries" array of entry objects (string members, and a "disks" array of
// disk objects with string and boolean members). Other members and deeper
// structures are skipped. An "entries" or "disks" member that is not an
// array, or an element of one that is not an object, stops the parse after
// a log line: such a source would name no machine or disk the run could
// back up.
class VMware_Backup_Source_Parser : public YAJL_Parser<Job_Source>
{
public:
  VMware_Backup_Source_Parser();
  ~VMware_Backup_Source_Parser() override;

  bool handle_null_i() override;
  bool handle_boolean_i(bool value) override;
  bool handle_number_i(const char *text, size_t length) override;
  bool handle_string_i(const char *text, size_t length) override;
  bool handle_start_map_i() override;
  bool handle_map_key_i(const char *text, size_t length) override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

  pointer result() override;

private:
  // Where the parser stands: the level and the container kinds that lead
  // there decide what a value is.
  enum Place
  {
    PLACE_OTHER,
    PLACE_TOP,         // the outermost object (level 1)
    PLACE_ENTRIES,     // the "entries" array (level 2)
    PLACE_ENTRY,       // an entry object (level 3)
    PLACE_DISKS,       // an entry's "disks" array (level 4)
    PLACE_DISK         // a disk object (level 5)
  };

  VMware_Backup_Source *source() const;
  Place place() const;
  bool scalar_in_array(const char *what);
  bool list_as_scalar(const char *kind);
  bool misplaced(const char *what);
  bool open(bool array);

  pointer result_;
  std::string key_;
  int level_;
  json_spirit::Object entry_;
  json_spirit::Object disk_;
  // The place of each open level, from the outermost.
  std::vector<Place> places_;
};

typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, VMware_Backup_Source_Parser>
  VMware_Backup_Source_Parser_Creator;

extern "C" VMware_Backup_Source_Parser_Creator *
_make_VMware_Backup_Source_Parser_Creator(ACE_Service_Object_Exterminator *gobbler);

#endif
