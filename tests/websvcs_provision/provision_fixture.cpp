/*
 * Starts the simulators that the tests share, reads server state back independently of the calls
 * being tested, and records requests. Each simulator is a function-local static, started on first
 * use and kept until the process ends, so tests see what earlier ones left there. Names become
 * moids through container listings and moids become values through property(), on which devices,
 * extra_config and placement build. Wire_Capture hooks a client's gSOAP send function and finds
 * its buffer through one static pointer, so captures must not overlap in time. Temporary files
 * live in a directory per process, removed at exit.
 */
#include "provision_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace provision_test
{
namespace
{
// The start is attempted once, but its result is checked on every request, so each test that needs
// a simulator that failed to start reports the reason.
Vcsim_Process &started(Vcsim_Process &sim, bool ok)
{
  EXPECT_TRUE(ok) << sim.last_error();
  return sim;
}

// Returns the first match, as a pointer into rows: it is valid while that array lives unchanged.
// Rows that are not objects or lack a string under key are passed over.
const json_spirit::Object *find_row(const json_spirit::Array &rows, const std::string &key, const std::string &value)
{
  for (const json_spirit::Value &row : rows)
  {
    if (row.type() != json_spirit::obj_type)
      continue;
    const std::string *text = json_spirit::object_get_str(row.get_obj(), key);
    if (text != nullptr && *text == value)
      return &row.get_obj();
  }
  return nullptr;
}

std::string str(const json_spirit::Object *row, const std::string &key)
{
  if (row == nullptr)
    return std::string();
  const std::string *text = json_spirit::object_get_str(*row, key);
  return text != nullptr ? *text : std::string();
}

std::string moref_value(xsd__anyType *value)
{
  auto *ref = dynamic_cast<ns1__ManagedObjectReference *>(value);
  return ref != nullptr ? ref->__item : std::string();
}
}

Vcsim_Process &vcenter()
{
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.extra_args = {"-app", "1"};
    return options;
  }());
  // Runs once, after sim is constructed; later calls reuse both statics.
  static bool ok = sim.start();
  return started(sim, ok);
}

Vcsim_Process &esx()
{
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.esx = true;
    options.tls = false;
    options.username = "root";
    return options;
  }());
  static bool ok = sim.start();
  return started(sim, ok);
}

Vcsim_Process &old_vcenter()
{
  static Vcsim_Process sim([] {
    Vcsim_Options options;
    options.version = "5.5.0";
    return options;
  }());
  static bool ok = sim.start();
  return started(sim, ok);
}

ns1__ManagedObjectReference *moref(WebService_Util &ws, const std::string &type, const std::string &value)
{
  // Allocated in the client's gSOAP context, which owns it: callers must not delete it or keep it
  // beyond that context's clean-up.
  ns1__ManagedObjectReference *ref = soap_new_ns1__ManagedObjectReference(Access::soap(ws));
  ref->type = type;
  ref->__item = value;
  return ref;
}

xsd__anyType *property(WebService_Util &ws, const std::string &type, const std::string &moid,
                       const std::string &path)
{
  ns1__DynamicProperty value;
  if (!Access::get_dynamic_property(ws, moref(ws, type, moid), path.c_str(), value))
    return nullptr;
  return value.val;
}

std::string moid_of(WebService_Util &ws, const std::string &type, const std::string &name)
{
  json_spirit::Array rows;
  if (!ws.get_name_from_container(nullptr, type, rows, nullptr))
    return std::string();
  return str(find_row(rows, "name", name), "moid");
}

Vm_Ids vm_ids(WebService_Util &ws, const std::string &name)
{
  json_spirit::Array rows;
  Vm_Ids ids;
  if (!ws.get_vms("", "", rows, nullptr))
    return ids;
  const json_spirit::Object *row = find_row(rows, "name", name);
  ids.moid = str(row, "moid");
  ids.uuid = str(row, "uuid");
  ids.instance_uuid = str(row, "instance_uuid");
  return ids;
}

std::vector<ns1__VirtualDevice *> devices(WebService_Util &ws, const std::string &vm_moid)
{
  auto *array = dynamic_cast<ns1__ArrayOfVirtualDevice *>(property(ws, "VirtualMachine", vm_moid,
                                                                   "config.hardware.device"));
  return array != nullptr ? array->VirtualDevice : std::vector<ns1__VirtualDevice *>();
}

