/*
 * vim25.h: the part of the vSphere Web Services API (vim25) that the module
 * speaks, as a gSOAP interface header. At build time soapcpp2 turns it into the
 * proxy class VimBindingProxy and the ns1__ types (see CMakeLists.txt).
 *
 * Written by gen_vim25_h.py from the type tables of the Go vSphere library:
 * to declare another type or operation, add it to the lists in that script and
 * run it again instead of editing this file.
 *
 * How the C++ side looks:
 *  - Every operation Xxx is a proxy method Xxx(ns1__XxxRequestType*,
 *    _ns1__XxxResponse&) (or Xxx(endpoint, action, ...)); an operation whose
 *    name carries an underscore is spelled with _USCORE (ReconfigVM_USCORETask,
 *    taking ns1__ReconfigVMRequestType). The answer is in returnval.
 *  - Optional elements are pointers (NULL: absent). Required simple elements are
 *    values; elements of a class type are always pointers; repeated elements are
 *    std::vector, of pointers for classes so that subclasses come through.
 *  - ns1__ManagedObjectReference: __item is the reference's value, type its type.
 *  - vSphere enumerations are typedefs of std::string (ns1__TaskInfoState ...):
 *    a value added by a newer server must not fail a whole answer.
 *  - Values of type xsd:anyType (DynamicProperty::val, PropertyChange::val,
 *    OptionValue::value, TaskInfo::result) are xsd__anyType pointers to the class
 *    that the answer's xsi:type names: an ns1__ class, an ns1__ArrayOfXxx, an
 *    enumeration wrapper ns1__Xxx_ or a primitive wrapper xsd__string, xsd__int
 *    ... (the last two keep the value in __item). A type that is not declared
 *    here comes back as its nearest declared base class, without an error.
 *  - Members whose names are C++ keywords carry a trailing underscore (template_),
 *    which gSOAP drops on the wire; the "_this" element is _USCOREthis.
 *  - The SOAP fault detail is kept as raw XML in SOAP_ENV__Detail::__any, so the
 *    text soap_stream_fault writes names the vSphere fault (NotAuthenticated ...).
 */

//gsoap ns1 service name: VimBinding
//gsoap ns1 service type: VimPortType
//gsoap ns1 service port: https://localhost/sdk
//gsoap ns1 service namespace: urn:vim25
//gsoap ns1 service transport: http://schemas.xmlsoap.org/soap/http
//gsoap ns1 schema namespace: urn:vim25
// Elements are qualified, attributes not: with qualified attributes the type
// attribute of a managed object reference is not read back.
//gsoap ns1 schema elementForm: qualified
//gsoap ns1 schema attributeForm: unqualified

#import "stlvector.h"

// Named values of the enumerations (ns1__TaskInfoState__success ...), as text.
#include "vim25_enums.h"

// The fault detail as raw XML: vSphere names its fault there (the simulator
// leaves faultstring empty), and the call layer looks the name up in the text.
struct SOAP_ENV__Detail
{
    // _XML is gSOAP's char pointer to literal XML. It is NULL when a fault carries no detail, and
    // the text belongs to the soap context, so copy it before the context is cleaned up.
    _XML __any;
};

// The root of every type that can travel as xsd:anyType. It has no _XML member:
// with one, every derived class would read its content as raw XML.
class xsd__anyType
{ public:
    struct soap *soap;
};

/* Primitive values carried as xsd:anyType */
class xsd__string : public xsd__anyType { public: std::string __item; };
// gSOAP maps a member named __item to the text of the element itself, so these wrappers read and
// write no child element.
class xsd__boolean : public xsd__anyType { public: bool __item; };
class xsd__int : public xsd__anyType { public: int __item; };
// The wrapper follows the type the server sent and nothing is widened: a property of type xsd:int
// arrives as xsd__int, one of type xsd:long as this class. A reader that accepts both has to test
// for both.
class xsd__long : public xsd__anyType { public: LONG64 __item; };
class xsd__short : public xsd__anyType { public: short __item; };
// gSOAP treats char as a number here, from -128 to 127 on the wire, not as a character.
class xsd__byte : public xsd__anyType { public: char __item; };
// time_t holds whole seconds counted in UTC, so fractions of a second in the server's timestamp
// are lost.
class xsd__dateTime : public xsd__anyType { public: time_t __item; };
class xsd__float : public xsd__anyType { public: float __item; };
class xsd__double : public xsd__anyType { public: double __item; };

// Names a server-side object without containing any of its data. A virtual machine might be the
// text "vm-42" with the type "VirtualMachine"; its properties have to be fetched through the
// property collector. Two references mean the same object when type and value agree and they come
// from the same server.
class ns1__ManagedObjectReference : public xsd__anyType
{ public:
    std::string                              __item;
    // The @ makes this an XML attribute of the element instead of a child. Requests need it filled
    // in too, because the value alone does not tell the server what kind of object is meant.
    @std::string                             type;
};

/* Forward declarations */
class ns1__DynamicData; class ns1__ServiceContent; class ns1__AboutInfo; class ns1__UserSession;
// ns1__LocalizedMethodFault and ns1__MethodFault point at each other, so no order of definitions
// could do without forward declarations. Base classes are different: they have to be fully defined
// before the classes derived from them.
class ns1__LocalizableMessage; class ns1__KeyAnyValue; class ns1__KeyValue; class ns1__LocalizedMethodFault;
class ns1__MethodFault; class ns1__Description; class ns1__ElementDescription; class ns1__ExtendedElementDescription;
class ns1__PropertyFilterSpec; class ns1__PropertySpec; class ns1__ObjectSpec; class ns1__SelectionSpec;
class ns1__TraversalSpec; class ns1__ObjectContent; class ns1__DynamicProperty; class ns1__MissingProperty;
class ns1__UpdateSet; class ns1__PropertyFilterUpdate; class ns1__ObjectUpdate; class ns1__PropertyChange;
class ns1__MissingObject; class ns1__WaitOptions; class ns1__RetrieveOptions; class ns1__RetrieveResult;
class ns1__TaskInfo; class ns1__TaskReason; class ns1__TaskReasonAlarm; class ns1__TaskReasonSchedule;
class ns1__TaskReasonSystem; class ns1__TaskReasonUser; class ns1__VirtualMachineConfigInfo; class ns1__VirtualMachineConfigSpec;
class ns1__VirtualMachineFileInfo; class ns1__VirtualHardware; class ns1__OptionValue; class ns1__VirtualMachineFlagInfo;
class ns1__ToolsConfigInfo; class ns1__VirtualMachineDefaultPowerOpInfo; class ns1__ResourceAllocationInfo; class ns1__SharesInfo;
class ns1__VirtualMachineBootOptions; class ns1__VirtualMachineConsolePreferences; class ns1__ManagedByInfo; class ns1__LatencySensitivity;
class ns1__VirtualMachineAffinityInfo; class ns1__ArrayUpdateSpec; class ns1__VirtualMachineCpuIdInfoSpec; class ns1__VirtualMachineConfigInfoDatastoreUrlPair;
class ns1__VirtualMachineMemoryReservationInfo; class ns1__VirtualMachineRuntimeInfo; class ns1__VirtualMachineSummary; class ns1__VirtualMachineConfigSummary;
class ns1__VirtualMachineStorageSummary; class ns1__VirtualMachineGuestSummary; class ns1__VirtualMachineQuickStats; class ns1__GuestInfo;
class ns1__GuestNicInfo; class ns1__NetIpConfigInfo; class ns1__NetIpConfigInfoIpAddress; class ns1__NetDnsConfigInfo;
class ns1__GuestDiskInfo; class ns1__VirtualMachineStorageInfo; class ns1__VirtualMachineUsageOnDatastore; class ns1__VirtualMachineDeviceRuntimeInfo;
class ns1__VirtualMachineDeviceRuntimeInfoDeviceRuntimeState; class ns1__VirtualMachineSnapshotInfo; class ns1__VirtualMachineSnapshotTree; class ns1__VirtualMachineFileLayoutEx;
class ns1__VirtualMachineFileLayoutExFileInfo; class ns1__VirtualMachineFileLayoutExDiskLayout; class ns1__VirtualMachineFileLayoutExDiskUnit; class ns1__VirtualMachineFileLayoutExSnapshotLayout;
class ns1__VirtualMachineFileLayout; class ns1__VirtualMachineFileLayoutDiskLayout; class ns1__VirtualMachineFileLayoutSnapshotLayout; class ns1__VirtualDeviceConfigSpec;
class ns1__VirtualDevice; class ns1__VirtualDeviceBackingInfo; class ns1__VirtualDeviceConnectInfo; class ns1__VirtualDeviceBusSlotInfo;
class ns1__DistributedVirtualSwitchPortConnection; class ns1__StorageIOAllocationInfo; class ns1__VirtualCdrom; class ns1__VirtualController;
class ns1__VirtualIDEController; class ns1__VirtualNVDIMMController; class ns1__VirtualNVMEController; class ns1__VirtualPCIController;
class ns1__VirtualPS2Controller; class ns1__VirtualSATAController; class ns1__VirtualAHCIController; class ns1__VirtualSCSIController;
class ns1__ParaVirtualSCSIController; class ns1__VirtualBusLogicController; class ns1__VirtualLsiLogicController; class ns1__VirtualLsiLogicSASController;
class ns1__VirtualSIOController; class ns1__VirtualUSBController; class ns1__VirtualUSBXHCIController; class ns1__VirtualDisk;
class ns1__VirtualEthernetCard; class ns1__VirtualE1000; class ns1__VirtualE1000e; class ns1__VirtualPCNet32;
class ns1__VirtualSriovEthernetCard; class ns1__VirtualVmxnet; class ns1__VirtualVmxnet2; class ns1__VirtualVmxnet3;
class ns1__VirtualVmxnet3Vrdma; class ns1__VirtualFloppy; class ns1__VirtualKeyboard; class ns1__VirtualMachineVMCIDevice;
class ns1__VirtualMachineVMIROM; class ns1__VirtualMachineVideoCard; class ns1__VirtualNVDIMM; class ns1__VirtualPCIPassthrough;
class ns1__VirtualParallelPort; class ns1__VirtualPointingDevice; class ns1__VirtualPrecisionClock; class ns1__VirtualSCSIPassthrough;
class ns1__VirtualSerialPort; class ns1__VirtualSoundCard; class ns1__VirtualEnsoniq1371; class ns1__VirtualHdAudioCard;
class ns1__VirtualSoundBlaster16; class ns1__VirtualTPM; class ns1__VirtualUSB; class ns1__VirtualWDT;
class ns1__VirtualDeviceDeviceBackingInfo; class ns1__VirtualCdromAtapiBackingInfo; class ns1__VirtualCdromPassthroughBackingInfo; class ns1__VirtualDiskRawDiskVer2BackingInfo;
class ns1__VirtualDiskPartitionedRawDiskVer2BackingInfo; class ns1__VirtualEthernetCardLegacyNetworkBackingInfo; class ns1__VirtualEthernetCardNetworkBackingInfo; class ns1__VirtualFloppyDeviceBackingInfo;
class ns1__VirtualPCIPassthroughDeviceBackingInfo; class ns1__VirtualPCIPassthroughDynamicBackingInfo; class ns1__VirtualParallelPortDeviceBackingInfo; class ns1__VirtualPointingDeviceDeviceBackingInfo;
class ns1__VirtualSCSIPassthroughDeviceBackingInfo; class ns1__VirtualSerialPortDeviceBackingInfo; class ns1__VirtualSoundCardDeviceBackingInfo; class ns1__VirtualUSBRemoteHostBackingInfo;
class ns1__VirtualUSBUSBBackingInfo; class ns1__VirtualDeviceFileBackingInfo; class ns1__VirtualCdromIsoBackingInfo; class ns1__VirtualDiskFlatVer1BackingInfo;
class ns1__VirtualDiskFlatVer2BackingInfo; class ns1__VirtualDiskLocalPMemBackingInfo; class ns1__VirtualDiskRawDiskMappingVer1BackingInfo; class ns1__VirtualDiskSeSparseBackingInfo;
class ns1__VirtualDiskSparseVer1BackingInfo; class ns1__VirtualDiskSparseVer2BackingInfo; class ns1__VirtualFloppyImageBackingInfo; class ns1__VirtualNVDIMMBackingInfo;
class ns1__VirtualParallelPortFileBackingInfo; class ns1__VirtualSerialPortFileBackingInfo; class ns1__VirtualDevicePipeBackingInfo; class ns1__VirtualSerialPortPipeBackingInfo;
class ns1__VirtualDeviceRemoteDeviceBackingInfo; class ns1__VirtualCdromRemoteAtapiBackingInfo; class ns1__VirtualCdromRemotePassthroughBackingInfo; class ns1__VirtualFloppyRemoteDeviceBackingInfo;
class ns1__VirtualUSBRemoteClientBackingInfo; class ns1__VirtualDeviceURIBackingInfo; class ns1__VirtualSerialPortURIBackingInfo; class ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo;
class ns1__VirtualEthernetCardOpaqueNetworkBackingInfo; class ns1__VirtualPCIPassthroughPluginBackingInfo; class ns1__VirtualPCIPassthroughVmiopBackingInfo; class ns1__VirtualPrecisionClockSystemClockBackingInfo;
class ns1__VirtualSerialPortThinPrintBackingInfo; class ns1__VirtualSriovEthernetCardSriovBackingInfo; class ns1__VirtualDevicePciBusSlotInfo; class ns1__VirtualUSBControllerPciBusSlotInfo;
class ns1__HostHardwareInfo; class ns1__HostSystemInfo; class ns1__HostCpuInfo; class ns1__HostListSummary;
class ns1__HostHardwareSummary; class ns1__HostListSummaryQuickStats; class ns1__HostConfigSummary; class ns1__HostRuntimeInfo;
class ns1__HostConfigManager; class ns1__ComputeResourceConfigInfo; class ns1__ClusterConfigInfo; class ns1__ClusterConfigInfoEx;
class ns1__ClusterDrsConfigInfo; class ns1__ComputeResourceSummary; class ns1__ClusterComputeResourceSummary; class ns1__ClusterResourceUsageSummary;
class ns1__ResourceConfigSpec; class ns1__ResourcePoolSummary; class ns1__ResourcePoolRuntimeInfo; class ns1__ResourcePoolResourceUsage;
class ns1__ResourcePoolQuickStats; class ns1__DatastoreSummary; class ns1__DatastoreInfo; class ns1__NasDatastoreInfo;
class ns1__LocalDatastoreInfo; class ns1__HostFileSystemVolume; class ns1__HostNasVolume; class ns1__HostNasVolumeSpec;
class ns1__DatastoreHostMount; class ns1__HostMountInfo; class ns1__DatastoreCapability; class ns1__PMemDatastoreInfo;
class ns1__VmfsDatastoreInfo; class ns1__VsanDatastoreInfo; class ns1__VvolDatastoreInfo; class ns1__NetworkSummary;
class ns1__DVPortgroupConfigInfo; class ns1__DistributedVirtualPortgroupInfo; class ns1__DVSConfigInfo; class ns1__VMwareDVSConfigInfo;
class ns1__DistributedVirtualSwitchInfo; class ns1__ConfigTarget; class ns1__VirtualMachineTargetInfo; class ns1__VirtualMachineDatastoreInfo;
class ns1__VirtualMachineNetworkInfo; class ns1__HostDatastoreBrowserSearchSpec; class ns1__FileQuery; class ns1__FileQueryFlags;
class ns1__VmDiskFileQueryFilter; class ns1__VmDiskFileQueryFlags; class ns1__VmConfigFileQueryFilter; class ns1__VmConfigFileQueryFlags;
class ns1__HostDatastoreBrowserSearchResults; class ns1__FileInfo; class ns1__FloppyImageFileQuery; class ns1__FolderFileQuery;
class ns1__IsoImageFileQuery; class ns1__VmConfigFileQuery; class ns1__TemplateConfigFileQuery; class ns1__VmDiskFileQuery;
class ns1__VmLogFileQuery; class ns1__VmNvramFileQuery; class ns1__VmSnapshotFileQuery; class ns1__FloppyImageFileInfo;
class ns1__FolderFileInfo; class ns1__IsoImageFileInfo; class ns1__VmConfigFileInfo; class ns1__TemplateConfigFileInfo;
class ns1__VmDiskFileInfo; class ns1__VmLogFileInfo; class ns1__VmNvramFileInfo; class ns1__VmSnapshotFileInfo;
class ns1__GuestAuthentication; class ns1__GuestFileAttributes; class ns1__GuestListFileInfo; class ns1__GuestFileInfo;
class ns1__NamePasswordAuthentication; class ns1__SAMLTokenAuthentication; class ns1__SSPIAuthentication; class ns1__TicketedSessionAuthentication;
class ns1__GuestPosixFileAttributes; class ns1__GuestWindowsFileAttributes; class ns1__Extension; class ns1__ExtensionServerInfo;
class ns1__ExtensionClientInfo; class ns1__ExtensionTaskTypeInfo; class ns1__ExtensionEventTypeInfo; class ns1__ExtensionFaultTypeInfo;
class ns1__ExtensionPrivilegeInfo; class ns1__ExtensionResourceInfo; class ns1__ExtensionHealthInfo; class ns1__ExtensionOvfConsumerInfo;
class ns1__ExtExtendedProductInfo; class ns1__ExtManagedEntityInfo; class ns1__ExtSolutionManagerInfo; class ns1__ExtSolutionManagerInfoTabInfo;
class ns1__DiskChangeInfo; class ns1__DiskChangeExtent; class ns1__CustomFieldValue; class ns1__CustomFieldStringValue;
class ns1__CustomFieldDef; class ns1__PrivilegePolicyDef; class ns1__RuntimeFault; class ns1__VimFault;
class ns1__SecurityError; class ns1__NoPermission; class ns1__NotAuthenticated; class ns1__InvalidLogin;
class ns1__InvalidArgument; class ns1__InvalidRequest; class ns1__ManagedObjectNotFound; class ns1__NotSupported;
class ns1__NotImplemented; class ns1__NotFound; class ns1__InvalidState; class ns1__InvalidPowerState;
class ns1__TaskInProgress; class ns1__InvalidProperty; class ns1__SystemError; class ns1__HostCommunication;
class ns1__FileFault; class ns1__FileNotFound; class ns1__FileAlreadyExists; class ns1__CannotCreateFile;
class ns1__DuplicateName; class ns1__AlreadyExists; class ns1__InvalidName; class ns1__InvalidDatastore;
class ns1__InvalidDatastorePath; class ns1__InvalidCollectorVersion; class ns1__RequestCanceled; class ns1__InvalidType;
class ns1__GuestOperationsFault; class ns1__InvalidGuestLogin; class ns1__GuestPermissionDenied; class ns1__SnapshotFault;
class ns1__VmConfigFault; class ns1__Timedout; class ns1__ResourceInUse; class ns1__ConcurrentAccess;
class ns1__InvalidVmConfig; class ns1__InvalidDeviceSpec; class ns1__VirtualHardwareCompatibilityIssue; class ns1__DeviceNotSupported;
class ns1__RestrictedVersion; class ns1__NotEnoughLicenses; class ns1__HostConnectFault; class ns1__GenericVmConfigFault;
// The ArrayOf classes are named here like the others but defined near the end, after the element
// types they hold.
class ns1__OutOfBounds; class ns1__ArrayOfAnyType; class ns1__ArrayOfAnyURI; class ns1__ArrayOfBoolean;
class ns1__ArrayOfCustomFieldDef; class ns1__ArrayOfCustomFieldValue; class ns1__ArrayOfDatastoreHostMount; class ns1__ArrayOfDiskChangeExtent;
class ns1__ArrayOfDistributedVirtualPortgroupInfo; class ns1__ArrayOfDistributedVirtualSwitchInfo; class ns1__ArrayOfDouble; class ns1__ArrayOfDynamicProperty;
class ns1__ArrayOfElementDescription; class ns1__ArrayOfExtManagedEntityInfo; class ns1__ArrayOfExtSolutionManagerInfoTabInfo; class ns1__ArrayOfExtension;
class ns1__ArrayOfExtensionClientInfo; class ns1__ArrayOfExtensionEventTypeInfo; class ns1__ArrayOfExtensionFaultTypeInfo; class ns1__ArrayOfExtensionPrivilegeInfo;
class ns1__ArrayOfExtensionResourceInfo; class ns1__ArrayOfExtensionServerInfo; class ns1__ArrayOfExtensionTaskTypeInfo; class ns1__ArrayOfFileInfo;
class ns1__ArrayOfFileQuery; class ns1__ArrayOfGuestDiskInfo; class ns1__ArrayOfGuestFileInfo; class ns1__ArrayOfGuestNicInfo;
class ns1__ArrayOfHostDatastoreBrowserSearchResults; class ns1__ArrayOfInt; class ns1__ArrayOfKeyAnyValue; class ns1__ArrayOfKeyValue;
class ns1__ArrayOfLocalizableMessage; class ns1__ArrayOfLong; class ns1__ArrayOfManagedEntityStatus; class ns1__ArrayOfManagedObjectReference;
class ns1__ArrayOfMethodFault; class ns1__ArrayOfMissingObject; class ns1__ArrayOfMissingProperty; class ns1__ArrayOfNetIpConfigInfoIpAddress;
class ns1__ArrayOfObjectContent; class ns1__ArrayOfObjectSpec; class ns1__ArrayOfObjectUpdate; class ns1__ArrayOfOptionValue;
class ns1__ArrayOfPropertyChange; class ns1__ArrayOfPropertyFilterSpec; class ns1__ArrayOfPropertyFilterUpdate; class ns1__ArrayOfPropertySpec;
class ns1__ArrayOfResourceConfigSpec; class ns1__ArrayOfSelectionSpec; class ns1__ArrayOfShort; class ns1__ArrayOfString;
class ns1__ArrayOfTaskInfo; class ns1__ArrayOfTaskInfoState; class ns1__ArrayOfUri; class ns1__ArrayOfUserSession;
class ns1__ArrayOfVirtualDevice; class ns1__ArrayOfVirtualDeviceConfigSpec; class ns1__ArrayOfVirtualDisk; class ns1__ArrayOfVirtualMachineConfigInfoDatastoreUrlPair;
class ns1__ArrayOfVirtualMachineConfigSpec; class ns1__ArrayOfVirtualMachineCpuIdInfoSpec; class ns1__ArrayOfVirtualMachineDatastoreInfo; class ns1__ArrayOfVirtualMachineDeviceRuntimeInfo;
class ns1__ArrayOfVirtualMachineFileLayoutDiskLayout; class ns1__ArrayOfVirtualMachineFileLayoutExDiskLayout; class ns1__ArrayOfVirtualMachineFileLayoutExDiskUnit; class ns1__ArrayOfVirtualMachineFileLayoutExFileInfo;
class ns1__ArrayOfVirtualMachineFileLayoutExSnapshotLayout; class ns1__ArrayOfVirtualMachineFileLayoutSnapshotLayout; class ns1__ArrayOfVirtualMachineNetworkInfo; class ns1__ArrayOfVirtualMachineSnapshotTree;
class ns1__ArrayOfVirtualMachineSummary; class ns1__ArrayOfVirtualMachineUsageOnDatastore; class ns1__ArrayOfVirtualSCSISharing;

/* Enumerations, as text */
typedef std::string ns1__ArrayUpdateOperation;
// Manual, partiallyAutomated or fullyAutomated: how far the cluster scheduler may act without
// asking.
typedef std::string ns1__DrsBehavior;
// Connected, notResponding or disconnected. Property values read from a host in the last two
// states may be stale.
typedef std::string ns1__HostSystemConnectionState;
typedef std::string ns1__HostSystemPowerState;
typedef std::string ns1__LatencySensitivitySensitivityLevel;
// A colour: green, yellow, red, or gray when the status is unknown. Gray is therefore not a
// statement that something is well.
typedef std::string ns1__ManagedEntityStatus;
// Enter, modify or leave, seen from the property filter: an object can leave because it no longer
// matches the selection, not just because it was deleted.
typedef std::string ns1__ObjectUpdateKind;
// Assign, add, remove or indirectRemove. It decides how ns1__PropertyChange::val has to be merged
// into a cached copy.
typedef std::string ns1__PropertyChangeOp;
// Low, normal, high or custom; with custom the number beside it in ns1__SharesInfo counts.
typedef std::string ns1__SharesLevel;
// Queued and running are transitional, success and error are final. A wait loop has to stop on
// both final values.
typedef std::string ns1__TaskInfoState;
// Create, destroy or replace, concerning the files behind a device; the device change itself is
// given by ns1__VirtualDeviceConfigSpecOperation.
typedef std::string ns1__VirtualDeviceConfigSpecFileOperation;
// Add, remove or edit, concerning the device entry in the virtual machine.
typedef std::string ns1__VirtualDeviceConfigSpecOperation;
// Besides connected there are disconnected, orphaned, inaccessible and invalid. In those states
// the configuration of the machine may be missing from answers.
typedef std::string ns1__VirtualMachineConnectionState;
typedef std::string ns1__VirtualMachineFaultToleranceState;
// PoweredOn, poweredOff or suspended. A suspended machine is not powered off, so a test for "not
// poweredOn" lumps two different states together.
typedef std::string ns1__VirtualMachinePowerState;
typedef std::string ns1__VirtualMachineRecordReplayState;
// A coarse summary, from toolsNotInstalled to toolsOk. ns1__GuestInfo also has separate texts for
// the running state and the version state.
typedef std::string ns1__VirtualMachineToolsStatus;
// Says whether a SCSI bus is shared with other virtual machines, and if so on the same host or
// across hosts.
typedef std::string ns1__VirtualSCSISharing;

