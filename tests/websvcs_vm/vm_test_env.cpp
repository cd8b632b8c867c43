/*
 * Runs one simulator for the whole process and gives each test a freshly logged-in client for it,
 * so changes to machines last from test to test while sessions do not. SetUp has to succeed before
 * the helpers are used, since they work through sim_ and ws_. Requests take one of three ways:
 * typed calls through Access, with objects allocated in the client's soap context; raw SOAP over
 * curl with a login of its own; or direct writes to the datastore files. Device changes go from
 * add_devices through reconfig, which waits for the task.
 */
#include "vm_test_env.h"

#include "vmware/common/vmware_tls_trust.h"

#include "vim25_enums.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace
{
  // Called by libcurl for each piece of the body, with the string set as CURLOPT_WRITEDATA.
  // Returning any other number than the bytes received would make curl abort the transfer.
  size_t append_to_string(char *data, size_t size, size_t count, void *user)
  {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
  }
}

Vcsim_Process &vm_simulator()
{
  static std::unique_ptr<Vcsim_Process> sim;
  static std::once_flag once;
  std::call_once(once, [] {
    Vcsim_Options options;
    // The tests name machines up to VM7; with fewer, look-ups such as DC0_C0_RP0_VM7 would fail.
    options.machines = 8;
    // Passed from the constants the tests calculate with, so that offsets and expected pages match
    // the simulator's.
    options.extra_args = {"-app=1", "-cbt-block=" + std::to_string(CBT_BLOCK),
                          "-cbt-page=" + std::to_string(CBT_PAGE)};
    sim = start_simulator(options);
  });
  return *sim;
}

std::unique_ptr<Vcsim_Process> start_simulator(const Vcsim_Options &options)
{
  // A failed start is not reported here; the caller has to ask running() and last_error(), as
  // SetUp does.
  std::unique_ptr<Vcsim_Process> sim(new Vcsim_Process(options));
  sim->start();
  vcsim_test::trust(*sim);
  return sim;
}

// Keeps a reference to the simulator, which must outlive this object. If curl gives no handle,
// every call answers false.
Raw_Soap::Raw_Soap(const Vcsim_Process &sim) : url_(sim.url()), sim_(sim)
{
  curl_ = curl_easy_init();
  if (curl_ == nullptr)
    return;
  CURL *curl = static_cast<CURL *>(curl_);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // keeps the session cookie
  if (sim.ssl())
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim.cert_path().c_str());
}

Raw_Soap::~Raw_Soap()
{
  if (curl_ != nullptr)
    curl_easy_cleanup(static_cast<CURL *>(curl_));
}

bool Raw_Soap::call(const std::string &operation, std::string &answer)
{
  if (curl_ == nullptr)
    return false;
  if (!logged_in_)
  {
    // Set before the login is sent: the login goes through this same method and would otherwise
    // call itself without end.
    logged_in_ = true;
    std::string login_answer;
    if (!call("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">SessionManager</_this><userName>" +
                  sim_.username() + "</userName><password>" + sim_.password() + "</password></Login>",
              login_answer))
      return false;
  }
  std::string envelope = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
                         operation + "</soapenv:Body></soapenv:Envelope>";
  CURL *curl = static_cast<CURL *>(curl_);
  struct curl_slist *headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "SOAPAction: \"urn:vim25/6.5\"");
  answer.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl does not copy these bytes, so envelope must live until the transfer is over. The same
  // goes for the header list, freed only after it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // A SOAP fault comes with HTTP 500 and so gives false, with the fault text in answer. Without
  // any response the status stays 0.
  return code == CURLE_OK && status == 200;
}

std::string Raw_Soap::element(const std::string &answer, const std::string &name)
{
  size_t open = answer.find("<" + name + ">");
  if (open == std::string::npos)
    return std::string();
  // Skips the name and its two brackets: in "<key>101</key>" the text starts at 3 + 2 = 5 and ends
  // at 8. A tag with attributes is not matched, and an empty result means either an empty element
  // or none.
  open += name.size() + 2;
  size_t close = answer.find("</" + name + ">", open);
  return close == std::string::npos ? std::string() : answer.substr(open, close - open);
}

void Vm_Test::SetUp()
{
  sim_ = &vm_simulator();
  ASSERT_TRUE(sim_->running()) << sim_->last_error();
  ws_.reset(new WebService_Util(login_for(*sim_)));
  ASSERT_TRUE(ws_->login_status()) << log_.dump();
}

