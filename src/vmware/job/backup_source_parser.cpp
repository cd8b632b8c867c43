/*
 * Builds the source object from parse events with the help of a stack of places. open pushes the
 * place of a new object or array, judged from the place around it and key_, and the end handlers
 * pop it; scalars are stored, skipped or refused by the place on top. A disk collects in disk_ and
 * moves into entry_ when its object closes, and an entry moves into the source in the same way. A
 * handler that returns false ends the parse.
 */
#include "vmware/job/backup_source_parser.h"

#include "vmware/common/service_factory.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

VMware_Backup_Source_Parser::VMware_Backup_Source_Parser() : level_(0)
{
  VMware_Backup_Source *source = new (std::nothrow) VMware_Backup_Source();
  // A constructor has no result to return, so a failed allocation shows as an empty result_; the
  // handlers that need the source stop the parse on it.
  if (source == nullptr)
    errno = ENOMEM;
  else
    result_.reset(source);
}

VMware_Backup_Source_Parser::~VMware_Backup_Source_Parser() = default;

VMware_Backup_Source *VMware_Backup_Source_Parser::source() const
{
  return static_cast<VMware_Backup_Source *>(result_.get());
}

VMware_Backup_Source_Parser::pointer VMware_Backup_Source_Parser::result()
{
  return result_;
}

VMware_Backup_Source_Parser::Place VMware_Backup_Source_Parser::place() const
{
  return places_.empty() ? PLACE_OTHER : places_.back();
}

bool VMware_Backup_Source_Parser::open(bool array)
{
  Place const outer = place();
  Place inner = PLACE_OTHER;
  // Each place follows from its parent: {"entries":[{"disks":[{}]}]} stacks top, entries, entry,
  // disks, disk. No branch matches under PLACE_OTHER, so whatever is nested in an unknown member
  // stays PLACE_OTHER and is not mistaken for an entry or a disk.
  if (places_.empty() && !array)
    inner = PLACE_TOP;
  else if (outer == PLACE_TOP && key_ == "entries")
  {
    if (!array)
      return misplaced("\"entries\" is an object, not an array");
    inner = PLACE_ENTRIES;
  }
  else if (outer == PLACE_ENTRIES)
  {
    if (array)
      return scalar_in_array("an array");
    inner = PLACE_ENTRY;
  }
  else if (outer == PLACE_ENTRY && key_ == "disks")
  {
    if (!array)
      return misplaced("\"disks\" of an entry is an object, not an array");
    inner = PLACE_DISKS;
  }
  else if (outer == PLACE_DISKS)
  {
    if (array)
      return scalar_in_array("an array");
    inner = PLACE_DISK;
  }
  places_.push_back(inner);
  ++level_;
  key_.clear();
  return true;
}

bool VMware_Backup_Source_Parser::misplaced(const char *what)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware backup source, %C\n"), what));
  return false;
}

// "entries" and an entry's "disks" must be arrays: read as anything else
// they would leave the run without its machines or disks.
bool VMware_Backup_Source_Parser::list_as_scalar(const char *kind)
{
  Place const here = place();
  if (here == PLACE_TOP && key_ == "entries")
    return misplaced((std::string("\"entries\" is ") + kind + ", not an array").c_str());
  if (here == PLACE_ENTRY && key_ == "disks")
    return misplaced((std::string("\"disks\" of an entry is ") + kind + ", not an array").c_str());
  return true;
}

bool VMware_Backup_Source_Parser::scalar_in_array(const char *what)
{
  // Callers make sure that the place is one of the two arrays; any other would be reported as
  // "disks".
  const char *const array = place() == PLACE_ENTRIES ? "entries" : "disks";
  ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VMware backup source, an element of \"%C\" is %C, not an object\n"), array,
             what));
  return false;
}

bool VMware_Backup_Source_Parser::handle_start_map_i()
{
  return open(false);
}

bool VMware_Backup_Source_Parser::handle_start_array_i()
{
  return open(true);
}

bool VMware_Backup_Source_Parser::handle_end_array_i()
{
  if (!places_.empty())
    places_.pop_back();
  --level_;
  key_.clear();
  return true;
}

bool VMware_Backup_Source_Parser::handle_end_map_i()
{
  // Read before the pop below, which uncovers the parent's place.
  Place const closing = place();
  if (closing == PLACE_ENTRY || closing == PLACE_DISK)
  {
    VMware_Backup_Source *src = source();
    if (src == nullptr)
      return false;
    if (closing == PLACE_ENTRY)
    {
      src->add_entry("entries", entry_);
      // Emptied for the next entry, which would otherwise inherit members it does not set itself.
      entry_.clear();
    }
    else
    {
      // Indexing creates the member at the entry's first disk; later disks find the array there
      // and are appended to it.
      json_spirit::Value &disks = entry_["disks"];
      if (disks.type() != json_spirit::array_type)
        disks = json_spirit::Array();
      disks.get_array().push_back(disk_);
      disk_.clear();
    }
  }
  if (!places_.empty())
    places_.pop_back();
  --level_;
  key_.clear();
  return true;
}

bool VMware_Backup_Source_Parser::handle_map_key_i(const char *text, size_t length)
{
  key_.assign(text, length);
  return true;
}

bool VMware_Backup_Source_Parser::handle_string_i(const char *text, size_t length)
{
  VMware_Backup_Source *src = source();
  if (src == nullptr)
    return false;
  // Must come before the storing below, or a string under "entries" would be kept as an ordinary
  // property.
  if (!list_as_scalar("a string"))
    return false;
  std::string value(text, length);
  switch (place())
  {
  case PLACE_TOP:
    src->add_property(key_, value);
    break;
  case PLACE_ENTRY:
    entry_[key_] = std::move(value);
    break;
  case PLACE_DISK:
    disk_[key_] = std::move(value);
    break;
  case PLACE_ENTRIES:
  case PLACE_DISKS:
    return scalar_in_array("a string");
  default:
    // Deeper structures are not the source's: a string there must not
    // replace a member of the outermost object, such as "id".
    break;
  }
  return true;
}

bool VMware_Backup_Source_Parser::handle_boolean_i(bool value)
{
  // Booleans are kept for disks alone; elsewhere they are skipped, unless they stand where an
  // object or a list is required.
  if (place() == PLACE_DISK)
  {
    if (source() == nullptr)
      return false;
    disk_[key_] = value;
    return true;
  }
  if (place() == PLACE_ENTRIES || place() == PLACE_DISKS)
    return scalar_in_array("a boolean");
  return list_as_scalar("a boolean");
}

bool VMware_Backup_Source_Parser::handle_number_i(const char *text, size_t length)
{
  if (place() == PLACE_ENTRIES || place() == PLACE_DISKS)
    return scalar_in_array("a number");
  if (!list_as_scalar("a number"))
    return false;
  return YAJL_Parser<Job_Source>::handle_number_i(text, length);
}

bool VMware_Backup_Source_Parser::handle_null_i()
{
  if (place() == PLACE_ENTRIES || place() == PLACE_DISKS)
    return scalar_in_array("null");
  return list_as_scalar("null");
}

VMWARE_FACTORY_DEFINE_WITH_FINI(VMware_Backup_Source_Parser_Creator, VMware_Backup_Source_Parser_Creator, true)