/* Session, service content, messages and descriptions */

class ns1__DynamicData : public xsd__anyType
{ public:
};

// The entry point of a session: its references become the _USCOREthis of later requests. A
// standalone ESXi host offers fewer managers than vCenter, and a manager it lacks is NULL here, so
// test a reference before building a request on it.
class ns1__ServiceContent : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             rootFolder;
    // Target of the property requests, from RetrieveProperties through CreateFilter to
    // WaitForUpdatesEx.
    ns1__ManagedObjectReference*             propertyCollector;
    // Target of CreateContainerView, whose view is then the start object of a property filter.
    ns1__ManagedObjectReference*             viewManager;
    // Available before login, so a client can learn what it is talking to and choose its behaviour
    // first.
    ns1__AboutInfo*                          about;
    ns1__ManagedObjectReference*             setting;
    ns1__ManagedObjectReference*             userDirectory;
    // Target of Login and Logout.
    ns1__ManagedObjectReference*             sessionManager;
    ns1__ManagedObjectReference*             authorizationManager;
    ns1__ManagedObjectReference*             serviceManager;
    ns1__ManagedObjectReference*             perfManager;
    ns1__ManagedObjectReference*             scheduledTaskManager;
    ns1__ManagedObjectReference*             alarmManager;
    ns1__ManagedObjectReference*             eventManager;
    ns1__ManagedObjectReference*             taskManager;
    // Target of the three extension requests; vCenter has it, a standalone host does not.
    ns1__ManagedObjectReference*             extensionManager;
    ns1__ManagedObjectReference*             customizationSpecManager;
    ns1__ManagedObjectReference*             guestCustomizationManager;
    // Target of SetField. Custom fields are a vCenter feature, so expect NULL on a standalone
    // host.
    ns1__ManagedObjectReference*             customFieldsManager;
    ns1__ManagedObjectReference*             accountManager;
    ns1__ManagedObjectReference*             diagnosticManager;
    ns1__ManagedObjectReference*             licenseManager;
    // Target of FindAllByUuid, which finds machines without walking the inventory.
    ns1__ManagedObjectReference*             searchIndex;
    // Works on datastore files. Files inside a guest are reached through guestOperationsManager
    // instead.
    ns1__ManagedObjectReference*             fileManager;
    ns1__ManagedObjectReference*             datastoreNamespaceManager;
    ns1__ManagedObjectReference*             virtualDiskManager;
    ns1__ManagedObjectReference*             virtualizationManager;
    ns1__ManagedObjectReference*             snmpSystem;
    ns1__ManagedObjectReference*             vmProvisioningChecker;
    ns1__ManagedObjectReference*             vmCompatibilityChecker;
    ns1__ManagedObjectReference*             ovfManager;
    ns1__ManagedObjectReference*             ipPoolManager;
    ns1__ManagedObjectReference*             dvSwitchManager;
    ns1__ManagedObjectReference*             hostProfileManager;
    ns1__ManagedObjectReference*             clusterProfileManager;
    ns1__ManagedObjectReference*             complianceManager;
    ns1__ManagedObjectReference*             localizationManager;
    ns1__ManagedObjectReference*             storageResourceManager;
    // Not itself the target of the guest file requests: its fileManager property has to be read
    // first, and that reference is what MakeDirectoryInGuest, InitiateFileTransferToGuest and
    // ListFilesInGuest are sent to.
    ns1__ManagedObjectReference*             guestOperationsManager;
    ns1__ManagedObjectReference*             overheadMemoryManager;
    ns1__ManagedObjectReference*             certificateManager;
    ns1__ManagedObjectReference*             ioFilterManager;
    ns1__ManagedObjectReference*             vStorageObjectManager;
    ns1__ManagedObjectReference*             hostSpecManager;
    ns1__ManagedObjectReference*             cryptoManager;
    ns1__ManagedObjectReference*             healthUpdateManager;
    ns1__ManagedObjectReference*             failoverClusterConfigurator;
    ns1__ManagedObjectReference*             failoverClusterManager;
    ns1__ManagedObjectReference*             tenantManager;
    ns1__ManagedObjectReference*             siteInfoManager;
    ns1__ManagedObjectReference*             storageQueryManager;
};

// Describes the product that answers. It is also used for a single host in
// ns1__HostConfigSummary::product, where it speaks of that host and not of the vCenter that
// reports it.
class ns1__AboutInfo : public ns1__DynamicData
{ public:
    std::string                              name;
    std::string                              fullName;
    std::string                              vendor;
    std::string                              version;
    // Kept as text like the version; convert it before comparing builds by size.
    std::string                              build;
    std::string*                             localeVersion;
    std::string*                             localeBuild;
    std::string                              osType;
    std::string                              productLineId;
    // The text "VirtualCenter" stands for vCenter and "HostAgent" for a host contacted directly.
    // This is the member to branch on; the product names are meant for display.
    std::string                              apiType;
    // A dotted number as text. Compare it part by part as numbers: as plain text "10.0" would sort
    // before "6.5".
    std::string                              apiVersion;
    // Identifies one vCenter installation and is absent when the answer comes from a host.
    std::string*                             instanceUuid;
    std::string*                             licenseProductName;
    std::string*                             licenseProductVersion;
};

// What Login returns. The session itself travels in an HTTP cookie, so later calls must go through
// a connection state that sends the cookie back; none of these members has to be passed on.
class ns1__UserSession : public ns1__DynamicData
{ public:
    std::string                              key;
    std::string                              userName;
    std::string                              fullName;
    time_t                                   loginTime;
    // Sessions left idle too long are ended by the server, after which requests fail with
    // NotAuthenticated.
    time_t                                   lastActiveTime;
    std::string                              locale;
    std::string                              messageLocale;
    bool*                                    extensionSession;
    std::string*                             ipAddress;
    std::string*                             userAgent;
    LONG64*                                  callCount;
};

// A message as a catalogue key with arguments, so that it can be rendered in another language. The
// finished text is optional.
class ns1__LocalizableMessage : public ns1__DynamicData
{ public:
    std::string                              key;
    std::vector<ns1__KeyAnyValue*>           arg;
    // NULL when the server has not rendered the text; the key and arguments are then what is left
    // to show.
    std::string*                             message;
};

// The value is polymorphic, so its class must be tested before it is read; ns1__KeyValue is the
// plain text counterpart.
class ns1__KeyAnyValue : public ns1__DynamicData
{ public:
    std::string                              key;
    xsd__anyType*                            value;
};

// A pair of plain texts, as in the resources of an extension.
class ns1__KeyValue : public ns1__DynamicData
{ public:
    std::string                              key;
    std::string                              value;
};

// Pairs a typed fault with its text. Task errors and missing properties carry their reason in this
// form.
class ns1__LocalizedMethodFault : public ns1__DynamicData
{ public:
    ns1__MethodFault*                        fault;
    // Depends on the session's language and may be absent. Decisions belong on the class of the
    // fault, and this text is for logs and messages.
    std::string*                             localizedMessage;
};

// Root of the fault classes, derived from xsd__anyType directly: a cast to ns1__DynamicData fails
// for a fault. faultCause links to an underlying fault of the same wrapped form, so a chain is
// followed through fault->faultCause->fault until a pointer is NULL.
class ns1__MethodFault : public xsd__anyType
{ public:
    ns1__LocalizedMethodFault*               faultCause;
    // Additional detail that often says more than the localized text, for instance why a disk
    // could not be opened.
    std::vector<ns1__LocalizableMessage*>    faultMessage;
};

// A label and a summary for display, used for devices and extensions. Neither is an identifier to
// search by.
class ns1__Description : public ns1__DynamicData
{ public:
    std::string                              label;
    std::string                              summary;
};

// gSOAP writes base members before derived ones, so on the wire the order is label, summary, key,
// which is the order the schema asks for.
class ns1__ElementDescription : public ns1__Description
{ public:
    std::string                              key;
};

// Adds where the message text is found and what to fill into it.
class ns1__ExtendedElementDescription : public ns1__ElementDescription
{ public:
    std::string                              messageCatalogKeyPrefix;
    std::vector<ns1__KeyAnyValue*>           messageArg;
};


/* Property collector and views */

class ns1__PropertyFilterSpec : public ns1__DynamicData
{ public:
    std::vector<ns1__PropertySpec*>          propSet;
    // Where the collector starts. Together with propSet it forms one query: objects reached from
    // here are reported if a property set names their type.
    std::vector<ns1__ObjectSpec*>            objectSet;
    // When true, a start object that no longer exists is left out of the result or listed as
    // missing; otherwise it makes the call fail with ManagedObjectNotFound.
    bool*                                    reportMissingObjectsInResults;
};

// Chooses properties for one managed object type, which includes types derived from it: a spec for
// "ManagedEntity" also applies to virtual machines and hosts.
class ns1__PropertySpec : public ns1__DynamicData
{ public:
    std::string                              type;
    // True asks for the complete object, which can be a very large answer for a virtual machine.
    // With this unset and pathSet empty, the object references come back without properties.
    bool*                                    all;
    // Dotted paths such as "config.hardware.device". A path may lead into nested data, and the
    // answer repeats the path as the property's name.
    std::vector<std::string>                 pathSet;
};

// One start object and the way onward from it.
class ns1__ObjectSpec : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             obj;
    // True leaves the start object itself out of the answer, as is usual when it is a view or a
    // folder that serves just as the way to other objects.
    bool*                                    skip;
    // Empty means the start object alone is looked at.
    std::vector<ns1__SelectionSpec*>         selectSet;
};

// Used as it stands, it refers by name to an ns1__TraversalSpec defined elsewhere in the same
// filter. That reference is how a recursive walk, such as folders within folders, is written
// without endless nesting.
class ns1__SelectionSpec : public ns1__DynamicData
{ public:
    std::string*                             name;
};

// A step from objects of one type along one property that holds references, for example type
// "ContainerView" with path "view". The inherited name lets other selections refer back to it, so
// set it when the step is to be repeated.
class ns1__TraversalSpec : public ns1__SelectionSpec
{ public:
    std::string                              type;
    std::string                              path;
    // True passes through the objects this step reaches without considering them for the answer;
    // the steps in selectSet still go on from them.
    bool*                                    skip;
    // Steps to take from the objects just reached; a plain ns1__SelectionSpec with this step's own
    // name makes the walk recursive.
    std::vector<ns1__SelectionSpec*>         selectSet;
};

// One object of a property answer. The properties come in a list, and their order should not be
// relied on: look them up by name.
class ns1__ObjectContent : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             obj;
    std::vector<ns1__DynamicProperty*>       propSet;
    // Properties that could not be read, each with its reason. The call as a whole still succeeds,
    // so a property missing from propSet is explained here or is simply unset.
    std::vector<ns1__MissingProperty*>       missingSet;
};

// A name and value pair, derived from xsd__anyType directly, unlike most data classes here.
class ns1__DynamicProperty : public xsd__anyType
{ public:
    std::string                              name;
    // Its class depends on the property: a text property gives xsd__string, a list gives one of
    // the ArrayOf classes, an enumeration gives a wrapper with a trailing underscore. Test the
    // pointer and the cast before use.
    xsd__anyType*                            val;
};

// Typical reasons are a lack of privileges or a host that cannot be reached.
class ns1__MissingProperty : public ns1__DynamicData
{ public:
    std::string                              path;
    // Look at the class inside: NoPermission will not go away by trying again, HostCommunication
    // may.
    ns1__LocalizedMethodFault*               fault;
};

// Answer to WaitForUpdatesEx. Its version has to be handed to the next call, which then reports
// just what changed after it; reusing an old version repeats changes or fails with
// InvalidCollectorVersion.
class ns1__UpdateSet : public ns1__DynamicData
{ public:
    std::string                              version;
    std::vector<ns1__PropertyFilterUpdate*>  filterSet;
    // True means the server cut the set short and more is waiting. Call again with the new version
    // before treating a cached picture as complete.
    bool*                                    truncated;
};

// The changes seen by one filter. A session can have several, and filter tells which one this part
// belongs to.
class ns1__PropertyFilterUpdate : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             filter;
    std::vector<ns1__ObjectUpdate*>          objectSet;
    // Objects of this filter that have become unreachable, each with the fault that explains it.
    std::vector<ns1__MissingObject*>         missingSet;
};

// The changes of one object. For a leave there is nothing to merge: the object is to be dropped
// from a cache.
class ns1__ObjectUpdate : public ns1__DynamicData
{ public:
    ns1__ObjectUpdateKind                    kind;
    ns1__ManagedObjectReference*             obj;
    // Apply the changes in the order given, since a later one may build on an earlier one.
    std::vector<ns1__PropertyChange*>        changeSet;
    std::vector<ns1__MissingProperty*>       missingSet;
};

// One changed path. With partial updates the name can point into a list, for example at one device
// by its key, and not at the whole property.
class ns1__PropertyChange : public ns1__DynamicData
{ public:
    std::string                              name;
    ns1__PropertyChangeOp                    op;
    // Absent for a removal, and also when an assign clears a property that has become unset, so
    // NULL is a valid value and not a broken answer.
    xsd__anyType*                            val;
};

// An object the collector wanted to look at and could not.
class ns1__MissingObject : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             obj;
    ns1__LocalizedMethodFault*               fault;
};

// Limits one WaitForUpdatesEx call. A maxWaitSeconds of 0 returns at once, and without it the
// server decides how long to hold the call; when the time runs out, the response has no update
// set. The receive timeout of the connection must be longer than this wait.
class ns1__WaitOptions : public ns1__DynamicData
{ public:
    int*                                     maxWaitSeconds;
    // Caps the size of one answer; what does not fit is announced by ns1__UpdateSet::truncated.
    int*                                     maxObjectUpdates;
};

// Page size for RetrievePropertiesEx. The server may return fewer objects than this, so a short
// page does not mean the end.
class ns1__RetrieveOptions : public ns1__DynamicData
{ public:
    int*                                     maxObjects;
};

// One page of objects. A token means that more pages wait: hand it to
// ContinueRetrievePropertiesEx, or to CancelRetrievePropertiesEx when the rest is not wanted. The
// last page has no token.
class ns1__RetrieveResult : public ns1__DynamicData
{ public:
    std::string*                             token;
    // Add these to what earlier pages brought; a page does not repeat the objects of the one
    // before.
    std::vector<ns1__ObjectContent*>         objects;
};


/* Tasks */

class ns1__TaskInfo : public ns1__DynamicData
{ public:
    std::string                              key;
    // The task's own reference, the same one that the _Task operations return.
    ns1__ManagedObjectReference*             task;
    ns1__LocalizableMessage*                 description;
    // Name of the method that started the task. It can be absent, in which case descriptionId
    // still identifies the operation.
    std::string*                             name;
    // A stable identifier such as "VirtualMachine.createSnapshot", suited for comparisons because
    // it does not depend on the language.
    std::string                              descriptionId;
    // The object the task works on; NULL when it concerns none in particular.
    ns1__ManagedObjectReference*             entity;
    std::string*                             entityName;
    // Objects the task holds locked while it runs. Other operations on them can fail with
    // TaskInProgress.
    std::vector<ns1__ManagedObjectReference*> locked;
    // Read this before error and result: the first is meaningful in the error state, the second
    // after success.
    ns1__TaskInfoState                       state;
    // Set once cancelling has been requested. The task may still be winding down, so its state has
    // to be watched until it is final.
    bool                                     cancelled;
    bool                                     cancelable;
    // Why the task failed. The operation call itself had already succeeded by returning the task,
    // so failures of the real work show up here and not as a SOAP fault.
    ns1__LocalizedMethodFault*               error;
    // What the operation produced: a reference to the new object after CreateSnapshot or CreateVM,
    // search results after a datastore search, NULL for operations that produce nothing.
    xsd__anyType*                            result;
    // Percent from 0 to 100, absent while queued or when the operation does not report progress.
    // It is not a sign of completion.
    int*                                     progress;
    ns1__TaskReason*                         reason;
    // Server time. Compare it with the other times of the task and not with the local clock, which
    // may differ.
    time_t                                   queueTime;
    // NULL while the task is still waiting in the queue.
    time_t*                                  startTime;
    // NULL until the task is over.
    time_t*                                  completeTime;
    // Links the task to the events it caused.
    int                                      eventChainId;
    std::string*                             changeTag;
    std::string*                             parentTaskKey;
    std::string*                             rootTaskKey;
    std::string*                             activationId;
};

// An empty base: the derived class says who or what started the task.
class ns1__TaskReason : public ns1__DynamicData
{ public:
};

// Started by an alarm action. Names are given beside the references so that they can be shown
// without further requests.
class ns1__TaskReasonAlarm : public ns1__TaskReason
{ public:
    std::string                              alarmName;
    ns1__ManagedObjectReference*             alarm;
    std::string                              entityName;
    ns1__ManagedObjectReference*             entity;
};

// Started by a scheduled task.
class ns1__TaskReasonSchedule : public ns1__TaskReason
{ public:
    std::string                              name;
    ns1__ManagedObjectReference*             scheduledTask;
};

// Started by the server itself, for which the class alone is the whole information.
class ns1__TaskReasonSystem : public ns1__TaskReason
{ public:
};

// Started by a logged-in user.
class ns1__TaskReasonUser : public ns1__TaskReason
{ public:
    std::string                              userName;
};


/* Virtual machine configuration */

class ns1__VirtualMachineConfigInfo : public ns1__DynamicData
{ public:
    std::string                              changeVersion;
    // Changes with the configuration, while changeVersion is the value to hand back in an
    // ns1__VirtualMachineConfigSpec to detect interference.
    time_t                                   modified;
    std::string                              name;
    std::string                              guestFullName;
    std::string                              version;
    // The BIOS UUID, which the guest can see. Copies of a machine may share it, so it does not
    // identify a machine reliably on its own.
    std::string                              uuid;
    time_t*                                  createDate;
    // vCenter's own identifier, kept unique among its machines. FindAllByUuid searches by this one
    // instead of uuid when its instanceUuid flag is set.
    std::string*                             instanceUuid;
    std::vector<LONG64>                      npivNodeWorldWideName;
    std::vector<LONG64>                      npivPortWorldWideName;
    std::string*                             npivWorldWideNameType;
    short*                                   npivDesiredNodeWwns;
    short*                                   npivDesiredPortWwns;
    bool*                                    npivTemporaryDisabled;
    bool*                                    npivOnNonRdmDisks;
    std::string*                             locationId;
    // A template is a virtual machine object too and turns up in the same lists. It cannot be
    // powered on and has no resource pool.
    bool                                     template_;
    // A short identifier such as "rhel8_64Guest"; guestFullName is the text for display.
    std::string                              guestId;
    std::string                              alternateGuestName;
    std::string*                             annotation;
    // Where the machine's files live, as datastore paths.
    ns1__VirtualMachineFileInfo*             files;
    ns1__ToolsConfigInfo*                    tools;
    ns1__VirtualMachineFlagInfo*             flags;
    ns1__VirtualMachineConsolePreferences*   consolePreferences;
    ns1__VirtualMachineDefaultPowerOpInfo*   defaultPowerOps;
    // CPU count, memory and the device list from which disks and network cards are found.
    ns1__VirtualHardware*                    hardware;
    ns1__ResourceAllocationInfo*             cpuAllocation;
    ns1__ResourceAllocationInfo*             memoryAllocation;
    ns1__LatencySensitivity*                 latencySensitivity;
    bool*                                    memoryHotAddEnabled;
    bool*                                    cpuHotAddEnabled;
    bool*                                    cpuHotRemoveEnabled;
    // In MB, as is the increment after it.
    LONG64*                                  hotPlugMemoryLimit;
    LONG64*                                  hotPlugMemoryIncrementSize;
    ns1__VirtualMachineAffinityInfo*         cpuAffinity;
    ns1__VirtualMachineAffinityInfo*         memoryAffinity;
    // Free-form settings from the configuration file, each a key with a value. Their order carries
    // no meaning, so search by key.
    std::vector<ns1__OptionValue*>           extraConfig;
    // Maps the datastore names used in this configuration to their URLs, which matters because
    // names can be changed.
    std::vector<ns1__VirtualMachineConfigInfoDatastoreUrlPair*> datastoreUrl;
    std::string*                             swapPlacement;
    // Firmware and boot order settings take effect at the next power-on.
    ns1__VirtualMachineBootOptions*          bootOptions;
    bool*                                    vAssertsEnabled;
    // Whether changed block tracking is on. Without it the disk backings have no changeId and
    // QueryChangedDiskAreas cannot be used.
    bool*                                    changeTrackingEnabled;
    // "bios" or "efi". A restored machine needs the same value, or its guest may not find its boot
    // loader.
    std::string*                             firmware;
    int*                                     maxMksConnections;
    bool*                                    guestAutoLockEnabled;
    // Set when an extension has claimed the machine as its own; absent for ordinary machines.
    ns1__ManagedByInfo*                      managedBy;
    bool*                                    memoryReservationLockedToMax;
    bool*                                    nestedHVEnabled;
    bool*                                    vPMCEnabled;
    LONG64*                                  vFlashCacheReservation;
    bool*                                    messageBusTunnelEnabled;
    std::string*                             vmStorageObjectId;
    std::string*                             swapStorageObjectId;
    std::string*                             migrateEncryption;
    bool*                                    sevEnabled;
};

// The wish list for CreateVM and ReconfigVM. In a reconfiguration a NULL member or an empty list
// leaves the present setting alone, so fill in just what should change. Setting changeVersion to
// the value read earlier makes the server refuse with ConcurrentAccess if someone changed the
// machine in between.
class ns1__VirtualMachineConfigSpec : public ns1__DynamicData
{ public:
    std::string*                             changeVersion;
    std::string*                             name;
    std::string*                             version;
    time_t*                                  createDate;
    // Set it to keep a machine's identity in a restore; leave it NULL to have the server generate
    // one.
    std::string*                             uuid;
    std::string*                             instanceUuid;
    std::vector<LONG64>                      npivNodeWorldWideName;
    std::vector<LONG64>                      npivPortWorldWideName;
    std::string*                             npivWorldWideNameType;
    short*                                   npivDesiredNodeWwns;
    short*                                   npivDesiredPortWwns;
    bool*                                    npivTemporaryDisabled;
    bool*                                    npivOnNonRdmDisks;
    // Says whether the world wide names are to be generated, set from the lists above, or removed.
    std::string*                             npivWorldWideNameOp;
    std::string*                             locationId;
    std::string*                             guestId;
    std::string*                             alternateGuestName;
    std::string*                             annotation;
    // For a new machine vmPathName can be just a datastore in brackets, such as "[datastore1]";
    // the server then chooses the folder.
    ns1__VirtualMachineFileInfo*             files;
    ns1__ToolsConfigInfo*                    tools;
    ns1__VirtualMachineFlagInfo*             flags;
    ns1__VirtualMachineConsolePreferences*   consolePreferences;
    // The same class that ns1__VirtualMachineConfigInfo returns under the name defaultPowerOps, so
    // copying a configuration needs this renaming.
    ns1__VirtualMachineDefaultPowerOpInfo*   powerOpInfo;
    // Total number of virtual CPUs, not sockets: 8 CPUs with numCoresPerSocket 4 make 2 sockets.
    // The total should be a multiple of the cores per socket.
    int*                                     numCPUs;
    int*                                     numCoresPerSocket;
    // A 64-bit value here, while ns1__VirtualHardware::memoryMB is a 32-bit one; both are in MB.
    LONG64*                                  memoryMB;
    bool*                                    memoryHotAddEnabled;
    bool*                                    cpuHotAddEnabled;
    bool*                                    cpuHotRemoveEnabled;
    bool*                                    virtualICH7MPresent;
    bool*                                    virtualSMCPresent;
    // Additions, removals and edits of devices. They belong together in one request, so a new disk
    // can refer to a controller that the same request adds.
    std::vector<ns1__VirtualDeviceConfigSpec*> deviceChange;
    ns1__ResourceAllocationInfo*             cpuAllocation;
    ns1__ResourceAllocationInfo*             memoryAllocation;
    ns1__LatencySensitivity*                 latencySensitivity;
    ns1__VirtualMachineAffinityInfo*         cpuAffinity;
    ns1__VirtualMachineAffinityInfo*         memoryAffinity;
    std::vector<ns1__VirtualMachineCpuIdInfoSpec*> cpuFeatureMask;
    // Entries are merged by key into the existing ones. An entry with an empty text as its value
    // removes the key.
    std::vector<ns1__OptionValue*>           extraConfig;
    std::string*                             swapPlacement;
    ns1__VirtualMachineBootOptions*          bootOptions;
    bool*                                    vAppConfigRemoved;
    bool*                                    vAssertsEnabled;
    // Turning it on does not start the tracking of a running machine at once: the disks have to be
    // reopened first, which taking and removing a snapshot achieves.
    bool*                                    changeTrackingEnabled;
    // To be set together with a matching guestId and boot options when a machine is created from a
    // saved configuration.
    std::string*                             firmware;
    int*                                     maxMksConnections;
    bool*                                    guestAutoLockEnabled;
    // Marks the machine as belonging to an extension; the key must be that of a registered
    // ns1__Extension.
    ns1__ManagedByInfo*                      managedBy;
    bool*                                    memoryReservationLockedToMax;
    bool*                                    nestedHVEnabled;
    bool*                                    vPMCEnabled;
    bool*                                    messageBusTunnelEnabled;
    std::string*                             migrateEncryption;
    bool*                                    sevEnabled;
};

