/*
 * Turns the JSON text of a job definition into a Job_Definition, or into an empty pointer and a
 * log line. load_file reads the text and load_text parses it, then read_definition fills the
 * fields through small typed readers. A reader that meets a bad value throws through refuse, and
 * load_text catches that, so a half-filled definition does not reach the caller. The creators for
 * source and options are kept as plain pointers and not deleted here: each must be set before the
 * load that should use it and outlive that load.
 */
#include "job_def/job_definition_loader.h"

#include "job/execute_script.h"
#include "runtime/uuid_string.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Log_Msg.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>

namespace
{
  using json_spirit::Object;
  using json_spirit::Value;

  // What is wrong with a definition; caught at the load boundary.
  class Definition_Error : public std::runtime_error
  {
  public:
    using std::runtime_error::runtime_error;
  };

  [[noreturn]] void refuse(const std::string &why)
  {
    throw Definition_Error(why);
  }

  // Looks a key up and checks its kind. An absent key and an explicit null both give nullptr, so
  // the callers treat them alike, while a value of another kind is refused. A secure string also
  // passes where a plain string is asked for.
  const Value *member(const Object &def, const char *key, json_spirit::Value_type kind, const char *kind_name)
  {
    const Value *value = json_spirit::object_get_value(def, key);
    if (value == nullptr || value->is_null())
      return nullptr;
    if (value->type() != kind && !(kind == json_spirit::str_type && value->type() == json_spirit::secure_str_type))
      refuse(std::string("\"") + key + "\" is not " + kind_name);
    return value;
  }

  std::string read_text(const Object &def, const char *key)
  {
    const Value *value = member(def, key, json_spirit::str_type, "a string");
    return value != nullptr ? value->get_str() : std::string();
  }

  bool read_flag(const Object &def, const char *key)
  {
    const Value *value = member(def, key, json_spirit::bool_type, "a boolean");
    return value != nullptr && value->get_bool();
  }

  // Reads an integer from 0 to max; an absent key counts as 0. The caller passes the limit of the
  // field it fills, so with UINT32_MAX a value of 4294967296 is refused instead of being cut to 0
  // by the cast.
  uint64_t read_count(const Object &def, const char *key, uint64_t max)
  {
    const Value *value = member(def, key, json_spirit::int_type, "an integer");
    if (value == nullptr)
      return 0;
    // A value held as uint64 cannot be negative and skips the sign test. A value such as -1 has to
    // stop here, before get_uint64 reads it as unsigned.
    if (!value->is_uint64() && value->get_int64() < 0)
      refuse(std::string("\"") + key + "\" is negative");
    uint64_t const number = value->get_uint64();
    if (number > max)
      refuse(std::string("\"") + key + "\" is too large");
    return number;
  }

  // Takes any number from 0 to the int maximum, not just the named enumerators: a type of 99 is
  // loaded as 99. An absent key gives 0 unless it is required.
  int read_enum(const Object &def, const char *key, bool required)
  {
    const Value *value = member(def, key, json_spirit::int_type, "an integer");
    if (value == nullptr)
    {
      if (required)
        refuse(std::string("missing \"") + key + "\"");
      return 0;
    }
    if (value->is_uint64() || value->get_int64() < 0 || value->get_int64() > std::numeric_limits<int>::max())
      refuse(std::string("\"") + key + "\" is out of range");
    return static_cast<int>(value->get_int64());
  }

  // A script as text, or as an array of arguments quoted into one.
  std::string read_script(const Object &def, const char *key)
  {
    // Looked up without member, because two kinds are accepted here and a secure string is not one
    // of them.
    const Value *value = json_spirit::object_get_value(def, key);
    if (value == nullptr || value->is_null())
      return std::string();
    if (value->type() == json_spirit::str_type)
    {
      // The split serves only as a check: its arguments are dropped and the text is returned as
      // written, so a quoting error shows at load time and not when the script is due to run.
      std::vector<std::string> args;
      std::string error;
      if (!split_script_arguments(value->get_str(), args, &error))
        refuse(std::string("\"") + key + "\" is not an argument list: " + error);
      return value->get_str();
    }
    if (value->type() != json_spirit::array_type)
      refuse(std::string("\"") + key + "\" is neither a string nor an array of strings");
    std::vector<std::string> args;
    for (const Value &arg : value->get_array())
    {
      // Arguments are not converted, so an array like ["sleep", 5] is refused for its number.
      if (arg.type() != json_spirit::str_type)
        refuse(std::string("\"") + key + "\" holds an argument that is not a string");
      args.push_back(arg.get_str());
    }
    return join_script_arguments(args);
  }

