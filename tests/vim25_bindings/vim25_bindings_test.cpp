// The generated vim25 bindings against the simulator: what the call layer
// relies on when it reads answers (classes chosen by xsi:type, arrays, enumeration
// values as text, types the header does not declare, fault details) and when it
// sends typed values (devices, backings, options, file queries).

#include "support/vcsim_process.h"

#include "soapVimBindingProxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// find_vm() compares this with the "name" property for an exact match, so the inventory of the
// simulator has to hold a machine called precisely this.
const char VM_NAME[] = "DC0_H0_VM0";

// Fixture with one proxy and the service content read through it. GoogleTest builds a new fixture
// object for each case, so each starts with its own proxy that has not logged in; cases that read
// the inventory call login() first. The simulator comes from shared_vcenter(), so changes made by
// one case can be visible to another.
class Vim25_Bindings : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
    // A fatal failure in SetUp() keeps GoogleTest from running the case body, so the cases can use
    // content_ without checking it for null.
    ASSERT_TRUE(sim.running()) << sim.last_error();
    username_ = sim.username();
    password_ = sim.password();
    // Has to be filled before connect(), which hands the proxy a pointer into this string.
    endpoint_ = sim.url();
    ASSERT_TRUE(connect(vim_, sim));
    // This call needs no session. It supplies the references to the session manager, property
    // collector, view manager and root folder that the later requests are addressed to.
    ns1__RetrieveServiceContentRequestType req;
    req._USCOREthis = make_moref("ServiceInstance", "ServiceInstance");
    _ns1__RetrieveServiceContentResponse res;
    ASSERT_EQ(SOAP_OK, vim_.RetrieveServiceContent(&req, res)) << fault_text(vim_);
    ASSERT_NE(nullptr, res.returnval);
    // The object belongs to the gSOAP context of vim_, not to res, so the pointer stays usable
    // after res goes out of scope.
    content_ = res.returnval;
  }

  // Endpoint and TLS as the module sets them: the server certificate is checked
  // against the simulator's own certificate as the only authority.
  bool connect(VimBindingProxy &proxy, const Vcsim_Process &sim)
  {
    // The proxy keeps the bare pointer and copies nothing, so endpoint_ must neither change nor go
    // away while a connected proxy is in use.
    proxy.soap_endpoint = endpoint_.c_str();
    // The TLS context is set up only when the simulator serves TLS; for a plain endpoint the
    // condition stops at ssl() and connect() succeeds at once. The certificate path goes in as the
    // CA file, with no client key or password.
    if (sim.ssl() && soap_ssl_client_context(proxy.soap, SOAP_SSL_DEFAULT, nullptr, nullptr,
                                             sim.cert_path().c_str(), nullptr, nullptr) != SOAP_OK)
    {
      ADD_FAILURE() << fault_text(proxy);
      return false;
    }
    return true;
  }

  // Formats the error state that the last call left in the context of this proxy, so it has to be
  // read before the same proxy makes another call. As a streamed assertion message it is evaluated
  // only when the assertion fails.
  static std::string fault_text(VimBindingProxy &proxy)
  {
    std::ostringstream text;
    proxy.soap_stream_fault(text);
    return text.str();
  }

  // Allocated in the context of vim_, which also frees it; callers must not delete the result.
  ns1__ManagedObjectReference *make_moref(const std::string &type, const std::string &value)
  {
    ns1__ManagedObjectReference *moref = soap_new_ns1__ManagedObjectReference(vim_.soap);
    moref->type = type;
    moref->__item = value;
    return moref;
  }

  // ASSERT macros return from the enclosing function, which is why this one is void. The session
  // then belongs to vim_ alone: another proxy remains unauthenticated.
  void login()
  {
    ns1__LoginRequestType req;
    req._USCOREthis = content_->sessionManager;
    req.userName = username_;
    req.password = password_;
    _ns1__LoginResponse res;
    ASSERT_EQ(SOAP_OK, vim_.Login(&req, res)) << fault_text(vim_);
    ASSERT_NE(nullptr, res.returnval);
    EXPECT_EQ(username_, res.returnval->userName);
  }

  // Every property of `paths` of one object, as the answer carries them.
  std::vector<ns1__DynamicProperty *> read(ns1__ManagedObjectReference *object,
                                           const std::vector<std::string> &paths)
  {
    // The specs are locals linked by pointers. That works because the request is serialized inside
    // RetrieveProperties, before any of them goes out of scope.
    ns1__PropertySpec property_spec;
    property_spec.type = object->type;
    property_spec.pathSet = paths;
    ns1__ObjectSpec object_spec;
    object_spec.obj = object;
    ns1__PropertyFilterSpec filter_spec;
    filter_spec.propSet.push_back(&property_spec);
    filter_spec.objectSet.push_back(&object_spec);
    ns1__RetrievePropertiesRequestType req;
    req._USCOREthis = content_->propertyCollector;
    req.specSet.push_back(&filter_spec);
    _ns1__RetrievePropertiesResponse res;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed call the list is empty, and the callers notice the missing properties.
    EXPECT_EQ(SOAP_OK, vim_.RetrieveProperties(&req, res)) << fault_text(vim_);
    std::vector<ns1__DynamicProperty *> properties;
    // Flattens the answer into one list. The copied pointers refer to objects held by the context,
    // so they outlive res. Callers should match by name and not rely on the order.
    for (ns1__ObjectContent *content : res.returnval)
      properties.insert(properties.end(), content->propSet.begin(), content->propSet.end());
    return properties;
  }

  // Gives null when the answer lacks the property. Callers pass the result straight to
  // dynamic_cast, which turns null into null, so a single null check covers both a missing
  // property and a value of another class.
  xsd__anyType *read(ns1__ManagedObjectReference *object, const std::string &path)
  {
    for (ns1__DynamicProperty *property : read(object, std::vector<std::string>{path}))
      if (property->name == path)
        return property->val;
    return nullptr;
  }

  // The machine named VM_NAME, found through a container view that is
  // destroyed again afterwards.
  ns1__ManagedObjectReference *find_vm()
  {
    // A recursive view from the root folder reaches machines at any depth, so the path through
    // datacenters and folders need not be known.
    ns1__CreateContainerViewRequestType view_req;
    view_req._USCOREthis = content_->viewManager;
    view_req.container = content_->rootFolder;
    view_req.type.push_back("VirtualMachine");
    view_req.recursive = true;
    _ns1__CreateContainerViewResponse view_res;
    EXPECT_EQ(SOAP_OK, vim_.CreateContainerView(&view_req, view_res)) << fault_text(vim_);
    // Without a view there is nothing to traverse or destroy. Callers treat null as "machine not
    // found".
    if (view_res.returnval == nullptr)
      return nullptr;

    ns1__TraversalSpec traversal;
    traversal.type = "ContainerView";
    traversal.path = "view";
    // Optional fields are pointers in these bindings, so the flag needs a variable that lives
    // until the call is made. True leaves the view itself out of the answer, while the traversal
    // still leads from it to the machines.
    bool skip_view = true;
    ns1__ObjectSpec object_spec;
    object_spec.obj = view_res.returnval;
    object_spec.skip = &skip_view;
    // Follows the "view" property of the container view to the objects it lists; the property spec
    // below then picks the machines and asks for their names.
    object_spec.selectSet.push_back(&traversal);
    ns1__PropertySpec property_spec;
    property_spec.type = "VirtualMachine";
    property_spec.pathSet.push_back("name");
    ns1__PropertyFilterSpec filter_spec;
    filter_spec.propSet.push_back(&property_spec);
    filter_spec.objectSet.push_back(&object_spec);
    ns1__RetrievePropertiesRequestType req;
    req._USCOREthis = content_->propertyCollector;
    req.specSet.push_back(&filter_spec);
    _ns1__RetrievePropertiesResponse res;
    EXPECT_EQ(SOAP_OK, vim_.RetrieveProperties(&req, res)) << fault_text(vim_);

    ns1__ManagedObjectReference *vm = nullptr;
    for (ns1__ObjectContent *content : res.returnval)
      for (ns1__DynamicProperty *property : content->propSet)
      {
        // The value arrives as the base class; the cast succeeds only if xsi:type made it a
        // string. The reference of the machine is taken from the enclosing object content, not
        // from the property.
        xsd__string *name = dynamic_cast<xsd__string *>(property->val);
        if (name != nullptr && name->__item == VM_NAME)
          vm = content->obj;
      }

    // Reached whether or not the name was found, so that the view does not stay behind in the
    // session. The returned reference does not depend on the view.
    ns1__DestroyViewRequestType destroy_req;
    destroy_req._USCOREthis = view_res.returnval;
    _ns1__DestroyViewResponse destroy_res;
    EXPECT_EQ(SOAP_OK, vim_.DestroyView(&destroy_req, destroy_res)) << fault_text(vim_);
    return vm;
  }

  // The final "info.state" of a task, watched through a property filter as the
  // module's task wait does; empty when no final state came.
  std::string wait_for_task(ns1__ManagedObjectReference *task)
  {
    ns1__PropertySpec property_spec;
    property_spec.type = task->type;
    property_spec.pathSet.push_back("info.state");
    ns1__ObjectSpec object_spec;
    object_spec.obj = task;
    ns1__PropertyFilterSpec filter_spec;
    filter_spec.propSet.push_back(&property_spec);
    filter_spec.objectSet.push_back(&object_spec);
    ns1__CreateFilterRequestType filter_req;
    filter_req._USCOREthis = content_->propertyCollector;
    filter_req.spec = &filter_spec;
    // Partial updates let the server report just the changed part of a property instead of its
    // whole value.
    filter_req.partialUpdates = true;
    _ns1__CreateFilterResponse filter_res;
    EXPECT_EQ(SOAP_OK, vim_.CreateFilter(&filter_req, filter_res)) << fault_text(vim_);
    // An empty string cannot equal a final state, so the ASSERT_EQ in the callers fails here as it
    // does after a timeout.
    if (filter_res.returnval == nullptr)
      return "";

    // The version starts empty, which asks for the current state first. A task that finished
    // before the filter was created is therefore still reported in the first round.
    std::string version, state;
    int max_wait_seconds = 5;
    ns1__WaitOptions options;
    options.maxWaitSeconds = &max_wait_seconds;
    // Each round waits at most 5 seconds on the server, so 60 rounds bound the wait at about 300
    // seconds. The loop ends early as soon as a final state is stored.
    for (int round = 0; round < 60 && state.empty(); ++round)
    {
      ns1__WaitForUpdatesExRequestType req;
      req._USCOREthis = content_->propertyCollector;
      req.version = &version;
      req.options = &options;
      _ns1__WaitForUpdatesExResponse res;
      if (vim_.WaitForUpdatesEx(&req, res) != SOAP_OK)
      {
        ADD_FAILURE() << fault_text(vim_);
        // Leaves the loop rather than the function, so that the filter below is still destroyed.
        break;
      }
      // A null answer means that nothing changed within the 5 seconds. The version stays as it was
      // and the next round asks again from the same point.
      if (res.returnval == nullptr)
        continue;
      // Passing this version back makes the next round report only later changes; req.version
      // points at this variable.
      version = res.returnval->version;
      for (ns1__PropertyFilterUpdate *filter_update : res.returnval->filterSet)
        for (ns1__ObjectUpdate *object_update : filter_update->objectSet)
          for (ns1__PropertyChange *change : object_update->changeSet)
          {
            // Enumeration values are kept as text in a wrapper class, so they compare as strings.
            // Queued and running states fall through and leave `state` empty, which keeps the loop
            // going.
            ns1__TaskInfoState_ *value = dynamic_cast<ns1__TaskInfoState_ *>(change->val);
            if (change->name == "info.state" && value != nullptr &&
                (value->__item == ns1__TaskInfoState__success || value->__item == ns1__TaskInfoState__error))
              state = value->__item;
          }
    }

    ns1__DestroyPropertyFilterRequestType destroy_req;
    destroy_req._USCOREthis = filter_res.returnval;
    _ns1__DestroyPropertyFilterResponse destroy_res;
    EXPECT_EQ(SOAP_OK, vim_.DestroyPropertyFilter(&destroy_req, destroy_res)) << fault_text(vim_);
    return state;
  }

  // A unit of the machine's paravirtual SCSI controller that no device uses
  // yet, so that the cases also pass when they run again.
  struct Disk_Slot
  {
    int controller_key = -1;
    int unit = -1;
  };

  // Either field stays -1 when it could not be determined: controller_key without a paravirtual
  // controller, unit when all of 0 to 15 are taken, and both when the device list could not be
  // read.
  Disk_Slot free_scsi_slot(ns1__ManagedObjectReference *vm)
  {
    Disk_Slot slot;
    ns1__ArrayOfVirtualDevice *devices = dynamic_cast<ns1__ArrayOfVirtualDevice *>(read(vm, "config.hardware.device"));
    if (devices == nullptr)
      return slot;
    // The controller must be known before units are tested, since unit numbers are unique only per
    // controller. With several such controllers the last one in the list is taken.
    for (ns1__VirtualDevice *device : devices->VirtualDevice)
      if (dynamic_cast<ns1__ParaVirtualSCSIController *>(device) != nullptr)
        slot.controller_key = device->key;
    // Takes the lowest free unit. With units 0 and 1 in use the result is 2; with 0 to 6 in use, 7
    // is passed over and the result is 8.
    for (int unit = 0; unit < 16 && slot.unit < 0; ++unit)
    {
      bool used = unit == 7; // the controller's own unit
      // Devices without a controller or unit carry null pointers here, so both are checked before
      // they are read.
      for (ns1__VirtualDevice *device : devices->VirtualDevice)
        used = used || (device->controllerKey != nullptr && *device->controllerKey == slot.controller_key &&
                        device->unitNumber != nullptr && *device->unitNumber == unit);
      if (!used)
        slot.unit = unit;
    }
    return slot;
  }

  // A new flat disk of 1 MiB in that slot.
  ns1__VirtualDeviceConfigSpec *new_disk_change(const std::string &file_name, const Disk_Slot &slot)
  {
    // Everything below is allocated in the context because the returned change is sent after this
    // function has returned; locals would be gone by then.
    soap *ctx = vim_.soap;
    ns1__VirtualDiskFlatVer2BackingInfo *backing = soap_new_ns1__VirtualDiskFlatVer2BackingInfo(ctx);
    backing->fileName = file_name;
    backing->diskMode = ns1__VirtualDiskMode__persistent;
    backing->thinProvisioned = soap_new_bool(ctx);
    *backing->thinProvisioned = true;
    ns1__VirtualDisk *disk = soap_new_ns1__VirtualDisk(ctx);
    // A negative key is a placeholder for a device that does not exist yet; the server assigns the
    // real one.
    disk->key = -1;
    disk->controllerKey = soap_new_int(ctx);
    *disk->controllerKey = slot.controller_key;
    disk->unitNumber = soap_new_int(ctx);
    *disk->unitNumber = slot.unit;
    // 1024 KB is the 1 MiB of the new disk. The reconfiguration case compares the stored capacity
    // with this number, so the two must change together.
    disk->capacityInKB = 1024;
    // The field has the type of the base class. The concrete class has to reach the server through
    // xsi:type, which is what the cases using this helper exercise.
    disk->backing = backing;
    ns1__VirtualDeviceConfigSpec *change = soap_new_ns1__VirtualDeviceConfigSpec(ctx);
    change->operation = soap_new_std__string(ctx);
    *change->operation = ns1__VirtualDeviceConfigSpecOperation__add;
    // "add" alone would attach an existing file; the file operation "create" makes the server
    // create the disk file as well.
    change->fileOperation = soap_new_std__string(ctx);
    *change->fileOperation = ns1__VirtualDeviceConfigSpecFileOperation__create;
    change->device = disk;
    return change;
  }

  // Name of the first datastore the machine uses.
  std::string datastore_name(ns1__ManagedObjectReference *vm)
  {
    // Gives an empty string when the list is missing or empty, or when the summary cannot be read
    // as its class.
    ns1__ArrayOfManagedObjectReference *datastores = dynamic_cast<ns1__ArrayOfManagedObjectReference *>(read(vm, "datastore"));
    if (datastores == nullptr || datastores->ManagedObjectReference.empty())
      return "";
    ns1__DatastoreSummary *summary =
        dynamic_cast<ns1__DatastoreSummary *>(read(datastores->ManagedObjectReference[0], "summary"));
    return summary != nullptr ? summary->name : "";
  }

  // SOAP_OK only says that the task was started. Whether the change worked shows in its final
  // state, so callers pass the reference to wait_for_task(). After a failed call they have to
  // expect null.
  ns1__ManagedObjectReference *reconfigure(ns1__ManagedObjectReference *vm, ns1__VirtualMachineConfigSpec *spec)
  {
    ns1__ReconfigVMRequestType req;
    req._USCOREthis = vm;
    req.spec = spec;
    _ns1__ReconfigVM_USCORETaskResponse res;
    EXPECT_EQ(SOAP_OK, vim_.ReconfigVM_USCORETask(&req, res)) << fault_text(vim_);
    return res.returnval;
  }

  // Its context owns the objects that answers and soap_new_ calls create, so pointers returned by
  // the helpers are valid no longer than this proxy.
  VimBindingProxy vim_;
  // Null until SetUp() has succeeded; the helpers read it without a check.
  ns1__ServiceContent *content_ = nullptr;
  std::string endpoint_, username_, password_;
};

