/*
 * vim25_enums.h: the values of the vSphere enumerations of vim25.h, named as
 * gSOAP names enumeration constants (ns1__TaskInfoState__success). vim25.h
 * carries enumerations as text, so these are strings to compare with or to
 * assign. Written by gen_vim25_h.py --enums.
 */
#ifndef VIM25_ENUMS_H
#define VIM25_ENUMS_H

// ArrayUpdateOperation
inline constexpr char ns1__ArrayUpdateOperation__add[] = "add";
// Each constant is a const char array, so == between it and a char pointer compares addresses, not
// text. Use strcmp for char pointers; a std::string operand compares by content. The arrays can't
// be case labels in a switch either, so code that picks by value needs a chain of comparisons.
inline constexpr char ns1__ArrayUpdateOperation__remove[] = "remove";
// Being inline, each array is one object shared by every source file that includes this header,
// which is why the definitions can sit here without clashing at link time. This needs C++17.
inline constexpr char ns1__ArrayUpdateOperation__edit[] = "edit";

// DrsBehavior
inline constexpr char ns1__DrsBehavior__manual[] = "manual";
// Matching is exact and case-sensitive: "partiallyautomated" or "PartiallyAutomated" would not
// equal this value.
inline constexpr char ns1__DrsBehavior__partiallyAutomated[] = "partiallyAutomated";
inline constexpr char ns1__DrsBehavior__fullyAutomated[] = "fullyAutomated";

// HostSystemConnectionState
inline constexpr char ns1__HostSystemConnectionState__connected[] = "connected";
// A host that stopped answering is told apart from one that was disconnected, so code looking for
// unreachable hosts has to test both values.
inline constexpr char ns1__HostSystemConnectionState__notResponding[] = "notResponding";
// Compare the whole string. A substring search for "connected" also hits this value, at offset 3,
// and would take a disconnected host for a connected one.
inline constexpr char ns1__HostSystemConnectionState__disconnected[] = "disconnected";

// HostSystemPowerState
inline constexpr char ns1__HostSystemPowerState__poweredOn[] = "poweredOn";
inline constexpr char ns1__HostSystemPowerState__poweredOff[] = "poweredOff";
inline constexpr char ns1__HostSystemPowerState__standBy[] = "standBy";
// This is a real value carried as text, not the same as an empty or absent field. Code that treats
// everything other than "poweredOn" as off would count it as off.
inline constexpr char ns1__HostSystemPowerState__unknown[] = "unknown";

// LatencySensitivitySensitivityLevel
inline constexpr char ns1__LatencySensitivitySensitivityLevel__low[] = "low";
// The levels have no numeric rank, since they are only text. Sorted as strings they run custom,
// high, low, medium, normal, so a less-than test does not order them by sensitivity.
inline constexpr char ns1__LatencySensitivitySensitivityLevel__normal[] = "normal";
inline constexpr char ns1__LatencySensitivitySensitivityLevel__medium[] = "medium";
inline constexpr char ns1__LatencySensitivitySensitivityLevel__high[] = "high";
inline constexpr char ns1__LatencySensitivitySensitivityLevel__custom[] = "custom";

// ManagedEntityStatus
inline constexpr char ns1__ManagedEntityStatus__gray[] = "gray";
inline constexpr char ns1__ManagedEntityStatus__green[] = "green";
inline constexpr char ns1__ManagedEntityStatus__yellow[] = "yellow";
// Severity can't be read from string order: "red" sorts before "yellow", so picking the greatest
// string of the two would report yellow. Map the values to numbers first if the worst status is
// wanted.
inline constexpr char ns1__ManagedEntityStatus__red[] = "red";

// ObjectUpdateKind
inline constexpr char ns1__ObjectUpdateKind__modify[] = "modify";
// Enter and leave refer to an object joining or dropping out of the set a property filter selects,
// while modify concerns one already in it. A local cache therefore adds on enter and erases on
// leave.
inline constexpr char ns1__ObjectUpdateKind__enter[] = "enter";
inline constexpr char ns1__ObjectUpdateKind__leave[] = "leave";