// Datastore paths of the form "[datastore1] vm/vm.vmx": the datastore name in brackets, a blank,
// then the path within it. vmPathName is the configuration file, and the other members are
// directories.
class ns1__VirtualMachineFileInfo : public ns1__DynamicData
{ public:
    std::string*                             vmPathName;
    std::string*                             snapshotDirectory;
    std::string*                             suspendDirectory;
    std::string*                             logDirectory;
    std::string*                             ftMetadataDirectory;
};

// The virtual hardware as configured. numCPU counts virtual CPUs over all sockets.
class ns1__VirtualHardware : public ns1__DynamicData
{ public:
    int                                      numCPU;
    // Absent when the server does not report it; the number of sockets cannot be derived then.
    int*                                     numCoresPerSocket;
    // Guest memory in MB: 4096 means 4 GiB.
    int                                      memoryMB;
    bool*                                    virtualICH7MPresent;
    bool*                                    virtualSMCPresent;
    // Controllers, disks, network cards and the rest in one flat list. The tree is rebuilt by
    // matching controllerKey against key, and the kind of a device is found by its class.
    std::vector<ns1__VirtualDevice*>         device;
};

// A key and a typed value, used for extra configuration of machines and options of clusters.
class ns1__OptionValue : public ns1__DynamicData
{ public:
    std::string                              key;
    // Extra configuration expects text, so send an xsd__string even for numbers and truth values,
    // for example "TRUE".
    xsd__anyType*                            value;
};

// Behaviour switches of a machine. An absent one is unknown or left at its default, which is not
// the same as false.
class ns1__VirtualMachineFlagInfo : public ns1__DynamicData
{ public:
    bool*                                    disableAcceleration;
    bool*                                    enableLogging;
    bool*                                    useToe;
    bool*                                    runWithDebugInfo;
    std::string*                             monitorType;
    std::string*                             htSharing;
    bool*                                    snapshotDisabled;
    bool*                                    snapshotLocked;
    // Makes the disks' UUIDs visible to the guest, which can then recognise a disk by the uuid in
    // its backing.
    bool*                                    diskUuidEnabled;
    std::string*                             virtualMmuUsage;
    std::string*                             virtualExecUsage;
    // What becomes of the running state when a machine with a snapshot is powered off, such as
    // reverting to it.
    std::string*                             snapshotPowerOffBehavior;
    bool*                                    recordReplayEnabled;
    std::string*                             faultToleranceType;
    bool*                                    cbrcCacheEnabled;
    bool*                                    vvtdEnabled;
    bool*                                    vbsEnabled;
};

// Settings for the Tools in the guest: scripts to run around power operations, upgrades and time
// keeping.
class ns1__ToolsConfigInfo : public ns1__DynamicData
{ public:
    int*                                     toolsVersion;
    std::string*                             toolsInstallType;
    bool*                                    afterPowerOn;
    bool*                                    afterResume;
    bool*                                    beforeGuestStandby;
    bool*                                    beforeGuestShutdown;
    bool*                                    beforeGuestReboot;
    // "manual" or an upgrade at power cycle.
    std::string*                             toolsUpgradePolicy;
    std::string*                             pendingCustomization;
    // Whether the host permits it at all; syncTimeWithHost is the periodic synchronisation itself.
    bool*                                    syncTimeWithHostAllowed;
    bool*                                    syncTimeWithHost;
};

// The types are "soft" (through the guest), "hard" or "preset". For preset, the members beginning
// with default tell what is really done, so look at those when the plain one does not settle it.
class ns1__VirtualMachineDefaultPowerOpInfo : public ns1__DynamicData
{ public:
    std::string*                             powerOffType;
    std::string*                             suspendType;
    std::string*                             resetType;
    std::string*                             defaultPowerOffType;
    std::string*                             defaultSuspendType;
    std::string*                             defaultResetType;
    // What the machine does when its guest goes to standby.
    std::string*                             standbyAction;
};

// Used for CPU, in MHz, and for memory, in MB, so the unit follows from the member that holds the
// object and cannot be seen here.
class ns1__ResourceAllocationInfo : public ns1__DynamicData
{ public:
    LONG64*                                  reservation;
    // Lets a resource pool borrow from its parent when its own reservation is used up; it has no
    // meaning for a single machine.
    bool*                                    expandableReservation;
    // -1 means unlimited, so test for it before doing arithmetic or comparisons.
    LONG64*                                  limit;
    ns1__SharesInfo*                         shares;
    LONG64*                                  overheadLimit;
};

// Relative weight under contention. The number counts as input when level is custom; for the named
// levels the server derives it from the size of the machine.
class ns1__SharesInfo : public ns1__DynamicData
{ public:
    int                                      shares;
    ns1__SharesLevel                         level;
};

// Delays are in milliseconds: a bootDelay of 5000 holds the firmware screen for five seconds.
class ns1__VirtualMachineBootOptions : public ns1__DynamicData
{ public:
    LONG64*                                  bootDelay;
    // Valid for the next boot; the server resets it afterwards.
    bool*                                    enterBIOSSetup;
    bool*                                    efiSecureBootEnabled;
    bool*                                    bootRetryEnabled;
    // In milliseconds, and used when bootRetryEnabled is true.
    LONG64*                                  bootRetryDelay;
    std::string*                             networkBootProtocol;
};

// Affects a console client and not the machine itself.
class ns1__VirtualMachineConsolePreferences : public ns1__DynamicData
{ public:
    bool*                                    powerOnWhenOpened;
    bool*                                    enterFullScreenOnPowerOn;
    bool*                                    closeOnPowerOffOrSuspend;
};

// extensionKey names the owning extension and type one of the kinds of entities that the extension
// declares in its managedEntityInfo.
class ns1__ManagedByInfo : public ns1__DynamicData
{ public:
    std::string                              extensionKey;
    std::string                              type;
};

// The level is one of the named ones; the number matters for a custom level.
class ns1__LatencySensitivity : public ns1__DynamicData
{ public:
    ns1__LatencySensitivitySensitivityLevel  level;
    int*                                     sensitivity;
};

// Numbers of the processors or memory nodes allowed. An empty set in a specification removes a
// restriction.
class ns1__VirtualMachineAffinityInfo : public ns1__DynamicData
{ public:
    std::vector<int>                         affinitySet;
};

// Base for edits of lists: removeKey names the element to take out and is needed for a remove,
// while add and edit identify the element by the data of the derived class.
class ns1__ArrayUpdateSpec : public ns1__DynamicData
{ public:
    ns1__ArrayUpdateOperation                operation;
    // Its class follows the kind of key of the list, for instance xsd__int for numbered elements.
    xsd__anyType*                            removeKey;
};

class ns1__VirtualMachineCpuIdInfoSpec : public ns1__ArrayUpdateSpec
{ public:
};

// Allows the datastore names in a configuration's paths to be traced to a datastore even after
// renaming.
class ns1__VirtualMachineConfigInfoDatastoreUrlPair : public ns1__DynamicData
{ public:
    std::string                              name;
    std::string                              url;
};

class ns1__VirtualMachineMemoryReservationInfo : public ns1__DynamicData
{ public:
    LONG64                                   virtualMachineMin;
    LONG64                                   virtualMachineMax;
    LONG64                                   virtualMachineReserved;
    std::string                              allocationPolicy;
};


/* Virtual machine runtime, summary, guest and storage */

class ns1__VirtualMachineRuntimeInfo : public ns1__DynamicData
{ public:
    std::vector<ns1__VirtualMachineDeviceRuntimeInfo*> device;
    // The host the machine is registered on at the moment. It can change through migration, so a
    // stored value goes stale.
    ns1__ManagedObjectReference*             host;
    // Check this before relying on the rest: for a machine that is not connected the other values
    // are the last ones known.
    ns1__VirtualMachineConnectionState       connectionState;
    // Decides which operations are possible; a mismatch is reported as InvalidPowerState.
    ns1__VirtualMachinePowerState            powerState;
    ns1__VirtualMachineFaultToleranceState*  faultToleranceState;
    // True while the installer image for the Tools is connected to the machine's CD drive.
    bool                                     toolsInstallerMounted;
    time_t*                                  suspendTime;
    // Absent while the machine is off.
    time_t*                                  bootTime;
    LONG64*                                  suspendInterval;
    // In bytes, while maxMemoryUsage is in MB and maxCpuUsage in MHz.
    LONG64*                                  memoryOverhead;
    int*                                     maxCpuUsage;
    int*                                     maxMemoryUsage;
    int                                      numMksConnections;
    ns1__VirtualMachineRecordReplayState*    recordReplayState;
    // False hints at a machine that went down without an orderly power-off.
    bool*                                    cleanPowerOff;
    std::string*                             needSecondaryReason;
    // Relates to a secondary machine kept in step by fault tolerance.
    bool*                                    onlineStandby;
    std::string*                             minRequiredEVCModeKey;
    // True when delta disks were left behind that no snapshot accounts for. ConsolidateVMDisks is
    // the operation that merges them; the snapshot tree alone does not show them.
    bool*                                    consolidationNeeded;
    LONG64*                                  vFlashCacheAllocation;
    // Paused by the platform, a state that powerState does not express.
    bool*                                    paused;
    bool*                                    snapshotInBackground;
    bool*                                    quiescedForkParent;
    bool*                                    instantCloneFrozen;
    std::string*                             cryptoState;
};

// A condensed view that can be fetched as one property for many machines, at less cost than the
// full config and guest.
class ns1__VirtualMachineSummary : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             vm;
    // The same class as the machine's own runtime property.
    ns1__VirtualMachineRuntimeInfo*          runtime;
    ns1__VirtualMachineGuestSummary*         guest;
    ns1__VirtualMachineConfigSummary*        config;
    ns1__VirtualMachineStorageSummary*       storage;
    // Sampled values that change constantly. Including them in a filter for updates produces a
    // steady stream of changes.
    ns1__VirtualMachineQuickStats*           quickStats;
    // Combines the state of the alarms on the machine.
    ns1__ManagedEntityStatus                 overallStatus;
    // Values of custom fields; each holds a key whose name is in the matching ns1__CustomFieldDef.
    std::vector<ns1__CustomFieldValue*>      customValue;
};

// Mostly optional members: a machine whose configuration cannot be read still has a summary, but
// with little more than name and path.
class ns1__VirtualMachineConfigSummary : public ns1__DynamicData
{ public:
    std::string                              name;
    bool                                     template_;
    // Datastore path of the configuration file, in the form RegisterVM takes.
    std::string                              vmPathName;
    // In MB, like memoryReservation; cpuReservation is in MHz.
    int*                                     memorySizeMB;
    int*                                     cpuReservation;
    int*                                     memoryReservation;
    int*                                     numCpu;
    int*                                     numEthernetCards;
    // Counts the disks of the machine, not the files of their snapshot chains.
    int*                                     numVirtualDisks;
    std::string*                             uuid;
    std::string*                             instanceUuid;
    std::string*                             guestId;
    std::string*                             guestFullName;
    std::string*                             annotation;
    bool*                                    installBootRequired;
    ns1__ManagedByInfo*                      managedBy;
    bool*                                    tpmPresent;
    int*                                     numVmiopBackings;
    std::string*                             hwVersion;
};

// Sizes in bytes over the datastores the machine uses. committed + uncommitted is what it may grow
// to: 10 GB used by a thin disk with 30 GB still unwritten means 40 GB provisioned.
class ns1__VirtualMachineStorageSummary : public ns1__DynamicData
{ public:
    LONG64                                   committed;
    LONG64                                   uncommitted;
    // The part of committed that belongs to this machine alone and would be freed by deleting it;
    // files shared with linked clones are not in it.
    LONG64                                   unshared;
    // When the figures were calculated. They are refreshed from time to time, so recent writes may
    // not show.
    time_t                                   timestamp;
};

// What the Tools report, in short. Without running Tools most of it is absent or left over from
// the last run.
class ns1__VirtualMachineGuestSummary : public ns1__DynamicData
{ public:
    std::string*                             guestId;
    std::string*                             guestFullName;
    ns1__VirtualMachineToolsStatus*          toolsStatus;
    std::string*                             toolsVersionStatus;
    std::string*                             toolsVersionStatus2;
    // Tells whether the Tools run at this moment, which is the condition for guest operations, a
    // guest shutdown and quiesced snapshots.
    std::string*                             toolsRunningStatus;
    std::string*                             hostName;
    // One address chosen as the primary one; the complete list is in ns1__GuestInfo::net.
    std::string*                             ipAddress;
    std::string*                             hwVersion;
};

// CPU figures are in MHz and memory figures in MB, except for compressedMemory and
// ssdSwappedMemory, which are in KB.
class ns1__VirtualMachineQuickStats : public ns1__DynamicData
{ public:
    int*                                     overallCpuUsage;
    int*                                     overallCpuDemand;
    // A percentage, unlike the two CPU figures above it.
    int*                                     overallCpuReadiness;
    int*                                     guestMemoryUsage;
    int*                                     hostMemoryUsage;
    // Gray when no heartbeat is received, which is normal without Tools and does not prove that
    // the guest hangs.
    ns1__ManagedEntityStatus                 guestHeartbeatStatus;
    int*                                     distributedCpuEntitlement;
    int*                                     distributedMemoryEntitlement;
    int*                                     staticCpuEntitlement;
    int*                                     staticMemoryEntitlement;
    int*                                     grantedMemory;
    int*                                     privateMemory;
    int*                                     sharedMemory;
    int*                                     swappedMemory;
    int*                                     balloonedMemory;
    int*                                     consumedOverheadMemory;
    int*                                     ftLogBandwidth;
    int*                                     ftSecondaryLatency;
    ns1__ManagedEntityStatus*                ftLatencyStatus;
    LONG64*                                  compressedMemory;
    // Counts from the last start of the machine on its host.
    int*                                     uptimeSeconds;
    LONG64*                                  ssdSwappedMemory;
};

// The guest as seen through the Tools. Values can be absent at any time, for example just after
// power-on, so a caller that needs one has to wait or do without.
class ns1__GuestInfo : public ns1__DynamicData
{ public:
    ns1__VirtualMachineToolsStatus*          toolsStatus;
    std::string*                             toolsVersionStatus;
    std::string*                             toolsVersionStatus2;
    std::string*                             toolsRunningStatus;
    std::string*                             toolsVersion;
    std::string*                             toolsInstallType;
    std::string*                             guestId;
    // The family, such as "linuxGuest" or "windowsGuest", which is enough to choose path syntax or
    // file attributes.
    std::string*                             guestFamily;
    std::string*                             guestFullName;
    std::string*                             hostName;
    std::string*                             ipAddress;
    // Cards that the guest reports, including ones without a counterpart in the virtual hardware.
    std::vector<ns1__GuestNicInfo*>          net;
    // File systems in the guest, which do not correspond one to one to virtual disks.
    std::vector<ns1__GuestDiskInfo*>         disk;
    // Whether the guest runs, as text of its own; it is not the power state.
    std::string                              guestState;
    std::string*                             appHeartbeatStatus;
    bool*                                    guestKernelCrashed;
    std::string*                             appState;
    // Wait for true before sending guest file requests: after a boot this comes later than
    // poweredOn.
    bool*                                    guestOperationsReady;
    // Needed in addition when the authentication asks for an interactive session.
    bool*                                    interactiveGuestOperationsReady;
    bool*                                    guestStateChangeSupported;
    std::string*                             hwVersion;
};

// One network card from the guest's point of view.
class ns1__GuestNicInfo : public ns1__DynamicData
{ public:
    std::string*                             network;
    // Plain addresses of both IP versions; ipConfig gives the same with prefix lengths and state.
    std::vector<std::string>                 ipAddress;
    std::string*                             macAddress;
    bool                                     connected;
    // Key of the matching ns1__VirtualEthernetCard, or negative for a card that exists just inside
    // the guest, such as a bridge.
    int                                      deviceConfigId;
    ns1__NetDnsConfigInfo*                   dnsConfig;
    ns1__NetIpConfigInfo*                    ipConfig;
};

// Address settings of one card or of the whole guest.
class ns1__NetIpConfigInfo : public ns1__DynamicData
{ public:
    std::vector<ns1__NetIpConfigInfoIpAddress*> ipAddress;
    bool*                                    autoConfigurationEnabled;
};

// One address with its prefix.
class ns1__NetIpConfigInfoIpAddress : public ns1__DynamicData
{ public:
    std::string                              ipAddress;
    // Number of network bits: 24 corresponds to the mask 255.255.255.0.
    int                                      prefixLength;
    std::string*                             origin;
    // A state such as "preferred" or "duplicate"; an address that is not preferred may not be
    // usable.
    std::string*                             state;
    time_t*                                  lifetime;
};

// Name resolution settings; ipAddress lists the DNS servers here and not the card's own addresses.
class ns1__NetDnsConfigInfo : public ns1__DynamicData
{ public:
    bool                                     dhcp;
    std::string                              hostName;
    std::string                              domainName;
    std::vector<std::string>                 ipAddress;
    std::vector<std::string>                 searchDomain;
};

// A mounted file system with sizes in bytes. Used space is capacity minus freeSpace, after testing
// both for NULL.
class ns1__GuestDiskInfo : public ns1__DynamicData
{ public:
    std::string*                             diskPath;
    LONG64*                                  capacity;
    LONG64*                                  freeSpace;
    std::string*                             filesystemType;
};

class ns1__VirtualMachineStorageInfo : public ns1__DynamicData
{ public:
    std::vector<ns1__VirtualMachineUsageOnDatastore*> perDatastoreUsage;
    // The age of the figures, which are cached by the server.
    time_t                                   timestamp;
};

// Same meaning of the sizes as in ns1__VirtualMachineStorageSummary, but for a single datastore;
// the summary is the sum over these entries.
class ns1__VirtualMachineUsageOnDatastore : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             datastore;
    LONG64                                   committed;
    LONG64                                   uncommitted;
    LONG64                                   unshared;
};

// Runtime data for the device with this key in the hardware list.
class ns1__VirtualMachineDeviceRuntimeInfo : public ns1__DynamicData
{ public:
    ns1__VirtualMachineDeviceRuntimeInfoDeviceRuntimeState* runtimeState;
    int                                      key;
};

// An empty base; what is known about a device's state comes in a derived class.
class ns1__VirtualMachineDeviceRuntimeInfoDeviceRuntimeState : public ns1__DynamicData
{ public:
};


/* Snapshots and file layout */

class ns1__VirtualMachineSnapshotInfo : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             currentSnapshot;
    // Snapshots without a parent. The rest hang below them, so the full list needs a recursive
    // walk through childSnapshotList.
    std::vector<ns1__VirtualMachineSnapshotTree*> rootSnapshotList;
};

// A node of the snapshot tree. Names are not unique, so keep the reference or the id to find a
// snapshot again.
class ns1__VirtualMachineSnapshotTree : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             snapshot;
    ns1__ManagedObjectReference*             vm;
    std::string                              name;
    // Free text, empty when none was given at creation.
    std::string                              description;
    // A number that is unique within the machine, easier to store than the reference.
    int*                                     id;
    time_t                                   createTime;
    // Power state captured with the snapshot: poweredOn when it includes memory, and poweredOff
    // for a disk-only one, after whose revert the machine is off.
    ns1__VirtualMachinePowerState            state;
    // Whether the guest's file systems were brought to rest for this snapshot. Check it if that
    // was required, since asking for it is not the proof.
    bool                                     quiesced;
    std::string*                             backupManifest;
    // Empty for a leaf. Removing a snapshot with its children concerns this whole subtree.
    std::vector<ns1__VirtualMachineSnapshotTree*> childSnapshotList;
    bool*                                    replaySupported;
};

// A small relational model: file holds the files with numeric keys, and disk and snapshot refer to
// them by these keys. Build a map from key to file first.
class ns1__VirtualMachineFileLayoutEx : public ns1__DynamicData
{ public:
    std::vector<ns1__VirtualMachineFileLayoutExFileInfo*> file;
    // The present chains of the disks, including the delta files in use.
    std::vector<ns1__VirtualMachineFileLayoutExDiskLayout*> disk;
    // For each snapshot the files as they were when it was taken. Files that appear in several
    // snapshots are shared and not copied.
    std::vector<ns1__VirtualMachineFileLayoutExSnapshotLayout*> snapshot;
    // The layout is a stored picture and not read from the datastore on each request; it may trail
    // behind a change.
    time_t                                   timestamp;
};

// One file on a datastore, found by its key from the other parts of the layout.
class ns1__VirtualMachineFileLayoutExFileInfo : public ns1__DynamicData
{ public:
    int                                      key;
    std::string                              name;
    // Kind of file, for example "config", "diskDescriptor", "diskExtent", "snapshotData" or "log".
    std::string                              type;
    // Space taken in bytes: for a thin disk this is what has been allocated, not its capacity.
    LONG64                                   size;
    // Portion of the size not shared with other files.
    LONG64*                                  uniqueSize;
    std::string*                             backingObjectId;
    // False when the file could not be examined, in which case its size says nothing.
    bool*                                    accessible;
};

// key is the device key of the ns1__VirtualDisk, so this is the bridge between a disk in the
// hardware list and its files.
class ns1__VirtualMachineFileLayoutExDiskLayout : public ns1__DynamicData
{ public:
    int                                      key;
    // One unit per link of the chain: a disk with one snapshot has two, the base and the delta.
    std::vector<ns1__VirtualMachineFileLayoutExDiskUnit*> chain;
};

// Keys of the files that make up one link, commonly a descriptor and its extent, to be looked up
// in ns1__VirtualMachineFileLayoutEx::file.
class ns1__VirtualMachineFileLayoutExDiskUnit : public ns1__DynamicData
{ public:
    std::vector<int>                         fileKey;
};

// Files of one snapshot; key is the reference of the snapshot itself and not a number, unlike the
// other keys in this layout.
class ns1__VirtualMachineFileLayoutExSnapshotLayout : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             key;
    // Key of the file with the snapshot's state.
    int                                      dataKey;
    // Key of a separate memory file, when there is one.
    int*                                     memoryKey;
    std::vector<ns1__VirtualMachineFileLayoutExDiskLayout*> disk;
};

// The older and simpler layout, which names files directly instead of by key and has no sizes.
class ns1__VirtualMachineFileLayout : public ns1__DynamicData
{ public:
    std::vector<std::string>                 configFile;
    std::vector<std::string>                 logFile;
    std::vector<ns1__VirtualMachineFileLayoutDiskLayout*> disk;
    std::vector<ns1__VirtualMachineFileLayoutSnapshotLayout*> snapshot;
    std::string*                             swapFile;
};

// key is the device key of the disk, as in the extended layout.
class ns1__VirtualMachineFileLayoutDiskLayout : public ns1__DynamicData
{ public:
    int                                      key;
    // The files of the chain as datastore paths.
    std::vector<std::string>                 diskFile;
};