// Compares the class id of the object itself, so neither a base object nor a further derived class
// matches, whereas dynamic_cast would accept the latter. soap_type must be the id of T, because
// the static_cast relies on it. Gives null when nothing matches.
template <typename T>
T *find_exact(const std::vector<ns1__VirtualDevice *> &devices, int soap_type)
{
  for (ns1__VirtualDevice *device : devices)
    if (device != nullptr && device->soap_type() == soap_type)
      return static_cast<T *>(device);
  return nullptr;
}

TEST_F(Vim25_Bindings, AnswersComeBackAsTheClassesTheirTypesName)
{
  ASSERT_NE(nullptr, content_->about);
  EXPECT_EQ("VirtualCenter", content_->about->apiType);
  EXPECT_FALSE(content_->about->version.empty());
  ASSERT_NE(nullptr, content_->sessionManager);
  EXPECT_EQ("SessionManager", content_->sessionManager->type);
  ASSERT_NE(nullptr, content_->rootFolder);
  EXPECT_EQ("Folder", content_->rootFolder->type);
  login();
  ns1__ManagedObjectReference *vm = find_vm();
  ASSERT_NE(nullptr, vm);
  EXPECT_EQ("VirtualMachine", vm->type);

  // "capability" is a class this header does not declare: it comes back as the
  // plain base, and the rest of the answer is read all the same.
  std::vector<ns1__DynamicProperty *> properties =
      read(vm, {"config.hardware.device", "runtime.powerState", "capability"});
  // With exactly three properties, the last branch of the loop below can only be the device list.
  ASSERT_EQ(3u, properties.size());
  for (ns1__DynamicProperty *property : properties)
  {
    ASSERT_NE(nullptr, property->val) << property->name;
    if (property->name == "runtime.powerState")
    {
      ns1__VirtualMachinePowerState_ *state = dynamic_cast<ns1__VirtualMachinePowerState_ *>(property->val);
      ASSERT_NE(nullptr, state);
      EXPECT_EQ(ns1__VirtualMachinePowerState__poweredOn, state->__item);
    }
    else if (property->name == "capability")
    {
      // The exact id is compared because each value derives from this base, so a dynamic_cast to
      // it would prove nothing.
      EXPECT_EQ(SOAP_TYPE_xsd__anyType, property->val->soap_type());
    }
    else
    {
      ns1__ArrayOfVirtualDevice *devices = dynamic_cast<ns1__ArrayOfVirtualDevice *>(property->val);
      ASSERT_NE(nullptr, devices);
      ns1__VirtualDisk *disk = find_exact<ns1__VirtualDisk>(devices->VirtualDevice, SOAP_TYPE_ns1__VirtualDisk);
      ASSERT_NE(nullptr, disk);
      EXPECT_GT(disk->capacityInKB, 0);
      ASSERT_NE(nullptr, disk->controllerKey);
      ASSERT_NE(nullptr, disk->unitNumber);
      ASSERT_NE(nullptr, disk->backing);
      // The exact match is what makes the static_cast below valid.
      ASSERT_EQ(SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo, disk->backing->soap_type());
      ns1__VirtualDiskFlatVer2BackingInfo *backing = static_cast<ns1__VirtualDiskFlatVer2BackingInfo *>(disk->backing);
      // Datastore paths start with the datastore name in brackets, as in "[name]
      // folder/file.vmdk". For an empty name at(0) throws, which also fails the case.
      EXPECT_EQ('[', backing->fileName.at(0)) << backing->fileName;
      EXPECT_EQ(ns1__VirtualDiskMode__persistent, backing->diskMode);
      ASSERT_NE(nullptr, backing->datastore);
      EXPECT_EQ("Datastore", backing->datastore->type);

      ns1__ParaVirtualSCSIController *scsi =
          find_exact<ns1__ParaVirtualSCSIController>(devices->VirtualDevice, SOAP_TYPE_ns1__ParaVirtualSCSIController);
      ASSERT_NE(nullptr, scsi);
      // Ties two separately read devices together: the disk refers to its controller by key, so
      // both must have been read into the right fields.
      EXPECT_EQ(*disk->controllerKey, scsi->key);
      EXPECT_NE(nullptr, find_exact<ns1__VirtualIDEController>(devices->VirtualDevice, SOAP_TYPE_ns1__VirtualIDEController));
      EXPECT_NE(nullptr, find_exact<ns1__VirtualCdrom>(devices->VirtualDevice, SOAP_TYPE_ns1__VirtualCdrom));
    }
  }
}