// PropertyChangeOp
inline constexpr char ns1__PropertyChangeOp__add[] = "add";
inline constexpr char ns1__PropertyChangeOp__remove[] = "remove";
// Assign replaces the property's value as a whole, whereas add and remove work on one element of a
// collection property.
inline constexpr char ns1__PropertyChangeOp__assign[] = "assign";
// Test for this separately from "remove": the two strings differ, so a handler that knows only
// "remove" would keep a stale value when a property goes away along with the object that contained
// it.
inline constexpr char ns1__PropertyChangeOp__indirectRemove[] = "indirectRemove";

// SharesLevel
inline constexpr char ns1__SharesLevel__low[] = "low";
inline constexpr char ns1__SharesLevel__normal[] = "normal";
inline constexpr char ns1__SharesLevel__high[] = "high";
// With this level the number of shares comes from a separate numeric value; the other levels stand
// for preset amounts. The text equals that of the latency sensitivity level "custom", and the
// compiler won't notice if one is used for the other.
inline constexpr char ns1__SharesLevel__custom[] = "custom";

// TaskInfoState
inline constexpr char ns1__TaskInfoState__queued[] = "queued";
inline constexpr char ns1__TaskInfoState__running[] = "running";
// A task ends in either success or error, so a loop waiting for completion must stop on both.
// Waiting for success alone would never finish for a task that failed.
inline constexpr char ns1__TaskInfoState__success[] = "success";
inline constexpr char ns1__TaskInfoState__error[] = "error";

// VirtualDeviceConfigSpecFileOperation
inline constexpr char ns1__VirtualDeviceConfigSpecFileOperation__create[] = "create";
// The file operation is separate from the device operation below. Removing a virtual disk without
// asking for destroy detaches the device and leaves its backing file on the datastore.
inline constexpr char ns1__VirtualDeviceConfigSpecFileOperation__destroy[] = "destroy";
inline constexpr char ns1__VirtualDeviceConfigSpecFileOperation__replace[] = "replace";

// VirtualDeviceConfigSpecOperation
inline constexpr char ns1__VirtualDeviceConfigSpecOperation__add[] = "add";
// Add, remove and edit have the same text as in ArrayUpdateOperation. Mixing the two families
// compiles and even works, but it hides which field is meant, so keep to the family of the field
// being set.
inline constexpr char ns1__VirtualDeviceConfigSpecOperation__remove[] = "remove";
inline constexpr char ns1__VirtualDeviceConfigSpecOperation__edit[] = "edit";

// VirtualMachineConnectionState
inline constexpr char ns1__VirtualMachineConnectionState__connected[] = "connected";
inline constexpr char ns1__VirtualMachineConnectionState__disconnected[] = "disconnected";
// Connection state is independent of power state: a machine in this or the next two states can't
// be managed normally, whatever power state was last reported for it.
inline constexpr char ns1__VirtualMachineConnectionState__orphaned[] = "orphaned";
inline constexpr char ns1__VirtualMachineConnectionState__inaccessible[] = "inaccessible";
inline constexpr char ns1__VirtualMachineConnectionState__invalid[] = "invalid";

// VirtualMachineFaultToleranceState
inline constexpr char ns1__VirtualMachineFaultToleranceState__notConfigured[] = "notConfigured";
// Disabled is not the same as notConfigured: here fault tolerance has been set up but is turned
// off. A test for whether it is set up should compare with notConfigured.
inline constexpr char ns1__VirtualMachineFaultToleranceState__disabled[] = "disabled";
inline constexpr char ns1__VirtualMachineFaultToleranceState__enabled[] = "enabled";
inline constexpr char ns1__VirtualMachineFaultToleranceState__needSecondary[] = "needSecondary";
inline constexpr char ns1__VirtualMachineFaultToleranceState__starting[] = "starting";
inline constexpr char ns1__VirtualMachineFaultToleranceState__running[] = "running";