Vm_Ref Vm_Test::vm(const std::string &name)
{
  json_spirit::Array rows;
  EXPECT_TRUE(ws_->get_vms("", "", rows, nullptr));
  for (const json_spirit::Value &row : rows)
  {
    const json_spirit::Object &object = row.get_obj();
    const std::string *row_name = json_spirit::object_get_str(object, "name");
    if (row_name == nullptr || *row_name != name)
      continue;
    Vm_Ref ref;
    ref.name = name;
    // A column missing from the row leaves its field empty.
    if (const std::string *moid = json_spirit::object_get_str(object, "moid"))
      ref.moid = *moid;
    if (const std::string *uuid = json_spirit::object_get_str(object, "uuid"))
      ref.uuid = *uuid;
    if (const std::string *instance_uuid = json_spirit::object_get_str(object, "instance_uuid"))
      ref.instance_uuid = *instance_uuid;
    return ref;
  }
  // Marks the test as failed but lets it go on, with an empty reference.
  ADD_FAILURE() << "no machine " << name;
  return Vm_Ref();
}

ns1__ManagedObjectReference *Vm_Test::moref(const std::string &type, const std::string &value)
{
  // Belongs to the client's soap context, which frees it; callers must not delete it.
  ns1__ManagedObjectReference *moref = soap_new_ns1__ManagedObjectReference(Access::soap(*ws_));
  moref->type = type;
  moref->__item = value;
  return moref;
}

std::string Vm_Test::disk_data_file(const std::string &disk_name)
{
  size_t close = disk_name.find(']');
  EXPECT_NE(std::string::npos, close) << disk_name;
  if (close == std::string::npos)
    return std::string();
  std::string datastore = disk_name.substr(1, close - 1);
  // For "[ds] dir/a.vmdk" the bracket is at 3, so the datastore is "ds" and the path starts at 5,
  // past the space. The last ".vmdk" then turns into "-flat.vmdk", the file that holds the data.
  std::string path = disk_name.substr(close + 2);
  size_t dot = path.rfind(".vmdk");
  if (dot != std::string::npos)
    path.replace(dot, 5, "-flat.vmdk");
  std::string dir = sim_->datastore_dir(datastore);
  EXPECT_FALSE(dir.empty()) << datastore;
  return dir + "/" + path;
}

void Vm_Test::write_disk(const std::string &disk_name, uint64_t offset, uint64_t length, char value)
{
  std::string path = disk_data_file(disk_name);
  // Opened without truncation, so bytes outside the range stay as they are; a write beyond the end
  // lengthens the file, and the gap reads as zeros.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_LE(0, fd) << path;
  std::string data(length, value);
  ASSERT_EQ(static_cast<ssize_t>(length), ::pwrite(fd, data.data(), length, static_cast<off_t>(offset)));
  ::close(fd);
}

bool Vm_Test::reconfig(const std::string &vm_moid, ns1__VirtualMachineConfigSpec &spec)
{
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = moref(VM_STR, vm_moid);
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  // Waits only if the server accepted the request, as there is no task otherwise.
  return Access::reconfig_vm_task(*ws_, &req, res) && Access::wait_for_task(*ws_, res.returnval);
}

bool Vm_Test::add_devices(const std::string &vm_moid, const std::vector<ns1__VirtualDevice *> &devices,
                          const char *file_operation)
{
  struct soap *soap = Access::soap(*ws_);
  ns1__VirtualMachineConfigSpec spec;
  for (ns1__VirtualDevice *device : devices)
  {
    ns1__VirtualDeviceConfigSpec *change = soap_new_ns1__VirtualDeviceConfigSpec(soap);
    change->operation = soap_new_std__string(soap);
    *change->operation = ns1__VirtualDeviceConfigSpecOperation__add;
    // Without a file operation the server is not asked to create the backing file of a device.
    if (file_operation != nullptr)
    {
      change->fileOperation = soap_new_std__string(soap);
      *change->fileOperation = file_operation;
    }
    change->device = device;
    spec.deviceChange.push_back(change);
  }
  return reconfig(vm_moid, spec);
}

ns1__VirtualMachineConfigInfo *Vm_Test::config_of(const Vm_Ref &vm)
{
  ns1__DynamicProperty property;
  if (!Access::get_dynamic_property(*ws_, moref(VM_STR, vm.moid), "config", property))
    return nullptr;
  // Null also when the value is of another type, so callers have to check.
  return dynamic_cast<ns1__VirtualMachineConfigInfo *>(property.val);
}

std::string *Vm_Test::text(const std::string &value)
{
  // A deque does not move its elements when it grows at the end, so pointers given out earlier
  // stay valid; a vector could move them.
  texts_.push_back(value);
  return &texts_.back();
}

bool *Vm_Test::flag(bool value)
{
  // A deque of bool holds real bools that can be pointed at, unlike std::vector<bool>.
  flags_.push_back(value);
  return &flags_.back();
}

int *Vm_Test::number(int value)
{
  numbers_.push_back(value);
  return &numbers_.back();
}