// Files of one snapshot; key refers to the snapshot object.
class ns1__VirtualMachineFileLayoutSnapshotLayout : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             key;
    std::vector<std::string>                 snapshotFile;
};


/* Devices, their backings and changes */

class ns1__VirtualDeviceConfigSpec : public ns1__DynamicData
{ public:
    ns1__VirtualDeviceConfigSpecOperation*   operation;
    // Leave it NULL to touch no files: an add then attaches an existing disk, and a remove
    // detaches the disk and keeps its files. With create the add makes a new disk, and with
    // destroy the remove deletes the files.
    ns1__VirtualDeviceConfigSpecFileOperation* fileOperation;
    // Send the concrete class, such as ns1__VirtualDisk, since the server learns the kind of
    // device from its type. For an edit, start from the device as it was read and change what is
    // needed; for a remove, the key identifies it.
    ns1__VirtualDevice*                      device;
};

// Base of the devices. Keys are unique within one machine and link devices to their controllers
// and to the file layout. For a device to be added use a negative key of your own, for example
// -101 for a controller and controllerKey -101 on its disk; the server replaces both by real keys.
class ns1__VirtualDevice : public ns1__DynamicData
{ public:
    int                                      key;
    // Carries the label shown to users, such as "Hard disk 1". It can change, so use the key to
    // identify a device.
    ns1__Description*                        deviceInfo;
    // What the device is connected to on the outside; the class of the object says whether that is
    // a file, a host device or a network. NULL for devices without any, such as most controllers.
    ns1__VirtualDeviceBackingInfo*           backing;
    // Present for removable or connectable devices such as CD drives and network cards.
    ns1__VirtualDeviceConnectInfo*           connectable;
    ns1__VirtualDeviceBusSlotInfo*           slotInfo;
    // key of the controller the device sits on; NULL for a device without one.
    int*                                     controllerKey;
    // Position on the controller. The pair of the controller's busNumber and this number gives the
    // usual address: bus 0, unit 1 is SCSI (0:1).
    int*                                     unitNumber;
};

// An empty base; the classes below fall into files, host devices, remote devices, pipes, URIs and
// networks.
class ns1__VirtualDeviceBackingInfo : public ns1__DynamicData
{ public:
};

// startConnected counts at power-on and connected for the running machine, so a lasting change
// while it runs usually sets both.
class ns1__VirtualDeviceConnectInfo : public ns1__DynamicData
{ public:
    std::string*                             migrateConnect;
    bool                                     startConnected;
    // Lets the guest itself connect and disconnect the device.
    bool                                     allowGuestControl;
    bool                                     connected;
    // Outcome of the last attempt to connect, for example "ok"; a device can be set to connected
    // and still have failed.
    std::string*                             status;
};

// An empty base for the slot; the PCI form adds the number.
class ns1__VirtualDeviceBusSlotInfo : public ns1__DynamicData
{ public:
};

// Addresses a port of a distributed switch. Giving the switch and the port group lets the server
// pick a free port; portKey pins a particular one.
class ns1__DistributedVirtualSwitchPortConnection : public ns1__DynamicData
{ public:
    std::string                              switchUuid;
    std::string*                             portgroupKey;
    std::string*                             portKey;
    // Set by the server to tell successive connections on the same port apart; a client has no
    // reason to invent a value.
    int*                                     connectionCookie;
};

// Limits for the traffic of a disk, in operations per second. A limit of -1 means unlimited.
class ns1__StorageIOAllocationInfo : public ns1__DynamicData
{ public:
    LONG64*                                  limit;
    ns1__SharesInfo*                         shares;
    int*                                     reservation;
};

// What is in the drive follows from the backing: an image file, a host drive or a remote one.
class ns1__VirtualCdrom : public ns1__VirtualDevice
{ public:
};

// A controller is a device itself, and other devices point to it by its key. busNumber
// distinguishes controllers of the same kind.
class ns1__VirtualController : public ns1__VirtualDevice
{ public:
    int                                      busNumber;
    // Keys of the attached devices. This is the reverse of controllerKey and is filled in by the
    // server; attaching a device is done on the device's side.
    std::vector<int>                         device;
};

// Two devices fit on one IDE controller, as units 0 and 1.
class ns1__VirtualIDEController : public ns1__VirtualController
{ public:
};

class ns1__VirtualNVDIMMController : public ns1__VirtualController
{ public:
};

class ns1__VirtualNVMEController : public ns1__VirtualController
{ public:
};

class ns1__VirtualPCIController : public ns1__VirtualController
{ public:
};

class ns1__VirtualPS2Controller : public ns1__VirtualController
{ public:
};

// Base for the SATA kinds; disks normally sit on the AHCI class derived from it.
class ns1__VirtualSATAController : public ns1__VirtualController
{ public:
};

class ns1__VirtualAHCIController : public ns1__VirtualSATAController
{ public:
};

// Common part of the four SCSI models below. The model must match a driver the guest has,
// otherwise it cannot boot from the disks behind it.
class ns1__VirtualSCSIController : public ns1__VirtualController
{ public:
    bool*                                    hotAddRemove;
    // Always sent, so it has to be filled in for a new controller; "noSharing" is the ordinary
    // case.
    ns1__VirtualSCSISharing                  sharedBus;
    // The unit the controller itself occupies, normally 7. A disk cannot take it, so the numbering
    // of disks goes from 6 to 8.
    int*                                     scsiCtlrUnitNumber;
};

// Needs the paravirtual driver in the guest.
class ns1__ParaVirtualSCSIController : public ns1__VirtualSCSIController
{ public:
};

class ns1__VirtualBusLogicController : public ns1__VirtualSCSIController
{ public:
};

class ns1__VirtualLsiLogicController : public ns1__VirtualSCSIController
{ public:
};

class ns1__VirtualLsiLogicSASController : public ns1__VirtualSCSIController
{ public:
};

class ns1__VirtualSIOController : public ns1__VirtualController
{ public:
};

// Supports USB 2 when ehciEnabled is true; ns1__VirtualUSBXHCIController is the separate class for
// USB 3.
class ns1__VirtualUSBController : public ns1__VirtualController
{ public:
    bool*                                    autoConnectDevices;
    bool*                                    ehciEnabled;
};

// Derived from ns1__VirtualController and not from ns1__VirtualUSBController, so a search for USB
// controllers has to test both classes.
class ns1__VirtualUSBXHCIController : public ns1__VirtualController
{ public:
    bool*                                    autoConnectDevices;
};

// A disk with its capacity. Where its data is, whether it is thin and which snapshot chain it has
// are found in the backing.
class ns1__VirtualDisk : public ns1__VirtualDevice
{ public:
    LONG64                                   capacityInKB;
    // The exact size when present; capacityInKB is the same in units of 1024 bytes. 41943040 KB
    // are 42949672960 bytes, or 40 GiB, or 83886080 sectors of 512 bytes.
    LONG64*                                  capacityInBytes;
    ns1__SharesInfo*                         shares;
    ns1__StorageIOAllocationInfo*            storageIOAllocation;
    // Set for a disk that is also managed as an object of its own.
    std::string*                             diskObjectId;
    // Identifiers of the I/O filters attached to the disk.
    std::vector<std::string>                 iofilter;
    bool*                                    nativeUnmanagedLinkedClone;
};

// Base of the card models. The network it belongs to is not here but in the backing, whose class
// tells a standard network, a distributed port and an opaque network apart.
class ns1__VirtualEthernetCard : public ns1__VirtualDevice
{ public:
    std::string*                             addressType;
    // To keep a given address, send it together with addressType "manual"; with "generated" or
    // "assigned" the server chooses and fills it in.
    std::string*                             macAddress;
    bool*                                    wakeOnLanEnabled;
    // An identifier given by an outside network manager.
    std::string*                             externalId;
    bool*                                    uptCompatibilityEnabled;
};

class ns1__VirtualE1000 : public ns1__VirtualEthernetCard
{ public:
};

class ns1__VirtualE1000e : public ns1__VirtualEthernetCard
{ public:
};

class ns1__VirtualPCNet32 : public ns1__VirtualEthernetCard
{ public:
};

// Gives the guest a function of a physical card. The network comes from the ordinary backing, and
// the physical side from sriovBacking.
class ns1__VirtualSriovEthernetCard : public ns1__VirtualEthernetCard
{ public:
    bool*                                    allowGuestOSMtuChange;
    ns1__VirtualSriovEthernetCardSriovBackingInfo* sriovBacking;
};

// Base of the vmxnet generations: a test for this class also accepts vmxnet2 and vmxnet3 cards,
// and through the latter the RDMA variant.
class ns1__VirtualVmxnet : public ns1__VirtualEthernetCard
{ public:
};

class ns1__VirtualVmxnet2 : public ns1__VirtualVmxnet
{ public:
};

class ns1__VirtualVmxnet3 : public ns1__VirtualVmxnet
{ public:
};

// deviceProtocol chooses the RDMA protocol spoken by the card.
class ns1__VirtualVmxnet3Vrdma : public ns1__VirtualVmxnet3
{ public:
    std::string*                             deviceProtocol;
};

class ns1__VirtualFloppy : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualKeyboard : public ns1__VirtualDevice
{ public:
};

// Part of every machine's default hardware. Its id is assigned by the server and must differ
// between machines on a host, so it is not worth copying into a new machine.
class ns1__VirtualMachineVMCIDevice : public ns1__VirtualDevice
{ public:
    LONG64*                                  id;
    bool*                                    allowUnrestrictedCommunication;
    bool*                                    filterEnable;
};

class ns1__VirtualMachineVMIROM : public ns1__VirtualDevice
{ public:
};

// With useAutoDetect the server sizes the video memory, and the explicit sizes lose their effect.
class ns1__VirtualMachineVideoCard : public ns1__VirtualDevice
{ public:
    LONG64*                                  videoRamSizeInKB;
    int*                                     numDisplays;
    bool*                                    useAutoDetect;
    bool*                                    enable3DSupport;
    std::string*                             use3dRenderer;
    LONG64*                                  graphicsMemorySizeInKB;
};

// Capacity is in MB, in contrast to the KB of ns1__VirtualDisk.
class ns1__VirtualNVDIMM : public ns1__VirtualDevice
{ public:
    LONG64                                   capacityInMB;
};

class ns1__VirtualPCIPassthrough : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualParallelPort : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualPointingDevice : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualPrecisionClock : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualSCSIPassthrough : public ns1__VirtualDevice
{ public:
};

// yieldOnPoll makes the machine give up processor time while its guest polls the port.
class ns1__VirtualSerialPort : public ns1__VirtualDevice
{ public:
    bool                                     yieldOnPoll;
};

class ns1__VirtualSoundCard : public ns1__VirtualDevice
{ public:
};

class ns1__VirtualEnsoniq1371 : public ns1__VirtualSoundCard
{ public:
};

class ns1__VirtualHdAudioCard : public ns1__VirtualSoundCard
{ public:
};

class ns1__VirtualSoundBlaster16 : public ns1__VirtualSoundCard
{ public:
};

class ns1__VirtualTPM : public ns1__VirtualDevice
{ public:
};

// Passes a USB device through. The connected member here is in addition to the one in connectable.
class ns1__VirtualUSB : public ns1__VirtualDevice
{ public:
    bool                                     connected;
    int*                                     vendor;
    int*                                     product;
    std::vector<std::string>                 family;
    // Descriptions from the physical device, filled in by the server.
    std::vector<std::string>                 speed;
};

// runOnBoot is the setting and running the present state of the watchdog.
class ns1__VirtualWDT : public ns1__VirtualDevice
{ public:
    bool                                     runOnBoot;
    bool                                     running;
};

// A device of the host, addressed by its name there. Such a backing ties the machine to hosts that
// have a device of that name.
class ns1__VirtualDeviceDeviceBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              deviceName;
    // True lets the host choose a device, and deviceName then has little weight.
    bool*                                    useAutoDetect;
};

// The drive is emulated as an ATAPI device on top of the host's drive.
class ns1__VirtualCdromAtapiBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// exclusive keeps other users away from the host's drive while it is connected.
class ns1__VirtualCdromPassthroughBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    bool                                     exclusive;
};

// A whole raw disk of the host, described by a small descriptor file; the data is not in a file on
// the datastore.
class ns1__VirtualDiskRawDiskVer2BackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    std::string                              descriptorFileName;
    std::string*                             uuid;
    // Present when changed blocks are tracked, with the same use as in the file backings.
    std::string*                             changeId;
    std::string*                             sharing;
};

// Restricts the raw disk to the listed partitions.
class ns1__VirtualDiskPartitionedRawDiskVer2BackingInfo : public ns1__VirtualDiskRawDiskVer2BackingInfo
{ public:
    std::vector<int>                         partition;
};

// Refers to the network by deviceName alone.
class ns1__VirtualEthernetCardLegacyNetworkBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// A standard network. deviceName holds the network's name, and network is the reference; when only
// the name is sent, the server resolves it.
class ns1__VirtualEthernetCardNetworkBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    ns1__ManagedObjectReference*             network;
    bool*                                    inPassthroughMode;
};

class ns1__VirtualFloppyDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// A particular PCI device of one host, named by its address in id. The machine can run on that
// host alone.
class ns1__VirtualPCIPassthroughDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    std::string                              id;
    std::string                              deviceId;
    std::string                              systemId;
    // A signed 16-bit number, so identifiers from 0x8000 upwards appear negative: 0x8086 is read
    // as -32634. Mask it with 0xFFFF before printing or comparing.
    short                                    vendorId;
};

// Any device that fits is taken at power-on, so the machine is not bound to one address;
// assignedId tells which one was chosen.
class ns1__VirtualPCIPassthroughDynamicBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    std::string*                             customLabel;
    std::string*                             assignedId;
};

class ns1__VirtualParallelPortDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// hostPointingDevice names the kind of mouse that is emulated or passed on.
class ns1__VirtualPointingDeviceDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    std::string                              hostPointingDevice;
};

class ns1__VirtualSCSIPassthroughDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

class ns1__VirtualSerialPortDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

class ns1__VirtualSoundCardDeviceBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// The device is attached to another host, given by hostname.
class ns1__VirtualUSBRemoteHostBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
    std::string                              hostname;
};

class ns1__VirtualUSBUSBBackingInfo : public ns1__VirtualDeviceDeviceBackingInfo
{ public:
};

// Base of the backings that live in a datastore file. A cast to this class is enough to get the
// path of a disk, an image or a port's output, whatever the precise format.
class ns1__VirtualDeviceFileBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              fileName;
    // The datastore of the file. Sending fileName in the bracket form is sufficient, because the
    // name in it determines the datastore.
    ns1__ManagedObjectReference*             datastore;
    // Set where the file is represented by an object of the storage system.
    std::string*                             backingObjectId;
};

class ns1__VirtualCdromIsoBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
};

// The flat format of older products; compare ns1__VirtualDiskFlatVer2BackingInfo, the usual one.
class ns1__VirtualDiskFlatVer1BackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    bool*                                    split;
    bool*                                    writeThrough;
    std::string*                             contentId;
    // The file this delta builds on, in the same format; NULL at the base of the chain.
    ns1__VirtualDiskFlatVer1BackingInfo*     parent;
};

// The usual backing of a disk on a datastore. fileName is the top of the chain: after one snapshot
// it is a delta such as "vm-000001.vmdk", with "vm.vmdk" as its parent.
class ns1__VirtualDiskFlatVer2BackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    // Whether the disk is stored in several pieces of limited size.
    bool*                                    split;
    bool*                                    writeThrough;
    // True allocates space on first write.
    bool*                                    thinProvisioned;
    // With thinProvisioned unset or false, true here means that the space is zeroed at creation
    // and not at first write, which makes the creation slow and later writes even.
    bool*                                    eagerlyScrub;
    // Identifies the disk and stays the same through snapshots, unlike the file name.
    std::string*                             uuid;
    // Changes when the content is written through this link; it ties a delta to the exact state of
    // its parent.
    std::string*                             contentId;
    // Marks the state of the tracked blocks. Save the value found in a snapshot's configuration,
    // and hand it to QueryChangedDiskAreas with a later snapshot to get what changed between the
    // two.
    std::string*                             changeId;
    // Walking this pointer until it is NULL visits the chain from the newest delta down to the
    // base file.
    ns1__VirtualDiskFlatVer2BackingInfo*     parent;
    // Format of the delta, such as a redo log or a space-efficient sparse file; it concerns links
    // with a parent.
    std::string*                             deltaDiskFormat;
    bool*                                    digestEnabled;
    int*                                     deltaGrainSize;
    std::string*                             deltaDiskFormatVariant;
    // Whether several machines may write to the disk at the same time, as clusters need.
    std::string*                             sharing;
};

// Storage in the persistent memory of one host, which the data cannot leave without being moved.
class ns1__VirtualDiskLocalPMemBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    std::string*                             uuid;
    std::string*                             volumeUUID;
    std::string*                             contentId;
};

// A small mapping file on a datastore that stands for a raw LUN; fileName is the mapping, not the
// data.
class ns1__VirtualDiskRawDiskMappingVer1BackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string*                             lunUuid;
    std::string*                             deviceName;
    // "virtualMode" behaves like an ordinary disk and supports snapshots. "physicalMode" passes
    // commands to the LUN and supports neither snapshots nor changed block tracking.
    std::string*                             compatibilityMode;
    // Optional here, while the other disk file backings have it as a plain value.
    std::string*                             diskMode;
    std::string*                             uuid;
    std::string*                             contentId;
    std::string*                             changeId;
    ns1__VirtualDiskRawDiskMappingVer1BackingInfo* parent;
    std::string*                             deltaDiskFormat;
    int*                                     deltaGrainSize;
    std::string*                             sharing;
};

// Space-efficient sparse format, which can hand freed blocks back; it is typically met as the
// format of snapshot deltas.
class ns1__VirtualDiskSeSparseBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    bool*                                    writeThrough;
    std::string*                             uuid;
    std::string*                             contentId;
    std::string*                             changeId;
    // Of the same class as this link. When walking a chain, cast once for the disk and follow the
    // typed pointer.
    ns1__VirtualDiskSeSparseBackingInfo*     parent;
    std::string*                             deltaDiskFormat;
    bool*                                    digestEnabled;
    int*                                     grainSize;
};

// Sparse format used by hosted products.
class ns1__VirtualDiskSparseVer1BackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    bool*                                    split;
    bool*                                    writeThrough;
    LONG64*                                  spaceUsedInKB;
    std::string*                             contentId;
    ns1__VirtualDiskSparseVer1BackingInfo*   parent;
};

// Differs from the first version by carrying a disk uuid and a changeId.
class ns1__VirtualDiskSparseVer2BackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    std::string                              diskMode;
    bool*                                    split;
    bool*                                    writeThrough;
    // Space in use in KB, not bytes.
    LONG64*                                  spaceUsedInKB;
    std::string*                             uuid;
    std::string*                             contentId;
    std::string*                             changeId;
    ns1__VirtualDiskSparseVer2BackingInfo*   parent;
};

// A floppy image file.
class ns1__VirtualFloppyImageBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
};

// Has its own parent chain like the disks, for snapshots of the memory module.
class ns1__VirtualNVDIMMBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
    ns1__VirtualNVDIMMBackingInfo*           parent;
    std::string*                             changeId;
};

class ns1__VirtualParallelPortFileBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
};

// What the guest writes to the port is stored in this file.
class ns1__VirtualSerialPortFileBackingInfo : public ns1__VirtualDeviceFileBackingInfo
{ public:
};

// A named pipe on the host.
class ns1__VirtualDevicePipeBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              pipeName;
};

// endpoint says whether the machine acts as client or server of the pipe.
class ns1__VirtualSerialPortPipeBackingInfo : public ns1__VirtualDevicePipeBackingInfo
{ public:
    std::string                              endpoint;
    // True makes the sender wait instead of losing bytes when the guest reads slowly.
    bool*                                    noRxLoss;
};

// A device at the client that shows the console, so it works while that client is connected. It is
// a separate branch from ns1__VirtualDeviceDeviceBackingInfo in spite of the same members.
class ns1__VirtualDeviceRemoteDeviceBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              deviceName;
    bool*                                    useAutoDetect;
};

class ns1__VirtualCdromRemoteAtapiBackingInfo : public ns1__VirtualDeviceRemoteDeviceBackingInfo
{ public:
};

class ns1__VirtualCdromRemotePassthroughBackingInfo : public ns1__VirtualDeviceRemoteDeviceBackingInfo
{ public:
    bool                                     exclusive;
};

class ns1__VirtualFloppyRemoteDeviceBackingInfo : public ns1__VirtualDeviceRemoteDeviceBackingInfo
{ public:
};

// hostname is the client machine to which the USB device is attached.
class ns1__VirtualUSBRemoteClientBackingInfo : public ns1__VirtualDeviceRemoteDeviceBackingInfo
{ public:
    std::string                              hostname;
};

// Connects a port over the network. direction tells whether the machine listens or calls out, and
// serviceURI is read accordingly.
class ns1__VirtualDeviceURIBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              serviceURI;
    std::string                              direction;
    // A concentrator through which the connection is made, so that it survives a migration.
    std::string*                             proxyURI;
};

class ns1__VirtualSerialPortURIBackingInfo : public ns1__VirtualDeviceURIBackingInfo
{ public:
};

// The card sits on a distributed switch. port refers to keys; the readable name must be looked up
// in the port group.
class ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    ns1__DistributedVirtualSwitchPortConnection* port;
};

// A network managed outside vSphere, known just by its identifier and type. There is no
// ns1__ManagedObjectReference to follow from here.
class ns1__VirtualEthernetCardOpaqueNetworkBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string                              opaqueNetworkId;
    std::string                              opaqueNetworkType;
};

// Base of the backings in which a plugin of the host shares a device among machines.
class ns1__VirtualPCIPassthroughPluginBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
};

// vgpu names the profile, which fixes how much of the graphics card the machine gets.
class ns1__VirtualPCIPassthroughVmiopBackingInfo : public ns1__VirtualPCIPassthroughPluginBackingInfo
{ public:
    std::string*                             vgpu;
};

// protocol is the way the host's clock is kept exact.
class ns1__VirtualPrecisionClockSystemClockBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    std::string*                             protocol;
};

class ns1__VirtualSerialPortThinPrintBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
};

// Names the physical and the virtual function of the card by their PCI backings. The index and the
// virtual function are known after the assignment.
class ns1__VirtualSriovEthernetCardSriovBackingInfo : public ns1__VirtualDeviceBackingInfo
{ public:
    ns1__VirtualPCIPassthroughDeviceBackingInfo* physicalFunctionBacking;
    ns1__VirtualPCIPassthroughDeviceBackingInfo* virtualFunctionBacking;
    int*                                     virtualFunctionIndex;
};

// The slot seen by the guest. Keeping it in a copied machine keeps the names that the guest gives
// its network cards.
class ns1__VirtualDevicePciBusSlotInfo : public ns1__VirtualDeviceBusSlotInfo
{ public:
    int                                      pciSlotNumber;
};

// Adds the slot of the USB 2 part of the controller, which appears as a PCI device of its own.
class ns1__VirtualUSBControllerPciBusSlotInfo : public ns1__VirtualDevicePciBusSlotInfo
{ public:
    int*                                     ehciPciSlotNumber;
};


/* Hosts */

class ns1__HostHardwareInfo : public ns1__DynamicData
{ public:
    ns1__HostSystemInfo*                     systemInfo;
    ns1__HostCpuInfo*                        cpuInfo;
    // In bytes: 137438953472 are 128 GiB.
    LONG64                                   memorySize;
    bool*                                    smcPresent;
};

// Vendor, model and the hardware UUID, by which a host can be recognised after it was renamed or
// added again.
class ns1__HostSystemInfo : public ns1__DynamicData
{ public:
    std::string                              vendor;
    std::string                              model;
    std::string                              uuid;
    std::string*                             serialNumber;
};

// Packages, cores and hardware threads are three totals for the host and not per socket: 2
// packages with 16 cores each show 32 cores, and 64 threads with two threads per core.
class ns1__HostCpuInfo : public ns1__DynamicData
{ public:
    short                                    numCpuPackages;
    short                                    numCpuCores;
    short                                    numCpuThreads;
    // Clock rate of one core in Hz, while most other CPU figures are in MHz. 32 cores at
    // 2400000000 Hz give 76800 MHz.
    LONG64                                   hz;
};