  // Adds the schedules in document order. Each entry needs a type of its own, and one bad entry
  // refuses the whole definition, not just that schedule.
  void read_schedules(const Object &def, Job_Definition &out)
  {
    const Value *value = member(def, "schedules", json_spirit::array_type, "an array");
    if (value == nullptr)
      return;
    for (const Value &entry : value->get_array())
    {
      if (entry.type() != json_spirit::obj_type)
        refuse("\"schedules\" holds an entry that is not an object");
      int const type = read_enum(entry.get_obj(), "type", true);
      Job_Schedule *schedule = new (std::nothrow) Job_Schedule(type);
      if (schedule == nullptr)
        refuse("out of memory");
      out.schedules.push_back(Job_Schedule_var(schedule));
    }
  }

  // Without a target the field keeps its empty texts. A target that lacks uuid or name is still
  // accepted, and the absent one reads as empty.
  void read_target(const Object &def, Job_Definition &out)
  {
    const Value *value = member(def, "target", json_spirit::obj_type, "an object");
    if (value == nullptr)
      return;
    const Object &target = value->get_obj();
    out.target.uuid = read_text(target, "uuid");
    out.target.name = read_text(target, "name");
    out.target.value = target;
  }

  // Feeds a document to a parser made by the creator and takes what it built.
  std::shared_ptr<Job_Def_Object> parse_document(Job_Definition_Loader::Parser_Creator &creator,
                                                 const Value &document, const char *key)
  {
    // The creator's parser reads JSON text, not json_spirit values, so the part already parsed is
    // written out again for it.
    std::string text;
    if (!json_spirit::write(document, text))
      refuse(std::string("\"") + key + "\" cannot be written back as JSON");
    YAJL_Handler *parser = creator.create();
    if (parser == nullptr)
      refuse(std::string("no parser for \"") + key + "\"");
    std::string error;
    bool const parsed = parser->parse(text, &error);
    // The built object is taken while the parser still exists, and the shared pointer keeps it
    // alive after destroy. The checks wait until after destroy because refuse throws: thrown
    // earlier, it would leave the parser undestroyed.
    std::shared_ptr<Job_Def_Object> built = parsed ? parser->built_object() : nullptr;
    creator.destroy(parser);
    if (!parsed)
      refuse(std::string("\"") + key + "\" was refused by its parser: " + error);
    if (!built)
      refuse(std::string("the parser of \"") + key + "\" built nothing");
    return built;
  }

  void read_source(const Object &def, Job_Definition_Loader::Parser_Creator *creator, Job_Definition &out)
  {
    const Value *value = member(def, "source", json_spirit::obj_type, "an object");
    if (value == nullptr)
      return;
    // One rule whichever parser reads the source: "id" and "name" are texts.
    // A source parser copies only string members and would otherwise keep a
    // job whose source has no usable id.
    std::string const id = read_text(value->get_obj(), "id");
    std::string const name = read_text(value->get_obj(), "name");
    if (creator == nullptr)
    {
      std::shared_ptr<Job_Source> source = std::make_shared<Job_Source>();
      source->id(id);
      source->name(name);
      out.source = source;
      return;
    }
    // With a creator, the id and name read above serve only as a check, and what the parser built
    // is kept. The cast gives an empty pointer when that object is of another type, for instance a
    // set of options.
    out.source = std::dynamic_pointer_cast<Job_Source>(parse_document(*creator, *value, "source"));
    if (!out.source)
      refuse("the parser of \"source\" built no job source");
  }