TEST_F(Vim25_Bindings, CallWithoutSessionFaultNamesNotAuthenticated)
{
  // A context of its own that never logged in.
  VimBindingProxy anonymous;
  // Same endpoint and TLS setup as vim_, so the missing login is the difference under test. The
  // references in the request are borrowed from content_.
  ASSERT_TRUE(connect(anonymous, Vcsim_Process::shared_vcenter()));
  ns1__CreateContainerViewRequestType req;
  req._USCOREthis = content_->viewManager;
  req.container = content_->rootFolder;
  req.type.push_back("VirtualMachine");
  req.recursive = true;
  _ns1__CreateContainerViewResponse res;
  // SOAP_FAULT means that the server answered with a fault; a connection or TLS error would give a
  // different code.
  ASSERT_EQ(SOAP_FAULT, anonymous.CreateContainerView(&req, res));
  EXPECT_NE(std::string::npos, fault_text(anonymous).find("NotAuthenticated")) << fault_text(anonymous);
  // The detail element is checked apart from the formatted text, as it is the part that names the
  // fault class. The pointer is null when the fault carries no detail.
  const char *detail = soap_fault_detail(anonymous.soap);
  ASSERT_NE(nullptr, detail);
  EXPECT_NE(nullptr, strstr(detail, "NotAuthenticated")) << detail;
}