// The condensed view of a host, suited for lists over many hosts.
class ns1__HostListSummary : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             host;
    ns1__HostHardwareSummary*                hardware;
    // Optional like its neighbours; for a host that is not connected parts of the summary may be
    // missing.
    ns1__HostRuntimeInfo*                    runtime;
    ns1__HostConfigSummary*                  config;
    ns1__HostListSummaryQuickStats*          quickStats;
    ns1__ManagedEntityStatus                 overallStatus;
    // Set after changes that take effect just with a restart of the host.
    bool                                     rebootRequired;
    std::vector<ns1__CustomFieldValue*>      customValue;
    // Address of the vCenter that manages the host. A client connected directly to the host can
    // tell from it that changes may be overridden.
    std::string*                             managementServerIp;
    std::string*                             maxEVCModeKey;
    std::string*                             currentEVCModeKey;
    std::string*                             currentEVCGraphicsModeKey;
};

// Repeats the main hardware figures; memorySize is in bytes, cpuMhz is the clock of one core.
class ns1__HostHardwareSummary : public ns1__DynamicData
{ public:
    std::string                              vendor;
    std::string                              model;
    std::string                              uuid;
    LONG64                                   memorySize;
    std::string                              cpuModel;
    int                                      cpuMhz;
    short                                    numCpuPkgs;
    short                                    numCpuCores;
    short                                    numCpuThreads;
    int                                      numNics;
    int                                      numHBAs;
};

// Current load: CPU in MHz and memory in MB. To relate memory use to
// ns1__HostHardwareSummary::memorySize, convert that from bytes first.
class ns1__HostListSummaryQuickStats : public ns1__DynamicData
{ public:
    int*                                     overallCpuUsage;
    int*                                     overallMemoryUsage;
    int*                                     distributedCpuFairness;
    int*                                     distributedMemoryFairness;
    int*                                     availablePMemCapacity;
    // In seconds.
    int*                                     uptime;
};

// name is the name under which the host was added, which can be an address.
class ns1__HostConfigSummary : public ns1__DynamicData
{ public:
    std::string                              name;
    int                                      port;
    // Fingerprint of the host's TLS certificate as vCenter knows it, useful for checking a direct
    // connection to that host.
    std::string*                             sslThumbprint;
    ns1__AboutInfo*                          product;
    bool                                     vmotionEnabled;
    bool*                                    faultToleranceEnabled;
    // Datastore and network set aside for agent machines on this host.
    ns1__ManagedObjectReference*             agentVmDatastore;
    ns1__ManagedObjectReference*             agentVmNetwork;
};

// connectionState and powerState are separate: a host in standby is in good order but cannot run
// machines.
class ns1__HostRuntimeInfo : public ns1__DynamicData
{ public:
    ns1__HostSystemConnectionState           connectionState;
    ns1__HostSystemPowerState                powerState;
    std::string*                             standbyMode;
    // No machines can be started here while this is true, so skip the host when looking for a
    // place to run one.
    bool                                     inMaintenanceMode;
    bool*                                    inQuarantineMode;
    time_t*                                  bootTime;
    // Largest virtual disk the host supports, in bytes.
    LONG64*                                  hostMaxVirtualDiskCapacity;
    std::string*                             cryptoState;
};

// The managers of one host, as ns1__ServiceContent lists those of the whole server. Some have the
// same names as there but are other objects, valid for this host alone.
class ns1__HostConfigManager : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             cpuScheduler;
    // Target of CreateNasDatastore and RemoveDatastore: datastores are mounted and removed per
    // host.
    ns1__ManagedObjectReference*             datastoreSystem;
    ns1__ManagedObjectReference*             memoryManager;
    ns1__ManagedObjectReference*             storageSystem;
    ns1__ManagedObjectReference*             networkSystem;
    ns1__ManagedObjectReference*             vmotionSystem;
    ns1__ManagedObjectReference*             virtualNicManager;
    ns1__ManagedObjectReference*             serviceSystem;
    ns1__ManagedObjectReference*             firewallSystem;
    ns1__ManagedObjectReference*             advancedOption;
    ns1__ManagedObjectReference*             diagnosticSystem;
    ns1__ManagedObjectReference*             autoStartManager;
    ns1__ManagedObjectReference*             snmpSystem;
    ns1__ManagedObjectReference*             dateTimeSystem;
    ns1__ManagedObjectReference*             patchManager;
    ns1__ManagedObjectReference*             imageConfigManager;
    ns1__ManagedObjectReference*             bootDeviceSystem;
    ns1__ManagedObjectReference*             firmwareSystem;
    ns1__ManagedObjectReference*             healthStatusSystem;
    ns1__ManagedObjectReference*             pciPassthruSystem;
    ns1__ManagedObjectReference*             licenseManager;
    ns1__ManagedObjectReference*             kernelModuleSystem;
    ns1__ManagedObjectReference*             authenticationManager;
    ns1__ManagedObjectReference*             powerSystem;
    ns1__ManagedObjectReference*             cacheConfigurationManager;
    ns1__ManagedObjectReference*             esxAgentHostManager;
    ns1__ManagedObjectReference*             iscsiManager;
    ns1__ManagedObjectReference*             vFlashManager;
    ns1__ManagedObjectReference*             vsanSystem;
    ns1__ManagedObjectReference*             messageBusProxy;
    ns1__ManagedObjectReference*             userDirectory;
    ns1__ManagedObjectReference*             accountManager;
    ns1__ManagedObjectReference*             hostAccessManager;
    ns1__ManagedObjectReference*             graphicsManager;
    ns1__ManagedObjectReference*             vsanInternalSystem;
    ns1__ManagedObjectReference*             certificateManager;
    ns1__ManagedObjectReference*             cryptoManager;
    ns1__ManagedObjectReference*             nvdimmSystem;
    ns1__ManagedObjectReference*             assignableHardwareManager;
};


/* Clusters and resource pools */

class ns1__ComputeResourceConfigInfo : public ns1__DynamicData
{ public:
    std::string                              vmSwapPlacement;
    // Concerns placement by storage policies on the cluster.
    bool*                                    spbmEnabled;
    std::string*                             defaultHardwareVersionKey;
};

// The older form of the cluster configuration, not related by inheritance to
// ns1__ClusterConfigInfoEx in spite of the names.
class ns1__ClusterConfigInfo : public ns1__DynamicData
{ public:
    ns1__ClusterDrsConfigInfo*               drsConfig;
};

// What a cluster's configurationEx property holds. It derives from the class of a standalone host,
// so read the common part through ns1__ComputeResourceConfigInfo and cast to this one for the
// cluster settings.
class ns1__ClusterConfigInfoEx : public ns1__ComputeResourceConfigInfo
{ public:
    ns1__ClusterDrsConfigInfo*               drsConfig;
};

// Settings of the distributed resource scheduler. With enabled false or absent, a machine has to
// be given a host explicitly.
class ns1__ClusterDrsConfigInfo : public ns1__DynamicData
{ public:
    bool*                                    enabled;
    bool*                                    enableVmBehaviorOverrides;
    // Applies to machines without a setting of their own.
    ns1__DrsBehavior*                        defaultVmBehavior;
    int*                                     vmotionRate;
    std::string*                             scaleDescendantsShares;
    std::vector<ns1__OptionValue*>           option;
};

// Totals over the hosts, and below them the effective part: hosts in maintenance or not responding
// do not count there.
class ns1__ComputeResourceSummary : public ns1__DynamicData
{ public:
    int                                      totalCpu;
    // In bytes.
    LONG64                                   totalMemory;
    short                                    numCpuCores;
    short                                    numCpuThreads;
    // In MHz like totalCpu, after subtracting what the platform itself needs.
    int                                      effectiveCpu;
    // In MB, although totalMemory above is in bytes. 262144 here corresponds to 274877906944
    // there.
    LONG64                                   effectiveMemory;
    int                                      numHosts;
    // Zero means that nothing can run at the moment, even if numHosts is not zero.
    int                                      numEffectiveHosts;
    ns1__ManagedEntityStatus                 overallStatus;
};

// Adds what exists just for clusters: failover capacity, migrations and balance.
class ns1__ClusterComputeResourceSummary : public ns1__ComputeResourceSummary
{ public:
    int                                      currentFailoverLevel;
    int                                      numVmotions;
    int*                                     targetBalance;
    int*                                     currentBalance;
    int*                                     drsScore;
    // A histogram: each element is the number of machines in one range of the score.
    std::vector<int>                         numVmsPerDrsScoreBucket;
    std::string*                             currentEVCModeKey;
    std::string*                             currentEVCGraphicsModeKey;
    std::string*                             clusterMaintenanceModeStatus;
    std::string*                             vcsHealthStatus;
};

// Usage and capacity in matching units, so free room is a plain subtraction: memCapacityMB -
// memUsedMB. GetResourceUsage returns it.
class ns1__ClusterResourceUsageSummary : public ns1__DynamicData
{ public:
    int                                      cpuUsedMHz;
    int                                      cpuCapacityMHz;
    int                                      memUsedMB;
    int                                      memCapacityMB;
    LONG64*                                  pMemAvailableMB;
    LONG64*                                  pMemCapacityMB;
    LONG64                                   storageUsedMB;
    LONG64                                   storageCapacityMB;
};

// Resource settings of a pool or one of its children, given by entity. changeVersion guards
// against overwriting a change made meanwhile, as in a machine's specification.
class ns1__ResourceConfigSpec : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             entity;
    std::string*                             changeVersion;
    time_t*                                  lastModified;
    ns1__ResourceAllocationInfo*             cpuAllocation;
    ns1__ResourceAllocationInfo*             memoryAllocation;
    std::string*                             scaleDescendantsShares;
};

// config holds what was set, runtime what is in use and reservable, quickStats sampled load.
class ns1__ResourcePoolSummary : public ns1__DynamicData
{ public:
    std::string                              name;
    ns1__ResourceConfigSpec*                 config;
    ns1__ResourcePoolRuntimeInfo*            runtime;
    ns1__ResourcePoolQuickStats*             quickStats;
    int*                                     configuredMemoryMB;
};

// One usage object each for memory, in bytes, and CPU, in MHz. The shared class gives no hint of
// the unit.
class ns1__ResourcePoolRuntimeInfo : public ns1__DynamicData
{ public:
    ns1__ResourcePoolResourceUsage*          memory;
    ns1__ResourcePoolResourceUsage*          cpu;
    ns1__ManagedEntityStatus                 overallStatus;
    std::string*                             sharesScalable;
};

// unreservedForVm is what a new machine may still reserve. It can exceed unreservedForPool when
// the pool is allowed to borrow from its parent.
class ns1__ResourcePoolResourceUsage : public ns1__DynamicData
{ public:
    LONG64                                   reservationUsed;
    LONG64                                   reservationUsedForVm;
    LONG64                                   unreservedForPool;
    LONG64                                   unreservedForVm;
    LONG64                                   overallUsage;
    // The present upper bound for the usage, which may change with the load elsewhere.
    LONG64                                   maxUsage;
};

// Samples summed over the machines in the pool: CPU in MHz and memory in MB, except for
// compressedMemory in KB.
class ns1__ResourcePoolQuickStats : public ns1__DynamicData
{ public:
    LONG64*                                  overallCpuUsage;
    LONG64*                                  overallCpuDemand;
    LONG64*                                  guestMemoryUsage;
    LONG64*                                  hostMemoryUsage;
    LONG64*                                  distributedCpuEntitlement;
    LONG64*                                  distributedMemoryEntitlement;
    int*                                     staticCpuEntitlement;
    int*                                     staticMemoryEntitlement;
    LONG64*                                  privateMemory;
    LONG64*                                  sharedMemory;
    LONG64*                                  swappedMemory;
    LONG64*                                  balloonedMemory;
    LONG64*                                  overheadMemory;
    LONG64*                                  consumedOverheadMemory;
    LONG64*                                  compressedMemory;
};


/* Datastores */

class ns1__DatastoreSummary : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             datastore;
    // Unique within a datacenter, so two datacenters of one vCenter can both have a datastore of
    // this name. Resolve bracketed paths with that in mind.
    std::string                              name;
    // Identifies the storage itself and stays when the datastore is renamed.
    std::string                              url;
    LONG64                                   capacity;
    // In bytes, as of the last refresh by the server. Meaningful when accessible is true.
    LONG64                                   freeSpace;
    // Space that thin disks may still claim. Provisioned space is capacity - freeSpace +
    // uncommitted: with 1000 GB, 400 GB free and 700 GB uncommitted that is 1300 GB, more than
    // exists.
    LONG64*                                  uncommitted;
    // False means that no host can reach the datastore at present.
    bool                                     accessible;
    bool*                                    multipleHostAccess;
    // File system type such as "VMFS", "NFS" or "vsan", as text.
    std::string                              type;
    // "normal" or a maintenance state, in which new files should not be placed there.
    std::string*                             maintenanceMode;
};

// Base with the figures common to the kinds; the derived class tells the kind and leads to its
// details.
class ns1__DatastoreInfo : public ns1__DynamicData
{ public:
    std::string                              name;
    std::string                              url;
    LONG64                                   freeSpace;
    // In bytes. A disk is also bounded by maxVirtualDiskCapacity, where that is given.
    LONG64                                   maxFileSize;
    LONG64*                                  maxVirtualDiskCapacity;
    LONG64*                                  maxMemoryFileSize;
    time_t*                                  timestamp;
    std::string*                             containerId;
    std::string*                             aliasOf;
};

// Leads to the server and path of the share. Comparing them shows whether two datastores with
// different names are the same export.
class ns1__NasDatastoreInfo : public ns1__DatastoreInfo
{ public:
    ns1__HostNasVolume*                      nas;
};

// A directory on the host, as hosted products use it.
class ns1__LocalDatastoreInfo : public ns1__DatastoreInfo
{ public:
    std::string*                             path;
};

// Base of the volume kinds, with the capacity in bytes.
class ns1__HostFileSystemVolume : public ns1__DynamicData
{ public:
    std::string                              type;
    std::string                              name;
    LONG64                                   capacity;
};

// An existing NFS or SMB mount as the server reports it; the request to create one uses
// ns1__HostNasVolumeSpec.
class ns1__HostNasVolume : public ns1__HostFileSystemVolume
{ public:
    std::string                              remoteHost;
    std::string                              remotePath;
    std::string*                             userName;
    // The servers of an NFS 4.1 mount, which can have several addresses; remoteHost holds a single
    // one.
    std::vector<std::string>                 remoteHostNames;
    std::string*                             securityType;
    bool*                                    protocolEndpoint;
};

// Describes a share to be mounted. A share mounted on several hosts needs the same remoteHost and
// remotePath spelling on each, or vCenter sees different datastores.
class ns1__HostNasVolumeSpec : public ns1__DynamicData
{ public:
    std::string                              remoteHost;
    std::string                              remotePath;
    // Becomes the name of the datastore and is not a directory of the caller.
    std::string                              localPath;
    // "readWrite" or "readOnly".
    std::string                              accessMode;
    // "NFS" when absent; "NFS41" chooses version 4.1, for which remoteHostNames is used.
    std::string*                             type;
    std::string*                             userName;
    std::string*                             password;
    std::vector<std::string>                 remoteHostNames;
    std::string*                             securityType;
};

// Pairs a host, in key, with the way the datastore is mounted on it. Looking through these finds a
// host that can reach a datastore.
class ns1__DatastoreHostMount : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             key;
    ns1__HostMountInfo*                      mountInfo;
};

// State of a mount on one host.
class ns1__HostMountInfo : public ns1__DynamicData
{ public:
    std::string*                             path;
    std::string                              accessMode;
    bool*                                    mounted;
    // Can be false although mounted is true, when the storage has been lost; inaccessibleReason
    // then says why.
    bool*                                    accessible;
    std::string*                             inaccessibleReason;
};

// What files on the datastore may use. Consult it before asking for a thin disk or a raw mapping,
// as a request the datastore cannot fulfil fails in the task.
class ns1__DatastoreCapability : public ns1__DynamicData
{ public:
    bool                                     directoryHierarchySupported;
    bool                                     rawDiskMappingsSupported;
    bool                                     perFileThinProvisioningSupported;
    bool*                                    storageIORMSupported;
    // Concerns snapshots taken by the storage itself.
    bool*                                    nativeSnapshotSupported;
    bool*                                    topLevelDirectoryCreateSupported;
    bool*                                    seSparseSupported;
    bool*                                    vmfsSparseSupported;
    bool*                                    vsanSparseSupported;
    bool*                                    upitSupported;
    bool*                                    vmdkExpandSupported;
    bool*                                    clusteredVmdkSupported;
};

class ns1__PMemDatastoreInfo : public ns1__DatastoreInfo
{ public:
};

// Limits for the files that map raw LUNs, apart from the general file size limit in the base.
class ns1__VmfsDatastoreInfo : public ns1__DatastoreInfo
{ public:
    LONG64*                                  maxPhysicalRDMFileSize;
    LONG64*                                  maxVirtualRDMFileSize;
};

// membershipUuid identifies the storage cluster that the datastore belongs to.
class ns1__VsanDatastoreInfo : public ns1__DatastoreInfo
{ public:
    std::string*                             membershipUuid;
    int*                                     accessGenNo;
};

class ns1__VvolDatastoreInfo : public ns1__DatastoreInfo
{ public:
};


/* Networks and configuration targets */

class ns1__NetworkSummary : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             network;
    std::string                              name;
    bool                                     accessible;
    std::string                              ipPoolName;
    // Absent when no pool is associated with the network.
    int*                                     ipPoolId;
};

// Configuration of a port group on a distributed switch. key is the value that
// ns1__DistributedVirtualSwitchPortConnection::portgroupKey refers to.
class ns1__DVPortgroupConfigInfo : public ns1__DynamicData
{ public:
    std::string                              key;
    std::string                              name;
    int                                      numPorts;
    // Follow it to get the switch's uuid, which a port connection needs as well.
    ns1__ManagedObjectReference*             distributedVirtualSwitch;
    std::string*                             description;
    // Binding of the ports: "earlyBinding" reserves one when a card is assigned, "ephemeral"
    // creates one at power-on.
    std::string                              type;
    std::string*                             backingType;
    std::string*                             portNameFormat;
    std::vector<ns1__ManagedObjectReference*> scope;
    // Hand it back in a change to detect that somebody else modified the group.
    std::string*                             configVersion;
    bool*                                    autoExpand;
    std::string*                             vmVnicNetworkResourcePoolKey;
    // True for the group that carries the physical cards. Virtual machines cannot be connected to
    // it, so leave it out of a choice of networks.
    bool*                                    uplink;
    std::string*                             transportZoneUuid;
    std::string*                             transportZoneName;
    std::string*                             logicalSwitchUuid;
    // Set for a group that represents a segment of an outside network manager, as backingType also
    // shows.
    std::string*                             segmentId;
};

// Brings together the switch and group data that a port connection needs, so a card can be
// configured from this one object: switchUuid and portgroupKey are copied over.
class ns1__DistributedVirtualPortgroupInfo : public ns1__DynamicData
{ public:
    std::string                              switchName;
    std::string                              switchUuid;
    std::string                              portgroupName;
    std::string                              portgroupKey;
    std::string                              portgroupType;
    // True marks a group that is no target for virtual machines.
    bool                                     uplinkPortgroup;
    ns1__ManagedObjectReference*             portgroup;
    bool*                                    networkReservationSupported;
    std::string*                             backingType;
    std::string*                             logicalSwitchUuid;
    std::string*                             segmentId;
};

// Configuration common to distributed switches; uuid is the identifier used in port connections.
class ns1__DVSConfigInfo : public ns1__DynamicData
{ public:
    std::string                              uuid;
    std::string                              name;
    int                                      numStandalonePorts;
    int                                      numPorts;
    int                                      maxPorts;
    // The groups of this switch that must not be offered for machines.
    std::vector<ns1__ManagedObjectReference*> uplinkPortgroup;
    std::string*                             extensionKey;
    std::string*                             description;
    std::string                              configVersion;
    std::string*                             switchIpAddress;
    time_t                                   createTime;
    bool*                                    networkResourceManagementEnabled;
    int*                                     defaultProxySwitchMaxNumPorts;
    std::string*                             networkResourceControlVersion;
    int*                                     pnicCapacityRatioForReservation;
};

// Adds the settings of the vSphere switch; maxMtu is the largest frame payload its ports pass on.
class ns1__VMwareDVSConfigInfo : public ns1__DVSConfigInfo
{ public:
    int                                      maxMtu;
    std::string*                             lacpApiVersion;
    std::string*                             multicastFilteringMode;
};

// Names a switch by name, uuid and reference without its configuration.
class ns1__DistributedVirtualSwitchInfo : public ns1__DynamicData
{ public:
    std::string                              switchName;
    std::string                              switchUuid;
    ns1__ManagedObjectReference*             distributedVirtualSwitch;
    bool*                                    networkReservationSupported;
};

// What a new machine could use on a host or cluster: the answer to QueryConfigTarget. The lists
// hold what is reachable there, so they are a better source for a choice than the whole inventory.
class ns1__ConfigTarget : public ns1__DynamicData
{ public:
    int                                      numCpus;
    int                                      numCpuCores;
    int                                      numNumaNodes;
    // The largest single host, which bounds one machine; numCpus is the total of the target.
    int*                                     maxCpusPerHost;
    bool*                                    smcPresent;
    std::vector<ns1__VirtualMachineDatastoreInfo*> datastore;
    std::vector<ns1__VirtualMachineNetworkInfo*> network;
    std::vector<ns1__DistributedVirtualPortgroupInfo*> distributedVirtualPortgroup;
    std::vector<ns1__DistributedVirtualSwitchInfo*> distributedVirtualSwitch;
    int                                      maxMemMBOptimalPerf;
    // Upper limit for one machine's memory in MB, while maxMemMBOptimalPerf is the size up to
    // which it performs best.
    int*                                     supportedMaxMemMB;
    ns1__ResourcePoolRuntimeInfo*            resourcePool;
    bool*                                    autoVmotion;
    LONG64*                                  availablePersistentMemoryReservationMB;
    bool*                                    sevSupported;
};

// Base of the entries above, with a name for display.
class ns1__VirtualMachineTargetInfo : public ns1__DynamicData
{ public:
    std::string                              name;
    std::vector<std::string>                 configurationTag;
};

// A datastore as seen from the target. mode says whether it can be written there, and capability
// what formats it takes.
class ns1__VirtualMachineDatastoreInfo : public ns1__VirtualMachineTargetInfo
{ public:
    ns1__DatastoreSummary*                   datastore;
    ns1__DatastoreCapability*                capability;
    LONG64                                   maxFileSize;
    LONG64*                                  maxVirtualDiskCapacity;
    LONG64*                                  maxPhysicalRDMFileSize;
    LONG64*                                  maxVirtualRDMFileSize;
    std::string                              mode;
    std::string*                             vStorageSupport;
};

// A network as seen from the target; the reference needed for a card's backing is in
// network->network.
class ns1__VirtualMachineNetworkInfo : public ns1__VirtualMachineTargetInfo
{ public:
    ns1__NetworkSummary*                     network;
    std::string*                             vswitch;
};


/* Datastore browser */

class ns1__HostDatastoreBrowserSearchSpec : public ns1__DynamicData
{ public:
    std::vector<ns1__FileQuery*>             query;
    // Without this the results contain little more than paths: sizes and times are returned when
    // asked for.
    ns1__FileQueryFlags*                     details;
    bool*                                    searchCaseInsensitive;
    // Wildcards as in a shell, matched against the file name: "*.vmdk". Several patterns are
    // alternatives.
    std::vector<std::string>                 matchPattern;
    // Concerns the order of the results and not which files are found.
    bool*                                    sortFoldersFirst;
};

// Sent as this base it stands for files in general; a derived class limits the search to a kind of
// file and adds its details. Several queries in one search are combined as alternatives.
class ns1__FileQuery : public ns1__DynamicData
{ public:
};

// Chooses what is filled into ns1__FileInfo. The plain members are always sent, so set each of
// them deliberately; what is not requested comes back absent.
class ns1__FileQueryFlags : public ns1__DynamicData
{ public:
    bool                                     fileType;
    bool                                     fileSize;
    bool                                     modification;
    // Reading the owner costs extra, so it is separate and optional.
    bool*                                    fileOwner;
};

// Conditions are combined: a disk must meet each that is given. Within one list, one matching
// value is enough.
class ns1__VmDiskFileQueryFilter : public ns1__DynamicData
{ public:
    std::vector<std::string>                 diskType;
    std::vector<int>                         matchHardwareVersion;
    std::vector<std::string>                 controllerType;
    bool*                                    thin;
    bool*                                    encrypted;
};