std::map<std::string, std::string> extra_config(WebService_Util &ws, const std::string &vm_moid)
{
  std::map<std::string, std::string> options;
  auto *array = dynamic_cast<ns1__ArrayOfOptionValue *>(property(ws, "VirtualMachine", vm_moid,
                                                                 "config.extraConfig"));
  if (array == nullptr)
    return options;
  for (ns1__OptionValue *option : array->OptionValue)
  {
    if (option == nullptr)
      continue;
    auto *text = dynamic_cast<xsd__string *>(option->value);
    options[option->key] = text != nullptr ? text->__item : std::string("<not a string>");
  }
  return options;
}

// Walks from the host to its parent, and from the parent to its root pool. The parent's type is
// taken from the reference because it differs between clustered and standalone hosts. A step that
// cannot be read leaves its field empty.
Placement placement(WebService_Util &ws, const std::string &host_name)
{
  Placement p;
  p.host = moid_of(ws, "HostSystem", host_name);
  std::string const compute_resource = moref_value(property(ws, "HostSystem", p.host, "parent"));
  auto *parent = dynamic_cast<ns1__ManagedObjectReference *>(property(ws, "HostSystem", p.host, "parent"));
  if (parent != nullptr)
    p.pool = moref_value(property(ws, parent->type, compute_resource, "resourcePool"));
  json_spirit::Array datacenters;
  if (ws.get_name_from_container(nullptr, "Datacenter", datacenters, nullptr) && !datacenters.empty())
    p.folder = moref_value(property(ws, "Datacenter", str(&datacenters[0].get_obj(), "moid"), "vmFolder"));
  p.datastore = "LocalDS_0";
  p.datastore_moid = moid_of(ws, "Datastore", p.datastore);
  return p;
}

Wire_Capture *Wire_Capture::active_ = nullptr;

// previous_ reads through soap_, which works because soap_ is declared first in the class and so
// is initialised first.
Wire_Capture::Wire_Capture(WebService_Util &ws) : soap_(Access::soap(ws)), previous_(soap_->fsend)
{
  active_ = this;
  soap_->fsend = &Wire_Capture::capture;
}

Wire_Capture::~Wire_Capture()
{
  soap_->fsend = previous_;
  active_ = nullptr;
}

// gSOAP calls a plain function without an object, hence the static pointer. A message may arrive
// in several pieces; appending joins them before they go on to the real sender.
int Wire_Capture::capture(struct soap *soap, const char *data, size_t length)
{
  if (active_ == nullptr)
    return SOAP_EOF;
  active_->text_.append(data, length);
  return active_->previous_(soap, data, length);
}

// Cuts the text at each "POST ". The ":" before the name and the ">" or " " after it keep a longer
// element name from matching.
std::vector<std::string> Wire_Capture::requests(const std::string &operation) const
{
  std::vector<std::string> found;
  size_t start = text_.find("POST ");
  while (start != std::string::npos)
  {
    size_t const next = text_.find("POST ", start + 5);
    std::string const request = text_.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (request.find(":" + operation + ">") != std::string::npos ||
        request.find(":" + operation + " ") != std::string::npos)
      found.push_back(request);
    start = next;
  }
  return found;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// position would not advance.
size_t count_of(const std::string &text, const std::string &needle)
{
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

bool write_file(const std::string &path, const std::string &content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string &path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the parents from the top, "/a" then "/a/b" for "/a/b/c". Only the last step decides the
// result, and an existing path counts as success.
bool make_dirs(const std::string &path)
{
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string temp_dir(const std::string &name)
{
  // The files of this run, removed when the executable ends.
  static struct Run_Files
  {
    // The process id keeps runs at the same time apart.
    std::string root = std::string(TEST_BINARY_DIR) + "/websvcs_provision_files/" + std::to_string(::getpid());
    ~Run_Files()
    {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  } run;
  // Makes repeated names distinct: "names-1", then "names-2".
  static int counter = 0;
  std::string const dir = run.root + "/" + name + "-" + std::to_string(++counter);
  make_dirs(dir);
  return dir;
}
}