// VirtualMachinePowerState
inline constexpr char ns1__VirtualMachinePowerState__poweredOff[] = "poweredOff";
// The declaration order differs from HostSystemPowerState, where poweredOn comes first. It has no
// effect, because the constants carry no ordinal; don't turn a position in the list into a value.
inline constexpr char ns1__VirtualMachinePowerState__poweredOn[] = "poweredOn";
inline constexpr char ns1__VirtualMachinePowerState__suspended[] = "suspended";

// VirtualMachineRecordReplayState
inline constexpr char ns1__VirtualMachineRecordReplayState__recording[] = "recording";
inline constexpr char ns1__VirtualMachineRecordReplayState__replaying[] = "replaying";
inline constexpr char ns1__VirtualMachineRecordReplayState__inactive[] = "inactive";

// VirtualMachineToolsStatus
inline constexpr char ns1__VirtualMachineToolsStatus__toolsNotInstalled[] = "toolsNotInstalled";
inline constexpr char ns1__VirtualMachineToolsStatus__toolsNotRunning[] = "toolsNotRunning";
// The tools are running here too, only not at the current version. A check that accepts just
// "toolsOk" would treat such a guest as having no working tools.
inline constexpr char ns1__VirtualMachineToolsStatus__toolsOld[] = "toolsOld";
inline constexpr char ns1__VirtualMachineToolsStatus__toolsOk[] = "toolsOk";

// VirtualSCSISharing
inline constexpr char ns1__VirtualSCSISharing__noSharing[] = "noSharing";
inline constexpr char ns1__VirtualSCSISharing__virtualSharing[] = "virtualSharing";
inline constexpr char ns1__VirtualSCSISharing__physicalSharing[] = "physicalSharing";

// GuestFileType
inline constexpr char ns1__GuestFileType__file[] = "file";
inline constexpr char ns1__GuestFileType__directory[] = "directory";
inline constexpr char ns1__GuestFileType__symlink[] = "symlink";

// GuestOsDescriptorFirmwareType
inline constexpr char ns1__GuestOsDescriptorFirmwareType__bios[] = "bios";
inline constexpr char ns1__GuestOsDescriptorFirmwareType__efi[] = "efi";

// HostFileSystemVolumeFileSystemType
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__VMFS[] = "VMFS";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__NFS[] = "NFS";
// "NFS" is a prefix of this value, so a comparison limited to three characters would match both.
// Compare the full text when the two must be told apart.
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__NFS41[] = "NFS41";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__CIFS[] = "CIFS";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__vsan[] = "vsan";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__VFFS[] = "VFFS";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__VVOL[] = "VVOL";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__PMEM[] = "PMEM";
// Differs from "vsan" by the final capital D only. The case of these names is mixed, with "VMFS"
// in capitals and "vsan" in small letters, so copy it exactly.
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__vsanD[] = "vsanD";
inline constexpr char ns1__HostFileSystemVolumeFileSystemType__OTHER[] = "OTHER";

// HostMountMode
inline constexpr char ns1__HostMountMode__readWrite[] = "readWrite";
inline constexpr char ns1__HostMountMode__readOnly[] = "readOnly";

// VirtualDiskCompatibilityMode
inline constexpr char ns1__VirtualDiskCompatibilityMode__virtualMode[] = "virtualMode";
inline constexpr char ns1__VirtualDiskCompatibilityMode__physicalMode[] = "physicalMode";