// Chooses which members of ns1__VmDiskFileInfo are filled in. Determining them means reading the
// disk's descriptor.
class ns1__VmDiskFileQueryFlags : public ns1__DynamicData
{ public:
    bool                                     diskType;
    bool                                     capacityKb;
    bool                                     hardwareVersion;
    bool*                                    controllerType;
    // Asks for the names of the files that belong to the disk, which matter when the disk is
    // copied or deleted as files.
    bool*                                    diskExtents;
    bool*                                    thin;
    bool*                                    encryption;
};

// Limits the search by the version of the configuration file or by encryption.
class ns1__VmConfigFileQueryFilter : public ns1__DynamicData
{ public:
    std::vector<int>                         matchConfigVersion;
    bool*                                    encrypted;
};

class ns1__VmConfigFileQueryFlags : public ns1__DynamicData
{ public:
    bool                                     configVersion;
    bool*                                    encryption;
};

// Results for one folder. A search that includes subfolders yields one of these per folder,
// wrapped in ns1__ArrayOfHostDatastoreBrowserSearchResults.
class ns1__HostDatastoreBrowserSearchResults : public ns1__DynamicData
{ public:
    ns1__ManagedObjectReference*             datastore;
    // In bracket form; join it with ns1__FileInfo::path to get the complete path of a file, taking
    // care that there is exactly one slash between them.
    std::string*                             folderPath;
    std::vector<ns1__FileInfo*>              file;
};

// path is relative to the folder of the enclosing results. The optional members are NULL unless
// they were requested in ns1__FileQueryFlags.
class ns1__FileInfo : public ns1__DynamicData
{ public:
    std::string                              path;
    // Where object storage uses identifiers as folder names, this is the readable one.
    std::string*                             friendlyName;
    // In bytes.
    LONG64*                                  fileSize;
    time_t*                                  modification;
    std::string*                             owner;
};

class ns1__FloppyImageFileQuery : public ns1__FileQuery
{ public:
};

class ns1__FolderFileQuery : public ns1__FileQuery
{ public:
};

class ns1__IsoImageFileQuery : public ns1__FileQuery
{ public:
};

// Finds configuration files, and through the filter just some of them.
// ns1__TemplateConfigFileQuery is the variant for templates.
class ns1__VmConfigFileQuery : public ns1__FileQuery
{ public:
    ns1__VmConfigFileQueryFilter*            filter;
    ns1__VmConfigFileQueryFlags*             details;
};

class ns1__TemplateConfigFileQuery : public ns1__VmConfigFileQuery
{ public:
};

// Finds virtual disks as units: a disk of a descriptor and an extent is one result, not two files.
class ns1__VmDiskFileQuery : public ns1__FileQuery
{ public:
    ns1__VmDiskFileQueryFilter*              filter;
    ns1__VmDiskFileQueryFlags*               details;
};

class ns1__VmLogFileQuery : public ns1__FileQuery
{ public:
};

class ns1__VmNvramFileQuery : public ns1__FileQuery
{ public:
};

class ns1__VmSnapshotFileQuery : public ns1__FileQuery
{ public:
};

// The info classes mirror the query classes above, so a result can be told by its class from a
// folder or a disk without looking at the name.
class ns1__FloppyImageFileInfo : public ns1__FileInfo
{ public:
};

// Marks a subfolder in a search that does not descend.
class ns1__FolderFileInfo : public ns1__FileInfo
{ public:
};

class ns1__IsoImageFileInfo : public ns1__FileInfo
{ public:
};

// The version is read from the file when the query's details ask for it.
class ns1__VmConfigFileInfo : public ns1__FileInfo
{ public:
    int*                                     configVersion;
};

class ns1__TemplateConfigFileInfo : public ns1__VmConfigFileInfo
{ public:
};

// capacityKb is the size the guest sees, while fileSize in the base is the space taken on the
// datastore.
class ns1__VmDiskFileInfo : public ns1__FileInfo
{ public:
    std::string*                             diskType;
    LONG64*                                  capacityKb;
    int*                                     hardwareVersion;
    std::string*                             controllerType;
    // Files with the data of the disk, beside the descriptor that path names.
    std::vector<std::string>                 diskExtents;
    bool*                                    thin;
};

class ns1__VmLogFileInfo : public ns1__FileInfo
{ public:
};

class ns1__VmNvramFileInfo : public ns1__FileInfo
{ public:
};

class ns1__VmSnapshotFileInfo : public ns1__FileInfo
{ public:
};


/* Guest operations */

class ns1__GuestAuthentication : public ns1__DynamicData
{ public:
    bool                                     interactiveSession;
};

// Base for the attributes; sending one of the derived classes allows owner or visibility to be set
// as well. NULL members leave the default in place.
class ns1__GuestFileAttributes : public ns1__DynamicData
{ public:
    time_t*                                  modificationTime;
    time_t*                                  accessTime;
    // Filled in for symbolic links when files are listed.
    std::string*                             symlinkTarget;
};

// One page of a listing. When remaining is above 0, ask again with an index advanced by the number
// of entries received.
class ns1__GuestListFileInfo : public ns1__DynamicData
{ public:
    std::vector<ns1__GuestFileInfo*>         files;
    int                                      remaining;
};

// type distinguishes file, directory and symbolic link as text; size is in bytes.
class ns1__GuestFileInfo : public ns1__DynamicData
{ public:
    std::string                              path;
    std::string                              type;
    LONG64                                   size;
    // Its class depends on the guest: POSIX or Windows attributes.
    ns1__GuestFileAttributes*                attributes;
};

// An account of the guest's operating system, unrelated to the vSphere login. It is sent with
// every guest request, since there is no guest session.
class ns1__NamePasswordAuthentication : public ns1__GuestAuthentication
{ public:
    std::string                              username;
    std::string                              password;
};

// A token of the single sign-on service that the guest must have been set up to accept.
class ns1__SAMLTokenAuthentication : public ns1__GuestAuthentication
{ public:
    std::string                              token;
    std::string*                             username;
};

// Windows authentication by exchange of tokens; it leads to a ticket for the following requests.
class ns1__SSPIAuthentication : public ns1__GuestAuthentication
{ public:
    std::string                              sspiToken;
};

// Continues a negotiation that has already succeeded, identified by the ticket.
class ns1__TicketedSessionAuthentication : public ns1__GuestAuthentication
{ public:
    std::string                              ticket;
};

// Numeric owner and group as known inside the guest, so the same number can mean another user than
// on the host. permissions is a number made of the mode bits.
class ns1__GuestPosixFileAttributes : public ns1__GuestFileAttributes
{ public:
    int*                                     ownerId;
    int*                                     groupId;
    LONG64*                                  permissions;
};

// For Windows guests; hidden and readOnly are the file flags of that system.
class ns1__GuestWindowsFileAttributes : public ns1__GuestFileAttributes
{ public:
    bool*                                    hidden;
    bool*                                    readOnly;
    time_t*                                  createTime;
};


/* Extensions */

class ns1__Extension : public ns1__DynamicData
{ public:
    ns1__Description*                        description;
    // Identifies the extension in vCenter, by convention a reversed domain name. The other
    // requests and ns1__ManagedByInfo refer to it.
    std::string                              key;
    std::string*                             company;
    std::string*                             type;
    std::string                              version;
    // Subject of a client certificate with which the extension may log in instead of a password.
    std::string*                             subjectName;
    std::vector<ns1__ExtensionServerInfo*>   server;
    std::vector<ns1__ExtensionClientInfo*>   client;
    // The identifiers declared here become valid for tasks, events, faults and privileges of this
    // extension; their texts come from resourceList.
    std::vector<ns1__ExtensionTaskTypeInfo*> taskList;
    std::vector<ns1__ExtensionEventTypeInfo*> eventList;
    std::vector<ns1__ExtensionFaultTypeInfo*> faultList;
    std::vector<ns1__ExtensionPrivilegeInfo*> privilegeList;
    std::vector<ns1__ExtensionResourceInfo*> resourceList;
    // A plain value, so it is sent with every registration and has to be set, for instance to the
    // present time.
    time_t                                   lastHeartbeatTime;
    ns1__ExtensionHealthInfo*                healthInfo;
    ns1__ExtensionOvfConsumerInfo*           ovfConsumerInfo;
    ns1__ExtExtendedProductInfo*             extendedProductInfo;
    // Kinds of machines the extension owns; their type is what ns1__ManagedByInfo::type names.
    std::vector<ns1__ExtManagedEntityInfo*>  managedEntityInfo;
    bool*                                    shownInSolutionManager;
    ns1__ExtSolutionManagerInfo*             solutionManagerInfo;
};

// An endpoint of the extension's own service. serverThumbprint lets vCenter recognise the
// certificate found there.
class ns1__ExtensionServerInfo : public ns1__DynamicData
{ public:
    std::string                              url;
    ns1__Description*                        description;
    std::string                              company;
    std::string                              type;
    std::vector<std::string>                 adminEmail;
    std::string*                             serverThumbprint;
};

// A client plugin that the user interface loads from url, and loads again when version changes.
class ns1__ExtensionClientInfo : public ns1__DynamicData
{ public:
    std::string                              version;
    ns1__Description*                        description;
    std::string                              company;
    std::string                              type;
    std::string                              url;
};

// Declares one task identifier, the same text that ns1__TaskInfo::descriptionId can carry later.
class ns1__ExtensionTaskTypeInfo : public ns1__DynamicData
{ public:
    std::string                              taskID;
};

// Declares an event identifier, optionally with a schema that describes its arguments.
class ns1__ExtensionEventTypeInfo : public ns1__DynamicData
{ public:
    std::string                              eventID;
    std::string*                             eventTypeSchema;
};

class ns1__ExtensionFaultTypeInfo : public ns1__DynamicData
{ public:
    std::string                              faultID;
};

// The privilege appears under privGroupName in the role editor.
class ns1__ExtensionPrivilegeInfo : public ns1__DynamicData
{ public:
    std::string                              privID;
    std::string                              privGroupName;
};

// Texts for one language and one module, such as task or event; the keys in data are built from
// the declared identifiers.
class ns1__ExtensionResourceInfo : public ns1__DynamicData
{ public:
    std::string                              locale;
    std::string                              module;
    std::vector<ns1__KeyValue*>              data;
};

// Address from which the extension's health can be read.
class ns1__ExtensionHealthInfo : public ns1__DynamicData
{ public:
    std::string                              url;
};

// Called back when packages with the listed section types are exported or deployed.
class ns1__ExtensionOvfConsumerInfo : public ns1__DynamicData
{ public:
    std::string                              callbackUrl;
    std::vector<std::string>                 sectionType;
};

// Links for display; self points to the virtual machine in which the extension runs, if it does.
class ns1__ExtExtendedProductInfo : public ns1__DynamicData
{ public:
    std::string*                             companyUrl;
    std::string*                             productUrl;
    std::string*                             managementUrl;
    ns1__ManagedObjectReference*             self;
};

// Describes one kind of managed entity with the icons that mark such machines in the user
// interface.
class ns1__ExtManagedEntityInfo : public ns1__DynamicData
{ public:
    std::string                              type;
    std::string*                             smallIconUrl;
    std::string*                             iconUrl;
    std::string*                             description;
};

// Pages that the user interface shows for the extension.
class ns1__ExtSolutionManagerInfo : public ns1__DynamicData
{ public:
    std::vector<ns1__ExtSolutionManagerInfoTabInfo*> tab;
    std::string*                             smallIconUrl;
};

class ns1__ExtSolutionManagerInfoTabInfo : public ns1__DynamicData
{ public:
    std::string                              label;
    std::string                              url;
};


/* Changed block tracking */

class ns1__DiskChangeInfo : public ns1__DynamicData
{ public:
    LONG64                                   startOffset;
    // Size of the region this answer describes, from startOffset on. It can end before the end of
    // the disk: for a 42949672960-byte disk, startOffset 0 with length 21474836480 means the next
    // request starts at 21474836480. Repeat until startOffset + length reaches the capacity.
    LONG64                                   length;
    // Empty when nothing changed within the region, which is a normal answer and not the end of
    // the disk.
    std::vector<ns1__DiskChangeExtent*>      changedArea;
};

// A changed range in bytes, with start counted from the beginning of the disk and not of the
// region. Dividing by 512 gives sectors: start 1048576 is sector 2048.
class ns1__DiskChangeExtent : public ns1__DynamicData
{ public:
    LONG64                                   start;
    LONG64                                   length;
};


/* Custom fields */

class ns1__CustomFieldValue : public ns1__DynamicData
{ public:
    int                                      key;
};

// Where the value is. A list of ns1__CustomFieldValue pointers holds objects of this class, so a
// cast is needed to get beyond the key.
class ns1__CustomFieldStringValue : public ns1__CustomFieldValue
{ public:
    std::string                              value;
};

// Gives a numeric key its name. Fields are defined once for the server and valued per object, so
// load the definitions to translate names to keys before using SetField.
class ns1__CustomFieldDef : public ns1__DynamicData
{ public:
    int                                      key;
    std::string                              name;
    std::string                              type;
    // Type of object the field applies to; NULL makes it global. The same name can exist for
    // different types, so compare both.
    std::string*                             managedObjectType;
    ns1__PrivilegePolicyDef*                 fieldDefPrivileges;
    ns1__PrivilegePolicyDef*                 fieldInstancePrivileges;
};

// Names of the privileges needed for each action on the field.
class ns1__PrivilegePolicyDef : public ns1__DynamicData
{ public:
    std::string                              createPrivilege;
    std::string                              readPrivilege;
    std::string                              updatePrivilege;
    std::string                              deletePrivilege;
};


/* Faults that answers name (task errors, missing properties) */

class ns1__RuntimeFault : public ns1__MethodFault
{ public:
};

// One of the two main branches: failures an operation is documented to report, as opposed to
// ns1__RuntimeFault for general ones. A handler for one branch does not see the other.
class ns1__VimFault : public ns1__MethodFault
{ public:
};

// Covers lacking privileges and the restrictions of a licence, but not a wrong password:
// ns1__InvalidLogin is in the other branch.
class ns1__SecurityError : public ns1__RuntimeFault
{ public:
};

// object is where the privilege is lacking and privilegeId which one, enough for a message an
// administrator can act on.
class ns1__NoPermission : public ns1__SecurityError
{ public:
    ns1__ManagedObjectReference*             object;
    std::string                              privilegeId;
};

// The session has ended or was never opened. It derives from ns1__NoPermission, so test for this
// class first: here a new login helps, and there it does not.
class ns1__NotAuthenticated : public ns1__NoPermission
{ public:
};

// Refusal of user name or password. Trying again with the same values does not help and may lock
// the account.
class ns1__InvalidLogin : public ns1__VimFault
{ public:
};

// invalidProperty gives the path of the offending element in the request when the server knows it.
class ns1__InvalidArgument : public ns1__RuntimeFault
{ public:
    std::string*                             invalidProperty;
};

class ns1__InvalidRequest : public ns1__RuntimeFault
{ public:
};

// The reference no longer leads to an object, commonly because it was deleted after the reference
// was read. It is not an ns1__NotFound, which is for things searched by other means.
class ns1__ManagedObjectNotFound : public ns1__RuntimeFault
{ public:
    ns1__ManagedObjectReference*             obj;
};

// The server or the object does not offer the operation at all, so a retry is pointless.
class ns1__NotSupported : public ns1__RuntimeFault
{ public:
};

class ns1__NotImplemented : public ns1__RuntimeFault
{ public:
};

// A general failure to find something. ns1__FileNotFound is not derived from it, so a handler for
// missing things has to name both.
class ns1__NotFound : public ns1__VimFault
{ public:
};

// The object cannot do this in its present state; derived classes say which state is meant.
class ns1__InvalidState : public ns1__VimFault
{ public:
};

// existingState is the actual state. If it is the one the caller wanted to reach, the operation
// was unnecessary and not really a failure.
class ns1__InvalidPowerState : public ns1__InvalidState
{ public:
    ns1__VirtualMachinePowerState*           requestedState;
    ns1__VirtualMachinePowerState            existingState;
};

// Another task holds the object. task refers to it, so a caller can wait for that one and then try
// again.
class ns1__TaskInProgress : public ns1__VimFault
{ public:
    ns1__ManagedObjectReference*             task;
};

// Derived from ns1__MethodFault directly, outside both branches. It names a property path that the
// type does not have, as happens with paths unknown to an older server.
class ns1__InvalidProperty : public ns1__MethodFault
{ public:
    std::string                              name;
};

// Failure inside the server; reason is its own text.
class ns1__SystemError : public ns1__RuntimeFault
{ public:
    std::string                              reason;
};

// vCenter could not talk to the host. Often temporary, and the operation may have had an effect
// nevertheless.
class ns1__HostCommunication : public ns1__RuntimeFault
{ public:
};

// Base of the file failures; file is the datastore path concerned.
class ns1__FileFault : public ns1__VimFault
{ public:
    std::string                              file;
};

class ns1__FileNotFound : public ns1__FileFault
{ public:
};

// Distinct from ns1__AlreadyExists and ns1__DuplicateName: this one is about files, the others
// about objects and names in the inventory.
class ns1__FileAlreadyExists : public ns1__FileFault
{ public:
};

class ns1__CannotCreateFile : public ns1__FileFault
{ public:
};

// object is the one that has the name already, so a caller can decide to use it instead of
// choosing another name.
class ns1__DuplicateName : public ns1__VimFault
{ public:
    std::string                              name;
    ns1__ManagedObjectReference*             object;
};

// For instance a datastore that is already mounted or a machine that is already registered.
class ns1__AlreadyExists : public ns1__VimFault
{ public:
    std::string*                             name;
};

// The name is not permitted, as opposed to taken.
class ns1__InvalidName : public ns1__VimFault
{ public:
    std::string                              name;
    ns1__ManagedObjectReference*             entity;
};

// Base for a datastore that cannot be used; either the reference or the name may be given.
class ns1__InvalidDatastore : public ns1__VimFault
{ public:
    ns1__ManagedObjectReference*             datastore;
    std::string*                             name;
};

// The path is malformed or leads nowhere, for example when the bracketed datastore name is
// missing.
class ns1__InvalidDatastorePath : public ns1__InvalidDatastore
{ public:
    std::string                              datastorePath;
};

// The version given to WaitForUpdatesEx is no longer known, for example after a new login. The way
// on is to start from the beginning without a version and to discard what was cached.
class ns1__InvalidCollectorVersion : public ns1__MethodFault
{ public:
};

// A cancelled task ends in the error state with this fault, so check for it to tell a cancellation
// from a failure.
class ns1__RequestCanceled : public ns1__RuntimeFault
{ public:
};

// argument names the type that the server does not know or does not accept at this place.
class ns1__InvalidType : public ns1__InvalidRequest
{ public:
    std::string*                             argument;
};

// Base of the failures of guest requests.
class ns1__GuestOperationsFault : public ns1__VimFault
{ public:
};

// The guest refused the account. It is unrelated to ns1__InvalidLogin, which concerns the vSphere
// session.
class ns1__InvalidGuestLogin : public ns1__GuestOperationsFault
{ public:
};

// The guest accepted the account, but it lacks the rights for the file or directory.
class ns1__GuestPermissionDenied : public ns1__GuestOperationsFault
{ public:
};

// Base of what can go wrong with snapshots; a quiesced one fails more easily because the guest
// takes part in it.
class ns1__SnapshotFault : public ns1__VimFault
{ public:
};

// Base of the faults about a machine's configuration.
class ns1__VmConfigFault : public ns1__VimFault
{ public:
};

// The server gave up waiting; whether the work was done has to be checked by looking at the
// object.
class ns1__Timedout : public ns1__VimFault
{ public:
};

// Something else is using the object named here, for example machines on a datastore that is to be
// removed.
class ns1__ResourceInUse : public ns1__VimFault
{ public:
    std::string*                             type;
    std::string*                             name;
};

// The object changed since it was read: changeVersion in the request no longer matched. Read it
// again, redo the change on the fresh data and send it once more.
class ns1__ConcurrentAccess : public ns1__VimFault
{ public:
};

// property tells which element of the specification was refused.
class ns1__InvalidVmConfig : public ns1__VmConfigFault
{ public:
    std::string*                             property;
};

// deviceIndex counts from 0 within deviceChange: 1 points at its second entry. It and the
// inherited property identify the faulty device.
class ns1__InvalidDeviceSpec : public ns1__InvalidVmConfig
{ public:
    int                                      deviceIndex;
};

class ns1__VirtualHardwareCompatibilityIssue : public ns1__VmConfigFault
{ public:
};

// The host or the hardware version of the machine does not support the device; reason adds detail
// if it is known.
class ns1__DeviceNotSupported : public ns1__VirtualHardwareCompatibilityIssue
{ public:
    std::string                              device;
    std::string*                             reason;
};

// The licence of the server does not permit the operation. It derives from ns1__SecurityError
// although no privilege would help.
class ns1__RestrictedVersion : public ns1__SecurityError
{ public:
};

// Too few licences are left, a runtime fault and therefore outside ns1__SecurityError.
class ns1__NotEnoughLicenses : public ns1__RuntimeFault
{ public:
};

class ns1__HostConnectFault : public ns1__VimFault
{ public:
};

// A configuration failure without a class of its own. The explanation is in reason, so log it
// along with the class.
class ns1__GenericVmConfigFault : public ns1__VmConfigFault
{ public:
    std::string                              reason;
};

// A number in the request is outside its permitted range. It is not an ns1__InvalidArgument, so
// test for both when judging a request.
class ns1__OutOfBounds : public ns1__VimFault
{ public:
    std::string                              argumentName;
};


/* Arrays, as property values carry them */

class ns1__ArrayOfAnyType : public xsd__anyType
{ public:
    std::vector<xsd__anyType*>               anyType;
};

// The member of an ArrayOf class is named after the repeated XML element, here anyURI. A renamed
// member would no longer match the elements and the vector would stay empty.
class ns1__ArrayOfAnyURI : public xsd__anyType
{ public:
    std::vector<std::string>                 anyURI;
};

// std::vector<bool> packs its elements, so one cannot take a pointer or a plain reference to an
// element; copy the values out.
class ns1__ArrayOfBoolean : public xsd__anyType
{ public:
    std::vector<bool>                        boolean;
};

// The field property of the custom fields manager: the definitions that translate keys and names.
class ns1__ArrayOfCustomFieldDef : public xsd__anyType
{ public:
    std::vector<ns1__CustomFieldDef*>        CustomFieldDef;
};

// Elements are base pointers; cast each to ns1__CustomFieldStringValue for its text.
class ns1__ArrayOfCustomFieldValue : public xsd__anyType
{ public:
    std::vector<ns1__CustomFieldValue*>      CustomFieldValue;
};

// The host property of a datastore, which tells the hosts that mount it.
class ns1__ArrayOfDatastoreHostMount : public xsd__anyType
{ public:
    std::vector<ns1__DatastoreHostMount*>    DatastoreHostMount;
};

class ns1__ArrayOfDiskChangeExtent : public xsd__anyType
{ public:
    std::vector<ns1__DiskChangeExtent*>      DiskChangeExtent;
};

class ns1__ArrayOfDistributedVirtualPortgroupInfo : public xsd__anyType
{ public:
    std::vector<ns1__DistributedVirtualPortgroupInfo*> DistributedVirtualPortgroupInfo;
};

class ns1__ArrayOfDistributedVirtualSwitchInfo : public xsd__anyType
{ public:
    std::vector<ns1__DistributedVirtualSwitchInfo*> DistributedVirtualSwitchInfo;
};

// The underscore keeps the name apart from the C++ keyword; the same holds for int_, long_ and
// short_ below.
class ns1__ArrayOfDouble : public xsd__anyType
{ public:
    std::vector<double>                      double_;
};

class ns1__ArrayOfDynamicProperty : public xsd__anyType
{ public:
    std::vector<ns1__DynamicProperty*>       DynamicProperty;
};

class ns1__ArrayOfElementDescription : public xsd__anyType
{ public:
    std::vector<ns1__ElementDescription*>    ElementDescription;
};

class ns1__ArrayOfExtManagedEntityInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtManagedEntityInfo*>  ExtManagedEntityInfo;
};

class ns1__ArrayOfExtSolutionManagerInfoTabInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtSolutionManagerInfoTabInfo*> ExtSolutionManagerInfoTabInfo;
};

// The complete list of registered extensions, when it is read as a property and not asked for one
// by one with FindExtension.
class ns1__ArrayOfExtension : public xsd__anyType
{ public:
    std::vector<ns1__Extension*>             Extension;
};

class ns1__ArrayOfExtensionClientInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionClientInfo*>   ExtensionClientInfo;
};

class ns1__ArrayOfExtensionEventTypeInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionEventTypeInfo*> ExtensionEventTypeInfo;
};