  void read_options(const Object &def, Job_Definition_Loader::Parser_Creator *creator, Job_Definition &out)
  {
    const Value *value = member(def, "options", json_spirit::obj_type, "an object");
    if (value == nullptr)
      return;
    // Without a creator the content of the options is not kept; the plain object only shows that
    // the definition had some.
    if (creator == nullptr)
    {
      out.options = std::make_shared<Job_Options>();
      return;
    }
    out.options = std::dynamic_pointer_cast<Job_Options>(parse_document(*creator, *value, "options"));
    if (!out.options)
      refuse("the parser of \"options\" built no job options");
  }

  // Fills out field by field and throws at the first bad one, which leaves out partly filled, so
  // the caller must then drop it. Source and options come last, so the module's parsers run only
  // when the other fields have passed.
  void read_definition(const Object &def, Job_Definition_Loader::Parser_Creator *options_creator,
                       Job_Definition_Loader::Parser_Creator *source_creator, Job_Definition &out)
  {
    // Read through member and not read_text, so that an absent uid is reported as missing instead
    // of being tested as an empty text.
    const Value *uid = member(def, "uid", json_spirit::str_type, "a string");
    if (uid == nullptr)
      refuse("missing \"uid\"");
    // The uid names the job's files: only a uuid is taken.
    if (!is_uuid_string(uid->get_str()))
      refuse("\"uid\" is not a uuid");
    out.uid = uid->get_str();
    out.type = static_cast<Job_Definition_Type>(read_enum(def, "type", true));
    out.subtype = static_cast<Job_Definition_Subtype>(read_enum(def, "subtype", false));
    out.name = read_text(def, "name");
    out.host_id = read_text(def, "host_id");
    // The casts here lose nothing, since read_count has already refused anything above UINT32_MAX.
    out.retry_count = static_cast<uint32_t>(read_count(def, "retry_count", UINT32_MAX));
    out.retry_interval = static_cast<uint32_t>(read_count(def, "retry_interval", UINT32_MAX));
    out.max_retry_seconds = static_cast<uint32_t>(read_count(def, "max_retry_seconds", UINT32_MAX));
    out.rate_limit = read_count(def, "rate_limit", UINT64_MAX);
    out.precondition = read_script(def, "precondition");
    out.pre_action = read_script(def, "pre_action");
    out.post_action = read_script(def, "post_action");
    out.ignore_pre_action_failure = read_flag(def, "ignore_pre_action_failure");
    out.run_post_action_always = read_flag(def, "run_post_action_always");
    out.ignore_post_action_failure = read_flag(def, "ignore_post_action_failure");
    out.backup_protection_password = read_text(def, "backup_protection_password");
    read_schedules(def, out);
    read_target(def, out);
    read_source(def, source_creator, out);
    read_options(def, options_creator, out);
  }
}

Job_Definition_Loader::Job_Definition_Loader() : options_creator_(nullptr), source_creator_(nullptr) {}

// Reads the whole file unchanged, in binary mode, and passes its path on as the name for log
// lines. An empty file gets past both stream checks and is left for the JSON reader to judge.
Job_Definition_var Job_Definition_Loader::load_file(const std::string &path) const
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: cannot open the file\n"), path.c_str()));
    return Job_Definition_var();
  }
  std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: cannot read the file\n"), path.c_str()));
    return Job_Definition_var();
  }
  return load_text(text, path);
}

Job_Definition_var Job_Definition_Loader::load_text(const std::string &text, const std::string &where) const
{
  Value document;
  std::string error;
  if (!json_spirit::read(text, document, error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: %C\n"), where.c_str(), error.c_str()));
    return Job_Definition_var();
  }
  if (document.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: not a JSON object\n"), where.c_str()));
    return Job_Definition_var();
  }

  Job_Definition *def = new (std::nothrow) Job_Definition();
  if (def == nullptr)
  {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: out of memory\n"), where.c_str()));
    return Job_Definition_var();
  }
  // The definition belongs to result from here on, so the return in the handler below also frees a
  // half-filled one.
  Job_Definition_var result(def);
  try
  {
    // The handler takes std::exception and not just Definition_Error, so a failed allocation, or a
    // standard exception out of a module's parser, also ends as a logged refusal.
    read_definition(document.get_obj(), options_creator_, source_creator_, *def);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load job definition %C: %C\n"), where.c_str(), e.what()));
    return Job_Definition_var();
  }
  return result;
}