TEST_F(Vim25_Bindings, ReconfigurationSendsDerivedDevicesAndTypedOptionValues)
{
  login();
  ns1__ManagedObjectReference *vm = find_vm();
  ASSERT_NE(nullptr, vm);
  Disk_Slot slot = free_scsi_slot(vm);
  ASSERT_GE(slot.controller_key, 0);
  ASSERT_GE(slot.unit, 0);
  // Next to the machine's configuration file: "[datastore] folder/".
  xsd__string *vmx_path = dynamic_cast<xsd__string *>(read(vm, "config.files.vmPathName"));
  ASSERT_NE(nullptr, vmx_path);
  // Keeps everything up to the last slash: "[ds] vm/vm.vmx" becomes "[ds] vm/".
  const std::string folder = vmx_path->__item.substr(0, vmx_path->__item.rfind('/') + 1);
  // The unit number keeps the name distinct between runs on the same simulator: for unit 2 it is
  // "bindings-2.vmdk", and the next run finds unit 2 taken and uses another.
  const std::string file_name = folder + "bindings-" + std::to_string(slot.unit) + ".vmdk";

  ns1__VirtualMachineConfigSpec spec;
  ns1__OptionValue option;
  option.key = "dataSetsMgr.diskStoreFile";
  // An option value is declared as the base type. Passing a string object lets the serializer
  // write its xsi:type, without which the server could not tell what kind of value it is.
  xsd__string text;
  text.__item = "bindings.vmdk";
  option.value = &text;
  spec.extraConfig.push_back(&option);
  spec.deviceChange.push_back(new_disk_change(file_name, slot));
  ns1__ManagedObjectReference *task = reconfigure(vm, &spec);
  ASSERT_NE(nullptr, task);
  EXPECT_EQ("Task", task->type);
  // The configuration may be read back only after the task has finished; before that it need not
  // show the change.
  ASSERT_EQ(ns1__TaskInfoState__success, wait_for_task(task));

  ns1__VirtualMachineConfigInfo *config = dynamic_cast<ns1__VirtualMachineConfigInfo *>(read(vm, "config"));
  ASSERT_NE(nullptr, config);
  bool option_found = false;
  // The option is looked up by key, since the machine may hold other options whose values are not
  // strings.
  for (ns1__OptionValue *value : config->extraConfig)
  {
    xsd__string *stored = dynamic_cast<xsd__string *>(value->value);
    if (value->key == "dataSetsMgr.diskStoreFile" && stored != nullptr)
      option_found = stored->__item == "bindings.vmdk";
  }
  EXPECT_TRUE(option_found);
  ASSERT_NE(nullptr, config->hardware);
  bool disk_found = false;
  for (ns1__VirtualDevice *device : config->hardware->device)
  {
    ns1__VirtualDisk *disk = dynamic_cast<ns1__VirtualDisk *>(device);
    ns1__VirtualDiskFlatVer2BackingInfo *backing =
        disk != nullptr ? dynamic_cast<ns1__VirtualDiskFlatVer2BackingInfo *>(disk->backing) : nullptr;
    // The unique file name singles out the new disk among those the machine already has. Devices
    // that are not disks have a null backing here and are skipped.
    if (backing != nullptr && backing->fileName == file_name)
    {
      disk_found = true;
      EXPECT_EQ(1024, disk->capacityInKB);
      ASSERT_NE(nullptr, backing->thinProvisioned);
      EXPECT_TRUE(*backing->thinProvisioned);
    }
  }
  EXPECT_TRUE(disk_found);
}