class ns1__ArrayOfExtensionFaultTypeInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionFaultTypeInfo*> ExtensionFaultTypeInfo;
};

class ns1__ArrayOfExtensionPrivilegeInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionPrivilegeInfo*> ExtensionPrivilegeInfo;
};

class ns1__ArrayOfExtensionResourceInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionResourceInfo*> ExtensionResourceInfo;
};

class ns1__ArrayOfExtensionServerInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionServerInfo*>   ExtensionServerInfo;
};

class ns1__ArrayOfExtensionTaskTypeInfo : public xsd__anyType
{ public:
    std::vector<ns1__ExtensionTaskTypeInfo*> ExtensionTaskTypeInfo;
};

// Holds derived objects such as ns1__VmDiskFileInfo behind base pointers, so their extra members
// are reached by a cast.
class ns1__ArrayOfFileInfo : public xsd__anyType
{ public:
    std::vector<ns1__FileInfo*>              FileInfo;
};

class ns1__ArrayOfFileQuery : public xsd__anyType
{ public:
    std::vector<ns1__FileQuery*>             FileQuery;
};

// Value of the path "guest.disk".
class ns1__ArrayOfGuestDiskInfo : public xsd__anyType
{ public:
    std::vector<ns1__GuestDiskInfo*>         GuestDiskInfo;
};

class ns1__ArrayOfGuestFileInfo : public xsd__anyType
{ public:
    std::vector<ns1__GuestFileInfo*>         GuestFileInfo;
};

// Value of the path "guest.net".
class ns1__ArrayOfGuestNicInfo : public xsd__anyType
{ public:
    std::vector<ns1__GuestNicInfo*>          GuestNicInfo;
};

// Result of the task started by SearchDatastoreSubFolders. SearchDatastore yields a single results
// object instead, so code that handles both has to test for both classes.
class ns1__ArrayOfHostDatastoreBrowserSearchResults : public xsd__anyType
{ public:
    std::vector<ns1__HostDatastoreBrowserSearchResults*> HostDatastoreBrowserSearchResults;
};

// Lists of numbers, such as the processors of an affinity set.
class ns1__ArrayOfInt : public xsd__anyType
{ public:
    std::vector<int>                         int_;
};

class ns1__ArrayOfKeyAnyValue : public xsd__anyType
{ public:
    std::vector<ns1__KeyAnyValue*>           KeyAnyValue;
};

class ns1__ArrayOfKeyValue : public xsd__anyType
{ public:
    std::vector<ns1__KeyValue*>              KeyValue;
};

class ns1__ArrayOfLocalizableMessage : public xsd__anyType
{ public:
    std::vector<ns1__LocalizableMessage*>    LocalizableMessage;
};

// 64-bit values such as world wide names, which would not fit the 32-bit array.
class ns1__ArrayOfLong : public xsd__anyType
{ public:
    std::vector<LONG64>                      long_;
};

class ns1__ArrayOfManagedEntityStatus : public xsd__anyType
{ public:
    std::vector<ns1__ManagedEntityStatus>    ManagedEntityStatus;
};

// The usual form of links between objects, such as a folder's children, a machine's datastores or
// the content of a view. The elements may refer to objects of different types, so look at type in
// each.
class ns1__ArrayOfManagedObjectReference : public xsd__anyType
{ public:
    std::vector<ns1__ManagedObjectReference*> ManagedObjectReference;
};

class ns1__ArrayOfMethodFault : public xsd__anyType
{ public:
    std::vector<ns1__MethodFault*>           MethodFault;
};

class ns1__ArrayOfMissingObject : public xsd__anyType
{ public:
    std::vector<ns1__MissingObject*>         MissingObject;
};

class ns1__ArrayOfMissingProperty : public xsd__anyType
{ public:
    std::vector<ns1__MissingProperty*>       MissingProperty;
};

class ns1__ArrayOfNetIpConfigInfoIpAddress : public xsd__anyType
{ public:
    std::vector<ns1__NetIpConfigInfoIpAddress*> NetIpConfigInfoIpAddress;
};

class ns1__ArrayOfObjectContent : public xsd__anyType
{ public:
    std::vector<ns1__ObjectContent*>         ObjectContent;
};

class ns1__ArrayOfObjectSpec : public xsd__anyType
{ public:
    std::vector<ns1__ObjectSpec*>            ObjectSpec;
};

class ns1__ArrayOfObjectUpdate : public xsd__anyType
{ public:
    std::vector<ns1__ObjectUpdate*>          ObjectUpdate;
};

// Value of the path "config.extraConfig".
class ns1__ArrayOfOptionValue : public xsd__anyType
{ public:
    std::vector<ns1__OptionValue*>           OptionValue;
};

class ns1__ArrayOfPropertyChange : public xsd__anyType
{ public:
    std::vector<ns1__PropertyChange*>        PropertyChange;
};

class ns1__ArrayOfPropertyFilterSpec : public xsd__anyType
{ public:
    std::vector<ns1__PropertyFilterSpec*>    PropertyFilterSpec;
};

class ns1__ArrayOfPropertyFilterUpdate : public xsd__anyType
{ public:
    std::vector<ns1__PropertyFilterUpdate*>  PropertyFilterUpdate;
};

class ns1__ArrayOfPropertySpec : public xsd__anyType
{ public:
    std::vector<ns1__PropertySpec*>          PropertySpec;
};

class ns1__ArrayOfResourceConfigSpec : public xsd__anyType
{ public:
    std::vector<ns1__ResourceConfigSpec*>    ResourceConfigSpec;
};

class ns1__ArrayOfSelectionSpec : public xsd__anyType
{ public:
    std::vector<ns1__SelectionSpec*>         SelectionSpec;
};

class ns1__ArrayOfShort : public xsd__anyType
{ public:
    std::vector<short>                       short_;
};

// Lists of plain text. The member name string is the XML element and is not std::string, which
// stands in the type beside it.
class ns1__ArrayOfString : public xsd__anyType
{ public:
    std::vector<std::string>                 string;
};

// Task data as a list; the state of each entry has to be examined separately.
class ns1__ArrayOfTaskInfo : public xsd__anyType
{ public:
    std::vector<ns1__TaskInfo*>              TaskInfo;
};

class ns1__ArrayOfTaskInfoState : public xsd__anyType
{ public:
    std::vector<ns1__TaskInfoState>          TaskInfoState;
};

class ns1__ArrayOfUri : public xsd__anyType
{ public:
    std::vector<std::string>                 uri;
};

// The sessions of the server, as the session manager lists them for users with the right to see
// them.
class ns1__ArrayOfUserSession : public xsd__anyType
{ public:
    std::vector<ns1__UserSession*>           UserSession;
};

// Value of the path "config.hardware.device", the same content as ns1__VirtualHardware::device but
// fetched without the rest of the configuration.
class ns1__ArrayOfVirtualDevice : public xsd__anyType
{ public:
    std::vector<ns1__VirtualDevice*>         VirtualDevice;
};

class ns1__ArrayOfVirtualDeviceConfigSpec : public xsd__anyType
{ public:
    std::vector<ns1__VirtualDeviceConfigSpec*> VirtualDeviceConfigSpec;
};

// Holds disks alone, so no cast is needed, in contrast to the general device array.
class ns1__ArrayOfVirtualDisk : public xsd__anyType
{ public:
    std::vector<ns1__VirtualDisk*>           VirtualDisk;
};

// Value of the path "config.datastoreUrl".
class ns1__ArrayOfVirtualMachineConfigInfoDatastoreUrlPair : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineConfigInfoDatastoreUrlPair*> VirtualMachineConfigInfoDatastoreUrlPair;
};

class ns1__ArrayOfVirtualMachineConfigSpec : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineConfigSpec*> VirtualMachineConfigSpec;
};

class ns1__ArrayOfVirtualMachineCpuIdInfoSpec : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineCpuIdInfoSpec*> VirtualMachineCpuIdInfoSpec;
};

class ns1__ArrayOfVirtualMachineDatastoreInfo : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineDatastoreInfo*> VirtualMachineDatastoreInfo;
};

// Value of the path "runtime.device".
class ns1__ArrayOfVirtualMachineDeviceRuntimeInfo : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineDeviceRuntimeInfo*> VirtualMachineDeviceRuntimeInfo;
};

class ns1__ArrayOfVirtualMachineFileLayoutDiskLayout : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutDiskLayout*> VirtualMachineFileLayoutDiskLayout;
};

class ns1__ArrayOfVirtualMachineFileLayoutExDiskLayout : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutExDiskLayout*> VirtualMachineFileLayoutExDiskLayout;
};

class ns1__ArrayOfVirtualMachineFileLayoutExDiskUnit : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutExDiskUnit*> VirtualMachineFileLayoutExDiskUnit;
};

// Value of the path "layoutEx.file". When it is read without "layoutEx.disk", the link between
// files and disks is lost.
class ns1__ArrayOfVirtualMachineFileLayoutExFileInfo : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutExFileInfo*> VirtualMachineFileLayoutExFileInfo;
};

class ns1__ArrayOfVirtualMachineFileLayoutExSnapshotLayout : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutExSnapshotLayout*> VirtualMachineFileLayoutExSnapshotLayout;
};

class ns1__ArrayOfVirtualMachineFileLayoutSnapshotLayout : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineFileLayoutSnapshotLayout*> VirtualMachineFileLayoutSnapshotLayout;
};

class ns1__ArrayOfVirtualMachineNetworkInfo : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineNetworkInfo*> VirtualMachineNetworkInfo;
};

// Value of the path "snapshot.rootSnapshotList"; it contains the roots, and the rest is nested
// inside them.
class ns1__ArrayOfVirtualMachineSnapshotTree : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineSnapshotTree*> VirtualMachineSnapshotTree;
};

class ns1__ArrayOfVirtualMachineSummary : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineSummary*> VirtualMachineSummary;
};

// Value of the path "storage.perDatastoreUsage".
class ns1__ArrayOfVirtualMachineUsageOnDatastore : public xsd__anyType
{ public:
    std::vector<ns1__VirtualMachineUsageOnDatastore*> VirtualMachineUsageOnDatastore;
};

class ns1__ArrayOfVirtualSCSISharing : public xsd__anyType
{ public:
    std::vector<ns1__VirtualSCSISharing>     VirtualSCSISharing;
};


/* Enumeration values carried as xsd:anyType (info.state, runtime.powerState ...) */
class ns1__ArrayUpdateOperation_ : public xsd__anyType { public: ns1__ArrayUpdateOperation __item; };
// The typedef already has the plain name, so the wrapper needs another one; gSOAP drops the
// trailing underscore, and the type on the wire is the enumeration's own name.
class ns1__DrsBehavior_ : public xsd__anyType { public: ns1__DrsBehavior __item; };
class ns1__HostSystemConnectionState_ : public xsd__anyType { public: ns1__HostSystemConnectionState __item; };
class ns1__HostSystemPowerState_ : public xsd__anyType { public: ns1__HostSystemPowerState __item; };
class ns1__LatencySensitivitySensitivityLevel_ : public xsd__anyType { public: ns1__LatencySensitivitySensitivityLevel __item; };
// Arrives for paths such as "overallStatus". Enumerations are no xsd__string, so a cast to that
// class gives NULL even though __item is text.
class ns1__ManagedEntityStatus_ : public xsd__anyType { public: ns1__ManagedEntityStatus __item; };
class ns1__ObjectUpdateKind_ : public xsd__anyType { public: ns1__ObjectUpdateKind __item; };
class ns1__PropertyChangeOp_ : public xsd__anyType { public: ns1__PropertyChangeOp __item; };
class ns1__SharesLevel_ : public xsd__anyType { public: ns1__SharesLevel __item; };
// Arrives when "info.state" of a task is read or watched on its own, without the whole
// ns1__TaskInfo.
class ns1__TaskInfoState_ : public xsd__anyType { public: ns1__TaskInfoState __item; };
class ns1__VirtualDeviceConfigSpecFileOperation_ : public xsd__anyType { public: ns1__VirtualDeviceConfigSpecFileOperation __item; };
class ns1__VirtualDeviceConfigSpecOperation_ : public xsd__anyType { public: ns1__VirtualDeviceConfigSpecOperation __item; };
// Arrives for "runtime.connectionState" of a virtual machine; the host property of the same name
// has a wrapper of its own, ns1__HostSystemConnectionState_.
class ns1__VirtualMachineConnectionState_ : public xsd__anyType { public: ns1__VirtualMachineConnectionState __item; };
class ns1__VirtualMachineFaultToleranceState_ : public xsd__anyType { public: ns1__VirtualMachineFaultToleranceState __item; };
// Arrives for "runtime.powerState" of a virtual machine.
class ns1__VirtualMachinePowerState_ : public xsd__anyType { public: ns1__VirtualMachinePowerState __item; };
class ns1__VirtualMachineRecordReplayState_ : public xsd__anyType { public: ns1__VirtualMachineRecordReplayState __item; };
// Arrives for "guest.toolsStatus"; the neighbouring running and version states are plain text and
// arrive as xsd__string.
class ns1__VirtualMachineToolsStatus_ : public xsd__anyType { public: ns1__VirtualMachineToolsStatus __item; };
class ns1__VirtualSCSISharing_ : public xsd__anyType { public: ns1__VirtualSCSISharing __item; };

/* Requests */

class ns1__RetrieveServiceContentRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // gSOAP fills in this pointer to the context and does not send it. The data classes inherit
    // theirs from xsd__anyType; request classes have no such base and declare it themselves.
    struct soap *soap;
};

// Sent to the session manager. On success the server opens the session that the following requests
// depend on.
class ns1__LoginRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              userName;
    std::string                              password;
    // Language for the texts in this session, such as localizedMessage in faults; NULL leaves it
    // to the server.
    std::string*                             locale;
    struct soap *soap;
};

// Ends the session, and with it the views and property filters that were created in it.
class ns1__LogoutRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Returns the complete result in one answer, however large. ns1__RetrievePropertiesExRequestType
// is the form that delivers pages.
class ns1__RetrievePropertiesRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::vector<ns1__PropertyFilterSpec*>    specSet;
    struct soap *soap;
};

// Sent to the property collector. The first page comes with the response, and a token in it
// announces more.
class ns1__RetrievePropertiesExRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::vector<ns1__PropertyFilterSpec*>    specSet;
    // The element is required by the schema even when no limit is wanted, so send an empty object
    // and not NULL.
    ns1__RetrieveOptions*                    options;
    struct soap *soap;
};

// Send it to the same property collector with the token of the last page, and replace the token by
// the new one after each call.
class ns1__ContinueRetrievePropertiesExRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              token;
    struct soap *soap;
};

// Frees what the server keeps for an unfinished retrieval. It is needed when a caller stops before
// the last page.
class ns1__CancelRetrievePropertiesExRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              token;
    struct soap *soap;
};

// Sent to the view manager. The server keeps the view's list of objects up to date, which saves
// the recursive traversal of folders.
class ns1__CreateContainerViewRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             container;
    // Types to include; an empty list includes objects of any type.
    std::vector<std::string>                 type;
    // False stops at the direct children of the container, so machines in subfolders would be
    // missed.
    bool                                     recursive;
    struct soap *soap;
};

// _USCOREthis is the view itself here, not the view manager. A view lives until this call or the
// end of the session.
class ns1__DestroyViewRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Registers what to watch. Nothing is returned about the objects yet; that comes through
// WaitForUpdatesEx on the same collector.
class ns1__CreateFilterRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__PropertyFilterSpec*                 spec;
    // True reports a change at the level where it happened, such as one device; false reports the
    // whole property named in the filter, which is simpler to merge but larger.
    bool                                     partialUpdates;
    struct soap *soap;
};

// _USCOREthis is the filter that CreateFilter returned. Filters left behind keep producing updates
// in later waits.
class ns1__DestroyPropertyFilterRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Blocks on the server until one of the session's filters has news or the time in options runs
// out.
class ns1__WaitForUpdatesExRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // NULL or an empty text for the first call, which then reports the complete present state as
    // enter updates; afterwards the version of the last answer.
    std::string*                             version;
    ns1__WaitOptions*                        options;
    struct soap *soap;
};

// Sent to the search index. Several machines can share a BIOS UUID, hence a list as the answer.
class ns1__FindAllByUuidRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // NULL searches the whole inventory.
    ns1__ManagedObjectReference*             datacenter;
    std::string                              uuid;
    // True looks for virtual machines, false for hosts.
    bool                                     vmSearch;
    // True compares with the instance UUID instead of the BIOS one; NULL counts as false.
    bool*                                    instanceUuid;
    struct soap *soap;
};

// Sent to the virtual machine. The answer gives the blocks that differ between the state marked by
// changeId and the given snapshot.
class ns1__QueryChangedDiskAreasRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // The state up to which changes count. Reading the disk from this same snapshot keeps data and
    // change list consistent.
    ns1__ManagedObjectReference*             snapshot;
    // key of the ns1__VirtualDisk.
    int                                      deviceKey;
    // In bytes: 0 at first, then the end of the region that the previous answer covered.
    LONG64                                   startOffset;
    // The value saved from the earlier snapshot's disk backing. The text "*" asks for the areas in
    // use instead of changes, which serves a first full copy.
    std::string                              changeId;
    struct soap *soap;
};

// Sent to the environment browser of a host or cluster, a reference that is read from its
// environmentBrowser property.
class ns1__QueryConfigTargetRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // Limits the answer to one host of a cluster.
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Sent to the virtual machine. One specification is applied as a whole by one task.
class ns1__ReconfigVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__VirtualMachineConfigSpec*           spec;
    struct soap *soap;
};

// Sent to the virtual machine. The task's result is the reference of the new snapshot.
class ns1__CreateSnapshotRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              name;
    std::string*                             description;
    // True includes the memory of a running machine, so that a revert continues it; this takes
    // longer and needs space for the memory.
    bool                                     memory;
    // True asks the Tools to bring the guest's file systems to rest, which fits a snapshot without
    // memory.
    bool                                     quiesce;
    struct soap *soap;
};

// _USCOREthis is the snapshot and not the machine. Its changes are merged into the disks, so the
// machine's present state is not affected, but the task can take long.
class ns1__RemoveSnapshotRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // True removes the whole subtree below the snapshot too, including snapshots taken by others.
    bool                                     removeChildren;
    // Whether the disks are merged when the snapshot is removed; merging is the default when this
    // is NULL.
    bool*                                    consolidate;
    struct soap *soap;
};

// Sent to the snapshot. The machine's state since then is lost unless another snapshot holds it.
class ns1__RevertToSnapshotRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             host;
    // True leaves the machine off even if the snapshot was taken while it was running.
    bool*                                    suppressPowerOn;
    struct soap *soap;
};

// Sent to the virtual machine; the tree is removed and the present state stays.
class ns1__RemoveAllSnapshotsRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    bool*                                    consolidate;
    struct soap *soap;
};

// Merges delta disks that remained without a snapshot, the situation that consolidationNeeded
// reports.
class ns1__ConsolidateVMDisksRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Sent to the virtual machine.
class ns1__PowerOnVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // Optional. A cluster with automatic placement chooses a host itself; a given host has to be
    // one the machine can run on.
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Cuts the power without involving the guest; ns1__ShutdownGuestRequestType is the orderly way.
class ns1__PowerOffVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Asks the guest to shut down through its Tools and does not wait for it. There is no task to
// follow, so watch "runtime.powerState" to see when, or whether, the machine goes off.
class ns1__ShutdownGuestRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Sent to a virtual machine folder. The task's result is the reference of the new machine.
class ns1__CreateVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__VirtualMachineConfigSpec*           config;
    // Required: the resource pool to run in, for a standalone host or a cluster its root pool.
    ns1__ManagedObjectReference*             pool;
    // Needed where the server cannot choose a host, as in a cluster without automatic placement.
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Like CreateVM but sent to a resource pool or vApp, which is why there is no pool among the
// members.
class ns1__CreateChildVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__VirtualMachineConfigSpec*           config;
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Adds an existing configuration file to the inventory; sent to a folder. The files stay where
// they are.
class ns1__RegisterVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // Datastore path of the configuration file, such as "[datastore1] vm/vm.vmx".
    std::string                              path;
    std::string*                             name;
    // A template is registered with a host and without a pool; an ordinary machine needs the pool.
    bool                                     asTemplate;
    ns1__ManagedObjectReference*             pool;
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Sent to the resource pool or vApp that is to contain the machine.
class ns1__RegisterChildVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              path;
    std::string*                             name;
    ns1__ManagedObjectReference*             host;
    struct soap *soap;
};

// Deletes the object for good: for a virtual machine this includes its files on the datastores.
// Use UnregisterVM to keep them. It applies to other inventory objects as well, and for a folder
// it includes the contents.
class ns1__DestroyRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Takes the machine out of the inventory and leaves its files, so that RegisterVM can bring it
// back, though under a new reference.
class ns1__UnregisterVMRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Sent to a virtual machine that is powered off; it keeps its reference.
class ns1__MarkAsTemplateRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Makes the server read the object's data anew, for instance after a configuration file was
// changed on the datastore.
class ns1__ReloadRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Sent to the custom fields manager, with the object in entity.
class ns1__SetFieldRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             entity;
    // Number from the matching ns1__CustomFieldDef, since the name is not accepted here.
    int                                      key;
    std::string                              value;
    struct soap *soap;
};

// Sent to the datastore system of one host, so a share for a whole cluster needs one request per
// host.
class ns1__CreateNasDatastoreRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__HostNasVolumeSpec*                  spec;
    struct soap *soap;
};

// Sent to the datastore system of the host that is to give up the datastore. Fails with
// ResourceInUse while machines on it are registered there.
class ns1__RemoveDatastoreRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             datastore;
    struct soap *soap;
};

// Sent to the browser of a datastore or host, a reference read from its property. It looks at one
// folder.
class ns1__SearchDatastoreRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    // Folder in bracket form; "[datastore1]" alone is the top of the datastore.
    std::string                              datastorePath;
    ns1__HostDatastoreBrowserSearchSpec*     searchSpec;
    struct soap *soap;
};

// Descends into the folders below. On a large datastore this can take long, so give it a narrow
// pattern.
class ns1__SearchDatastoreSubFoldersRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              datastorePath;
    ns1__HostDatastoreBrowserSearchSpec*     searchSpec;
    struct soap *soap;
};

// Sent to the guest file manager; the target machine is given in vm.
class ns1__MakeDirectoryInGuestRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             vm;
    ns1__GuestAuthentication*                auth;
    std::string                              directoryPath;
    // True also creates missing parent directories; with false a missing one makes the request
    // fail.
    bool                                     createParentDirectories;
    struct soap *soap;
};

// Prepares an upload but transfers nothing: the answer is a URL to which the content is then sent
// with an HTTP PUT.
class ns1__InitiateFileTransferToGuestRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             vm;
    ns1__GuestAuthentication*                auth;
    std::string                              guestFilePath;
    ns1__GuestFileAttributes*                fileAttributes;
    // In bytes. It must equal the length of the content sent afterwards.
    LONG64                                   fileSize;
    // With false an existing file makes the request fail.
    bool                                     overwrite;
    struct soap *soap;
};

// Lists a directory, or gives the data of a single file when filePath names one.
class ns1__ListFilesInGuestRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__ManagedObjectReference*             vm;
    ns1__GuestAuthentication*                auth;
    std::string                              filePath;
    // Position of the first entry to return, counted from 0; increase it to get the next page.
    int*                                     index;
    int*                                     maxResults;
    // A regular expression, unlike the wildcards of the datastore browser: "*.log" there
    // corresponds to ".*\.log" here.
    std::string*                             matchPattern;
    struct soap *soap;
};

// Sent to a cluster; the answer is calculated for it as a whole.
class ns1__GetResourceUsageRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    struct soap *soap;
};

// Sent to the extension manager. A key that is already registered is refused, so look with
// FindExtension first.
class ns1__RegisterExtensionRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    ns1__Extension*                          extension;
    struct soap *soap;
};

// Removes the registration. Machines marked as managed by the extension are not deleted by this.
class ns1__UnregisterExtensionRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              extensionKey;
    struct soap *soap;
};

// Looks up one key; the way to find out whether registration is still to be done.
class ns1__FindExtensionRequestType
{ public:
    ns1__ManagedObjectReference*             _USCOREthis;
    std::string                              extensionKey;
    struct soap *soap;
};


/* Responses */

class _ns1__RetrieveServiceContentResponse
{ public:
    ns1__ServiceContent*                     returnval;
    // The leading underscore in the class name tells gSOAP that this is an element and not a type,
    // so no type attribute is written for it. The returnval pointers lead into memory of the soap
    // context: copy what is needed before the context is cleaned.
    struct soap *soap;
};