// VirtualDiskMode
inline constexpr char ns1__VirtualDiskMode__persistent[] = "persistent";
inline constexpr char ns1__VirtualDiskMode__nonpersistent[] = "nonpersistent";
inline constexpr char ns1__VirtualDiskMode__undoable[] = "undoable";
// gSOAP writes an underscore inside an XML name as _USCORE in the C++ identifier. The string keeps
// the plain underscore, "independent_persistent", and that is the text that goes over the wire.
inline constexpr char ns1__VirtualDiskMode__independent_USCOREpersistent[] = "independent_persistent";
// "persistent" occurs inside this value and inside "nonpersistent", so a substring test can't tell
// whether a disk keeps its writes.
inline constexpr char ns1__VirtualDiskMode__independent_USCOREnonpersistent[] = "independent_nonpersistent";
inline constexpr char ns1__VirtualDiskMode__append[] = "append";

// VirtualDiskType
inline constexpr char ns1__VirtualDiskType__preallocated[] = "preallocated";
inline constexpr char ns1__VirtualDiskType__thin[] = "thin";
inline constexpr char ns1__VirtualDiskType__seSparse[] = "seSparse";
inline constexpr char ns1__VirtualDiskType__rdm[] = "rdm";
// One letter separates this from "rdm": the p marks a raw device mapping in physical compatibility
// mode, the plain form one in virtual mode.
inline constexpr char ns1__VirtualDiskType__rdmp[] = "rdmp";
inline constexpr char ns1__VirtualDiskType__raw[] = "raw";
inline constexpr char ns1__VirtualDiskType__delta[] = "delta";
inline constexpr char ns1__VirtualDiskType__sparse2Gb[] = "sparse2Gb";
inline constexpr char ns1__VirtualDiskType__thick2Gb[] = "thick2Gb";
inline constexpr char ns1__VirtualDiskType__eagerZeroedThick[] = "eagerZeroedThick";
inline constexpr char ns1__VirtualDiskType__sparseMonolithic[] = "sparseMonolithic";
inline constexpr char ns1__VirtualDiskType__flatMonolithic[] = "flatMonolithic";
// This is also a prefix of "thick2Gb", so match to the end of the string.
inline constexpr char ns1__VirtualDiskType__thick[] = "thick";

// VirtualEthernetCardMacType
inline constexpr char ns1__VirtualEthernetCardMacType__manual[] = "manual";
inline constexpr char ns1__VirtualEthernetCardMacType__generated[] = "generated";
inline constexpr char ns1__VirtualEthernetCardMacType__assigned[] = "assigned";

// VirtualMachineFileLayoutExFileType
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__config[] = "config";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__extendedConfig[] = "extendedConfig";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__diskDescriptor[] = "diskDescriptor";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__diskExtent[] = "diskExtent";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__digestDescriptor[] = "digestDescriptor";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__digestExtent[] = "digestExtent";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__diskReplicationState[] = "diskReplicationState";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__log[] = "log";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__stat[] = "stat";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__namespaceData[] = "namespaceData";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__nvram[] = "nvram";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__snapshotData[] = "snapshotData";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__snapshotMemory[] = "snapshotMemory";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__snapshotList[] = "snapshotList";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__snapshotManifestList[] = "snapshotManifestList";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__suspend[] = "suspend";
// "suspend" is a prefix of this value, as "swap" is a suffix of "uwswap". Summing file sizes by
// partial match would put files of one type under another.
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__suspendMemory[] = "suspendMemory";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__swap[] = "swap";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__uwswap[] = "uwswap";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__core[] = "core";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__screenshot[] = "screenshot";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__ftMetadata[] = "ftMetadata";
inline constexpr char ns1__VirtualMachineFileLayoutExFileType__guestCustomization[] = "guestCustomization";

// VirtualMachineToolsRunningStatus
inline constexpr char ns1__VirtualMachineToolsRunningStatus__guestToolsNotRunning[] = "guestToolsNotRunning";
inline constexpr char ns1__VirtualMachineToolsRunningStatus__guestToolsRunning[] = "guestToolsRunning";
// While scripts execute the status is neither of the other two values, so a wait for
// "guestToolsRunning" has to carry on past this one.
inline constexpr char ns1__VirtualMachineToolsRunningStatus__guestToolsExecutingScripts[] = "guestToolsExecutingScripts";

#endif