TEST_F(Vim25_Bindings, FailedTaskCarriesItsFaultClassAndMessage)
{
  login();
  ns1__ManagedObjectReference *vm = find_vm();
  ASSERT_NE(nullptr, vm);
  Disk_Slot slot = free_scsi_slot(vm);
  ASSERT_GE(slot.unit, 0);
  ns1__VirtualMachineConfigSpec spec;
  // The slot is a free one, so the folder that does not exist is what makes the task fail.
  spec.deviceChange.push_back(new_disk_change("[" + datastore_name(vm) + "] no-such-folder/disk.vmdk", slot));
  ns1__ManagedObjectReference *task = reconfigure(vm, &spec);
  ASSERT_NE(nullptr, task);
  // The call itself succeeds and the failure shows only in the task, which is why its info is read
  // next.
  ASSERT_EQ(ns1__TaskInfoState__error, wait_for_task(task));

  ns1__TaskInfo *info = dynamic_cast<ns1__TaskInfo *>(read(task, "info"));
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(ns1__TaskInfoState__error, info->state);
  ASSERT_NE(nullptr, info->error);
  ASSERT_NE(nullptr, info->error->fault);
  // The exact id shows that the most derived class was built; the cast on the next line shows that
  // code catching the broader file fault class would also match it.
  EXPECT_EQ(SOAP_TYPE_ns1__FileNotFound, info->error->fault->soap_type());
  EXPECT_NE(nullptr, dynamic_cast<ns1__FileFault *>(info->error->fault));
  ASSERT_NE(nullptr, info->error->localizedMessage);
  EXPECT_FALSE(info->error->localizedMessage->empty());
}