class _ns1__LoginResponse
{ public:
    ns1__UserSession*                        returnval;
    struct soap *soap;
};

// Nothing is returned, and success shows in the return code of the call alone. This holds for the
// other responses without a returnval too.
class _ns1__LogoutResponse
{ public:
    struct soap *soap;
};

// An empty vector when no object matched.
class _ns1__RetrievePropertiesResponse
{ public:
    std::vector<ns1__ObjectContent*>         returnval;
    struct soap *soap;
};

// returnval is NULL when nothing matched, so test it before looking at its objects.
class _ns1__RetrievePropertiesExResponse
{ public:
    ns1__RetrieveResult*                     returnval;
    struct soap *soap;
};

// The page after the one whose token was sent, in the same form as the first page.
class _ns1__ContinueRetrievePropertiesExResponse
{ public:
    ns1__RetrieveResult*                     returnval;
    struct soap *soap;
};

class _ns1__CancelRetrievePropertiesExResponse
{ public:
    struct soap *soap;
};

// The reference of the new view. Keep it, because it is both the start object for filters and the
// target of DestroyView.
class _ns1__CreateContainerViewResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__DestroyViewResponse
{ public:
    struct soap *soap;
};

// The reference of the new filter, needed to recognise its updates and to destroy it.
class _ns1__CreateFilterResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__DestroyPropertyFilterResponse
{ public:
    struct soap *soap;
};

// returnval is NULL when the wait ended without news. Keep the old version then and call again.
class _ns1__WaitForUpdatesExResponse
{ public:
    ns1__UpdateSet*                          returnval;
    struct soap *soap;
};

// Empty when no machine has the UUID; that is not reported as a fault.
class _ns1__FindAllByUuidResponse
{ public:
    std::vector<ns1__ManagedObjectReference*> returnval;
    struct soap *soap;
};

// Covers a region that may be smaller than the disk, so one answer is not necessarily the whole
// list.
class _ns1__QueryChangedDiskAreasResponse
{ public:
    ns1__DiskChangeInfo*                     returnval;
    struct soap *soap;
};

class _ns1__QueryConfigTargetResponse
{ public:
    ns1__ConfigTarget*                       returnval;
    struct soap *soap;
};

// The task, not its outcome: the reconfiguration has just been queued when this arrives. Wait for
// a final state in ns1__TaskInfo and then look at error or result. The other responses with Task
// in their names work the same way.
class _ns1__ReconfigVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

// The snapshot's reference is in the task's result and not here.
class _ns1__CreateSnapshot_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RemoveSnapshot_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RevertToSnapshot_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RemoveAllSnapshots_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__ConsolidateVMDisks_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__PowerOnVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__PowerOffVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

// Confirms that the request reached the guest, not that the guest has shut down.
class _ns1__ShutdownGuestResponse
{ public:
    struct soap *soap;
};

// The new machine's reference comes from the task's result once it has succeeded.
class _ns1__CreateVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__CreateChildVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RegisterVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RegisterChildVM_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

// Once the task has succeeded, references to the object lead to ManagedObjectNotFound.
class _ns1__Destroy_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

// Unlike Destroy there is no task: the machine is out of the inventory when the call returns.
class _ns1__UnregisterVMResponse
{ public:
    struct soap *soap;
};

class _ns1__MarkAsTemplateResponse
{ public:
    struct soap *soap;
};

class _ns1__ReloadResponse
{ public:
    struct soap *soap;
};

class _ns1__SetFieldResponse
{ public:
    struct soap *soap;
};

// The datastore itself and not a task, so the mount is complete when this arrives.
class _ns1__CreateNasDatastoreResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__RemoveDatastoreResponse
{ public:
    struct soap *soap;
};

// A task whose result is one ns1__HostDatastoreBrowserSearchResults.
class _ns1__SearchDatastore_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

// A task whose result is an array with one entry per folder.
class _ns1__SearchDatastoreSubFolders_USCORETaskResponse
{ public:
    ns1__ManagedObjectReference*             returnval;
    struct soap *soap;
};

class _ns1__MakeDirectoryInGuestResponse
{ public:
    struct soap *soap;
};

// The URL for the upload. Its host part can be an asterisk, which stands for the server the client
// is connected to and has to be replaced by that name.
class _ns1__InitiateFileTransferToGuestResponse
{ public:
    std::string                              returnval;
    struct soap *soap;
};

// Test remaining in the returned object before taking the listing as complete.
class _ns1__ListFilesInGuestResponse
{ public:
    ns1__GuestListFileInfo*                  returnval;
    struct soap *soap;
};

class _ns1__GetResourceUsageResponse
{ public:
    ns1__ClusterResourceUsageSummary*        returnval;
    struct soap *soap;
};

class _ns1__RegisterExtensionResponse
{ public:
    struct soap *soap;
};

class _ns1__UnregisterExtensionResponse
{ public:
    struct soap *soap;
};

// NULL when no extension with the key is registered, which is the normal answer before the first
// registration.
class _ns1__FindExtensionResponse
{ public:
    ns1__Extension*                          returnval;
    struct soap *soap;
};


/* Operations, all with the SOAP action "urn:vim25/6.5" */

//gsoap ns1 service method-style: RetrieveServiceContent document
//gsoap ns1 service method-encoding: RetrieveServiceContent literal
//gsoap ns1 service method-action: RetrieveServiceContent "urn:vim25/6.5"
int __ns1__RetrieveServiceContent(ns1__RetrieveServiceContentRequestType* ns1__RetrieveServiceContent, _ns1__RetrieveServiceContentResponse& ns1__RetrieveServiceContentResponse);

//gsoap ns1 service method-style: Login document
//gsoap ns1 service method-encoding: Login literal
//gsoap ns1 service method-action: Login "urn:vim25/6.5"
int __ns1__Login(ns1__LoginRequestType* ns1__Login, _ns1__LoginResponse& ns1__LoginResponse);

//gsoap ns1 service method-style: Logout document
//gsoap ns1 service method-encoding: Logout literal
//gsoap ns1 service method-action: Logout "urn:vim25/6.5"
int __ns1__Logout(ns1__LogoutRequestType* ns1__Logout, _ns1__LogoutResponse& ns1__LogoutResponse);

//gsoap ns1 service method-style: RetrieveProperties document
//gsoap ns1 service method-encoding: RetrieveProperties literal
//gsoap ns1 service method-action: RetrieveProperties "urn:vim25/6.5"
int __ns1__RetrieveProperties(ns1__RetrievePropertiesRequestType* ns1__RetrieveProperties, _ns1__RetrievePropertiesResponse& ns1__RetrievePropertiesResponse);

//gsoap ns1 service method-style: RetrievePropertiesEx document
//gsoap ns1 service method-encoding: RetrievePropertiesEx literal
//gsoap ns1 service method-action: RetrievePropertiesEx "urn:vim25/6.5"
int __ns1__RetrievePropertiesEx(ns1__RetrievePropertiesExRequestType* ns1__RetrievePropertiesEx, _ns1__RetrievePropertiesExResponse& ns1__RetrievePropertiesExResponse);

//gsoap ns1 service method-style: ContinueRetrievePropertiesEx document
//gsoap ns1 service method-encoding: ContinueRetrievePropertiesEx literal
//gsoap ns1 service method-action: ContinueRetrievePropertiesEx "urn:vim25/6.5"
int __ns1__ContinueRetrievePropertiesEx(ns1__ContinueRetrievePropertiesExRequestType* ns1__ContinueRetrievePropertiesEx, _ns1__ContinueRetrievePropertiesExResponse& ns1__ContinueRetrievePropertiesExResponse);

//gsoap ns1 service method-style: CancelRetrievePropertiesEx document
//gsoap ns1 service method-encoding: CancelRetrievePropertiesEx literal
//gsoap ns1 service method-action: CancelRetrievePropertiesEx "urn:vim25/6.5"
int __ns1__CancelRetrievePropertiesEx(ns1__CancelRetrievePropertiesExRequestType* ns1__CancelRetrievePropertiesEx, _ns1__CancelRetrievePropertiesExResponse& ns1__CancelRetrievePropertiesExResponse);

//gsoap ns1 service method-style: CreateContainerView document
//gsoap ns1 service method-encoding: CreateContainerView literal
//gsoap ns1 service method-action: CreateContainerView "urn:vim25/6.5"
int __ns1__CreateContainerView(ns1__CreateContainerViewRequestType* ns1__CreateContainerView, _ns1__CreateContainerViewResponse& ns1__CreateContainerViewResponse);

//gsoap ns1 service method-style: DestroyView document
//gsoap ns1 service method-encoding: DestroyView literal
//gsoap ns1 service method-action: DestroyView "urn:vim25/6.5"
int __ns1__DestroyView(ns1__DestroyViewRequestType* ns1__DestroyView, _ns1__DestroyViewResponse& ns1__DestroyViewResponse);

//gsoap ns1 service method-style: CreateFilter document
//gsoap ns1 service method-encoding: CreateFilter literal
//gsoap ns1 service method-action: CreateFilter "urn:vim25/6.5"
int __ns1__CreateFilter(ns1__CreateFilterRequestType* ns1__CreateFilter, _ns1__CreateFilterResponse& ns1__CreateFilterResponse);

//gsoap ns1 service method-style: DestroyPropertyFilter document
//gsoap ns1 service method-encoding: DestroyPropertyFilter literal
//gsoap ns1 service method-action: DestroyPropertyFilter "urn:vim25/6.5"
int __ns1__DestroyPropertyFilter(ns1__DestroyPropertyFilterRequestType* ns1__DestroyPropertyFilter, _ns1__DestroyPropertyFilterResponse& ns1__DestroyPropertyFilterResponse);

//gsoap ns1 service method-style: WaitForUpdatesEx document
//gsoap ns1 service method-encoding: WaitForUpdatesEx literal
//gsoap ns1 service method-action: WaitForUpdatesEx "urn:vim25/6.5"
int __ns1__WaitForUpdatesEx(ns1__WaitForUpdatesExRequestType* ns1__WaitForUpdatesEx, _ns1__WaitForUpdatesExResponse& ns1__WaitForUpdatesExResponse);

//gsoap ns1 service method-style: FindAllByUuid document
//gsoap ns1 service method-encoding: FindAllByUuid literal
//gsoap ns1 service method-action: FindAllByUuid "urn:vim25/6.5"
int __ns1__FindAllByUuid(ns1__FindAllByUuidRequestType* ns1__FindAllByUuid, _ns1__FindAllByUuidResponse& ns1__FindAllByUuidResponse);

//gsoap ns1 service method-style: QueryChangedDiskAreas document
//gsoap ns1 service method-encoding: QueryChangedDiskAreas literal
//gsoap ns1 service method-action: QueryChangedDiskAreas "urn:vim25/6.5"
int __ns1__QueryChangedDiskAreas(ns1__QueryChangedDiskAreasRequestType* ns1__QueryChangedDiskAreas, _ns1__QueryChangedDiskAreasResponse& ns1__QueryChangedDiskAreasResponse);

//gsoap ns1 service method-style: QueryConfigTarget document
//gsoap ns1 service method-encoding: QueryConfigTarget literal
//gsoap ns1 service method-action: QueryConfigTarget "urn:vim25/6.5"
int __ns1__QueryConfigTarget(ns1__QueryConfigTargetRequestType* ns1__QueryConfigTarget, _ns1__QueryConfigTargetResponse& ns1__QueryConfigTargetResponse);

//gsoap ns1 service method-style: ReconfigVM_USCORETask document
//gsoap ns1 service method-encoding: ReconfigVM_USCORETask literal
//gsoap ns1 service method-action: ReconfigVM_USCORETask "urn:vim25/6.5"
int __ns1__ReconfigVM_USCORETask(ns1__ReconfigVMRequestType* ns1__ReconfigVM_USCORETask, _ns1__ReconfigVM_USCORETaskResponse& ns1__ReconfigVM_USCORETaskResponse);

//gsoap ns1 service method-style: CreateSnapshot_USCORETask document
//gsoap ns1 service method-encoding: CreateSnapshot_USCORETask literal
//gsoap ns1 service method-action: CreateSnapshot_USCORETask "urn:vim25/6.5"
int __ns1__CreateSnapshot_USCORETask(ns1__CreateSnapshotRequestType* ns1__CreateSnapshot_USCORETask, _ns1__CreateSnapshot_USCORETaskResponse& ns1__CreateSnapshot_USCORETaskResponse);

//gsoap ns1 service method-style: RemoveSnapshot_USCORETask document
//gsoap ns1 service method-encoding: RemoveSnapshot_USCORETask literal
//gsoap ns1 service method-action: RemoveSnapshot_USCORETask "urn:vim25/6.5"
int __ns1__RemoveSnapshot_USCORETask(ns1__RemoveSnapshotRequestType* ns1__RemoveSnapshot_USCORETask, _ns1__RemoveSnapshot_USCORETaskResponse& ns1__RemoveSnapshot_USCORETaskResponse);

//gsoap ns1 service method-style: RevertToSnapshot_USCORETask document
//gsoap ns1 service method-encoding: RevertToSnapshot_USCORETask literal
//gsoap ns1 service method-action: RevertToSnapshot_USCORETask "urn:vim25/6.5"
int __ns1__RevertToSnapshot_USCORETask(ns1__RevertToSnapshotRequestType* ns1__RevertToSnapshot_USCORETask, _ns1__RevertToSnapshot_USCORETaskResponse& ns1__RevertToSnapshot_USCORETaskResponse);

//gsoap ns1 service method-style: RemoveAllSnapshots_USCORETask document
//gsoap ns1 service method-encoding: RemoveAllSnapshots_USCORETask literal
//gsoap ns1 service method-action: RemoveAllSnapshots_USCORETask "urn:vim25/6.5"
int __ns1__RemoveAllSnapshots_USCORETask(ns1__RemoveAllSnapshotsRequestType* ns1__RemoveAllSnapshots_USCORETask, _ns1__RemoveAllSnapshots_USCORETaskResponse& ns1__RemoveAllSnapshots_USCORETaskResponse);

//gsoap ns1 service method-style: ConsolidateVMDisks_USCORETask document
//gsoap ns1 service method-encoding: ConsolidateVMDisks_USCORETask literal
//gsoap ns1 service method-action: ConsolidateVMDisks_USCORETask "urn:vim25/6.5"
int __ns1__ConsolidateVMDisks_USCORETask(ns1__ConsolidateVMDisksRequestType* ns1__ConsolidateVMDisks_USCORETask, _ns1__ConsolidateVMDisks_USCORETaskResponse& ns1__ConsolidateVMDisks_USCORETaskResponse);

//gsoap ns1 service method-style: PowerOnVM_USCORETask document
//gsoap ns1 service method-encoding: PowerOnVM_USCORETask literal
//gsoap ns1 service method-action: PowerOnVM_USCORETask "urn:vim25/6.5"
int __ns1__PowerOnVM_USCORETask(ns1__PowerOnVMRequestType* ns1__PowerOnVM_USCORETask, _ns1__PowerOnVM_USCORETaskResponse& ns1__PowerOnVM_USCORETaskResponse);

//gsoap ns1 service method-style: PowerOffVM_USCORETask document
//gsoap ns1 service method-encoding: PowerOffVM_USCORETask literal
//gsoap ns1 service method-action: PowerOffVM_USCORETask "urn:vim25/6.5"
int __ns1__PowerOffVM_USCORETask(ns1__PowerOffVMRequestType* ns1__PowerOffVM_USCORETask, _ns1__PowerOffVM_USCORETaskResponse& ns1__PowerOffVM_USCORETaskResponse);

//gsoap ns1 service method-style: ShutdownGuest document
//gsoap ns1 service method-encoding: ShutdownGuest literal
//gsoap ns1 service method-action: ShutdownGuest "urn:vim25/6.5"
int __ns1__ShutdownGuest(ns1__ShutdownGuestRequestType* ns1__ShutdownGuest, _ns1__ShutdownGuestResponse& ns1__ShutdownGuestResponse);

//gsoap ns1 service method-style: CreateVM_USCORETask document
//gsoap ns1 service method-encoding: CreateVM_USCORETask literal
//gsoap ns1 service method-action: CreateVM_USCORETask "urn:vim25/6.5"
int __ns1__CreateVM_USCORETask(ns1__CreateVMRequestType* ns1__CreateVM_USCORETask, _ns1__CreateVM_USCORETaskResponse& ns1__CreateVM_USCORETaskResponse);

//gsoap ns1 service method-style: CreateChildVM_USCORETask document
//gsoap ns1 service method-encoding: CreateChildVM_USCORETask literal
//gsoap ns1 service method-action: CreateChildVM_USCORETask "urn:vim25/6.5"
int __ns1__CreateChildVM_USCORETask(ns1__CreateChildVMRequestType* ns1__CreateChildVM_USCORETask, _ns1__CreateChildVM_USCORETaskResponse& ns1__CreateChildVM_USCORETaskResponse);

//gsoap ns1 service method-style: RegisterVM_USCORETask document
//gsoap ns1 service method-encoding: RegisterVM_USCORETask literal
//gsoap ns1 service method-action: RegisterVM_USCORETask "urn:vim25/6.5"
int __ns1__RegisterVM_USCORETask(ns1__RegisterVMRequestType* ns1__RegisterVM_USCORETask, _ns1__RegisterVM_USCORETaskResponse& ns1__RegisterVM_USCORETaskResponse);

//gsoap ns1 service method-style: RegisterChildVM_USCORETask document
//gsoap ns1 service method-encoding: RegisterChildVM_USCORETask literal
//gsoap ns1 service method-action: RegisterChildVM_USCORETask "urn:vim25/6.5"
int __ns1__RegisterChildVM_USCORETask(ns1__RegisterChildVMRequestType* ns1__RegisterChildVM_USCORETask, _ns1__RegisterChildVM_USCORETaskResponse& ns1__RegisterChildVM_USCORETaskResponse);

//gsoap ns1 service method-style: Destroy_USCORETask document
//gsoap ns1 service method-encoding: Destroy_USCORETask literal
//gsoap ns1 service method-action: Destroy_USCORETask "urn:vim25/6.5"
int __ns1__Destroy_USCORETask(ns1__DestroyRequestType* ns1__Destroy_USCORETask, _ns1__Destroy_USCORETaskResponse& ns1__Destroy_USCORETaskResponse);

//gsoap ns1 service method-style: UnregisterVM document
//gsoap ns1 service method-encoding: UnregisterVM literal
//gsoap ns1 service method-action: UnregisterVM "urn:vim25/6.5"
int __ns1__UnregisterVM(ns1__UnregisterVMRequestType* ns1__UnregisterVM, _ns1__UnregisterVMResponse& ns1__UnregisterVMResponse);

//gsoap ns1 service method-style: MarkAsTemplate document
//gsoap ns1 service method-encoding: MarkAsTemplate literal
//gsoap ns1 service method-action: MarkAsTemplate "urn:vim25/6.5"
int __ns1__MarkAsTemplate(ns1__MarkAsTemplateRequestType* ns1__MarkAsTemplate, _ns1__MarkAsTemplateResponse& ns1__MarkAsTemplateResponse);

//gsoap ns1 service method-style: Reload document
//gsoap ns1 service method-encoding: Reload literal
//gsoap ns1 service method-action: Reload "urn:vim25/6.5"
int __ns1__Reload(ns1__ReloadRequestType* ns1__Reload, _ns1__ReloadResponse& ns1__ReloadResponse);

//gsoap ns1 service method-style: SetField document
//gsoap ns1 service method-encoding: SetField literal
//gsoap ns1 service method-action: SetField "urn:vim25/6.5"
int __ns1__SetField(ns1__SetFieldRequestType* ns1__SetField, _ns1__SetFieldResponse& ns1__SetFieldResponse);

//gsoap ns1 service method-style: CreateNasDatastore document
//gsoap ns1 service method-encoding: CreateNasDatastore literal
//gsoap ns1 service method-action: CreateNasDatastore "urn:vim25/6.5"
int __ns1__CreateNasDatastore(ns1__CreateNasDatastoreRequestType* ns1__CreateNasDatastore, _ns1__CreateNasDatastoreResponse& ns1__CreateNasDatastoreResponse);

//gsoap ns1 service method-style: RemoveDatastore document
//gsoap ns1 service method-encoding: RemoveDatastore literal
//gsoap ns1 service method-action: RemoveDatastore "urn:vim25/6.5"
int __ns1__RemoveDatastore(ns1__RemoveDatastoreRequestType* ns1__RemoveDatastore, _ns1__RemoveDatastoreResponse& ns1__RemoveDatastoreResponse);

//gsoap ns1 service method-style: SearchDatastore_USCORETask document
//gsoap ns1 service method-encoding: SearchDatastore_USCORETask literal
//gsoap ns1 service method-action: SearchDatastore_USCORETask "urn:vim25/6.5"
int __ns1__SearchDatastore_USCORETask(ns1__SearchDatastoreRequestType* ns1__SearchDatastore_USCORETask, _ns1__SearchDatastore_USCORETaskResponse& ns1__SearchDatastore_USCORETaskResponse);

//gsoap ns1 service method-style: SearchDatastoreSubFolders_USCORETask document
//gsoap ns1 service method-encoding: SearchDatastoreSubFolders_USCORETask literal
//gsoap ns1 service method-action: SearchDatastoreSubFolders_USCORETask "urn:vim25/6.5"
int __ns1__SearchDatastoreSubFolders_USCORETask(ns1__SearchDatastoreSubFoldersRequestType* ns1__SearchDatastoreSubFolders_USCORETask, _ns1__SearchDatastoreSubFolders_USCORETaskResponse& ns1__SearchDatastoreSubFolders_USCORETaskResponse);

//gsoap ns1 service method-style: MakeDirectoryInGuest document
//gsoap ns1 service method-encoding: MakeDirectoryInGuest literal
//gsoap ns1 service method-action: MakeDirectoryInGuest "urn:vim25/6.5"
int __ns1__MakeDirectoryInGuest(ns1__MakeDirectoryInGuestRequestType* ns1__MakeDirectoryInGuest, _ns1__MakeDirectoryInGuestResponse& ns1__MakeDirectoryInGuestResponse);

//gsoap ns1 service method-style: InitiateFileTransferToGuest document
//gsoap ns1 service method-encoding: InitiateFileTransferToGuest literal
//gsoap ns1 service method-action: InitiateFileTransferToGuest "urn:vim25/6.5"
int __ns1__InitiateFileTransferToGuest(ns1__InitiateFileTransferToGuestRequestType* ns1__InitiateFileTransferToGuest, _ns1__InitiateFileTransferToGuestResponse& ns1__InitiateFileTransferToGuestResponse);

//gsoap ns1 service method-style: ListFilesInGuest document
//gsoap ns1 service method-encoding: ListFilesInGuest literal
//gsoap ns1 service method-action: ListFilesInGuest "urn:vim25/6.5"
int __ns1__ListFilesInGuest(ns1__ListFilesInGuestRequestType* ns1__ListFilesInGuest, _ns1__ListFilesInGuestResponse& ns1__ListFilesInGuestResponse);

//gsoap ns1 service method-style: GetResourceUsage document
//gsoap ns1 service method-encoding: GetResourceUsage literal
//gsoap ns1 service method-action: GetResourceUsage "urn:vim25/6.5"
int __ns1__GetResourceUsage(ns1__GetResourceUsageRequestType* ns1__GetResourceUsage, _ns1__GetResourceUsageResponse& ns1__GetResourceUsageResponse);

//gsoap ns1 service method-style: RegisterExtension document
//gsoap ns1 service method-encoding: RegisterExtension literal
//gsoap ns1 service method-action: RegisterExtension "urn:vim25/6.5"
int __ns1__RegisterExtension(ns1__RegisterExtensionRequestType* ns1__RegisterExtension, _ns1__RegisterExtensionResponse& ns1__RegisterExtensionResponse);

//gsoap ns1 service method-style: UnregisterExtension document
//gsoap ns1 service method-encoding: UnregisterExtension literal
//gsoap ns1 service method-action: UnregisterExtension "urn:vim25/6.5"
int __ns1__UnregisterExtension(ns1__UnregisterExtensionRequestType* ns1__UnregisterExtension, _ns1__UnregisterExtensionResponse& ns1__UnregisterExtensionResponse);

//gsoap ns1 service method-style: FindExtension document
//gsoap ns1 service method-encoding: FindExtension literal
//gsoap ns1 service method-action: FindExtension "urn:vim25/6.5"
int __ns1__FindExtension(ns1__FindExtensionRequestType* ns1__FindExtension, _ns1__FindExtensionResponse& ns1__FindExtensionResponse);