TEST_F(Vim25_Bindings, DatastoreSearchSendsFileQueriesAndReadsFileRecordsByClass)
{
  login();
  ns1__ManagedObjectReference *vm = find_vm();
  ASSERT_NE(nullptr, vm);
  ns1__ArrayOfManagedObjectReference *datastores = dynamic_cast<ns1__ArrayOfManagedObjectReference *>(read(vm, "datastore"));
  ASSERT_NE(nullptr, datastores);
  ASSERT_FALSE(datastores->ManagedObjectReference.empty());
  ns1__ManagedObjectReference *browser =
      dynamic_cast<ns1__ManagedObjectReference *>(read(datastores->ManagedObjectReference[0], "browser"));
  ASSERT_NE(nullptr, browser);
  ns1__DatastoreSummary *summary = dynamic_cast<ns1__DatastoreSummary *>(read(datastores->ManagedObjectReference[0], "summary"));
  ASSERT_NE(nullptr, summary);

  ns1__FileQueryFlags details;
  details.fileType = true;
  details.fileSize = true;
  details.modification = true;
  // The owner flag is an optional field, so it is given by address even to say false.
  bool owner = false;
  details.fileOwner = &owner;
  ns1__FolderFileQuery folders;
  ns1__VmDiskFileQuery disks;
  ns1__VmConfigFileQuery configs;
  ns1__HostDatastoreBrowserSearchSpec search_spec;
  search_spec.details = &details;
  search_spec.matchPattern.push_back("*");
  // The list holds base pointers to three locals of different classes. Each has to be sent with
  // its own type, because the class of the query decides which files match and how their records
  // come back.
  search_spec.query = {&folders, &disks, &configs};
  ns1__SearchDatastoreSubFoldersRequestType req;
  req._USCOREthis = browser;
  // The bare datastore name in brackets denotes its root, from which the search goes down into the
  // subfolders.
  req.datastorePath = "[" + summary->name + "]";
  req.searchSpec = &search_spec;
  _ns1__SearchDatastoreSubFolders_USCORETaskResponse res;
  ASSERT_EQ(SOAP_OK, vim_.SearchDatastoreSubFolders_USCORETask(&req, res)) << fault_text(vim_);
  ASSERT_NE(nullptr, res.returnval);
  ASSERT_EQ(ns1__TaskInfoState__success, wait_for_task(res.returnval));

  ns1__TaskInfo *info = dynamic_cast<ns1__TaskInfo *>(read(res.returnval, "info"));
  ASSERT_NE(nullptr, info);
  // The result of a task is declared as the base type; its class depends on the kind of task, so
  // the cast checks that the search results were recognized.
  ns1__ArrayOfHostDatastoreBrowserSearchResults *results =
      dynamic_cast<ns1__ArrayOfHostDatastoreBrowserSearchResults *>(info->result);
  ASSERT_NE(nullptr, results);
  int folder_records = 0, disk_records = 0, config_records = 0;
  for (ns1__HostDatastoreBrowserSearchResults *folder : results->HostDatastoreBrowserSearchResults)
  {
    ASSERT_NE(nullptr, folder->folderPath);
    for (ns1__FileInfo *file : folder->file)
    {
      EXPECT_FALSE(file->path.empty());
      // Each comparison adds 0 or 1. The ids must match exactly, so a record read as the plain
      // file class counts nowhere.
      folder_records += file->soap_type() == SOAP_TYPE_ns1__FolderFileInfo;
      disk_records += file->soap_type() == SOAP_TYPE_ns1__VmDiskFileInfo;
      config_records += file->soap_type() == SOAP_TYPE_ns1__VmConfigFileInfo;
    }
  }
  // Lower bounds instead of exact counts, because other cases add disks to the same simulator.
  EXPECT_GT(folder_records, 0);
  EXPECT_GT(disk_records, 0);
  EXPECT_GT(config_records, 0);
}

} // namespace
