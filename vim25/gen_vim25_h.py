#!/usr/bin/env python3
"""Writes vim25.h, the gSOAP interface header of the vim25 subset the module speaks.

The vSphere WSDL is not at hand, so names, element order, optional members and
inheritance come from the type tables of the Go vSphere library (types.go and
enum.go of github.com/vmware/govmomi/vim25/types), which are generated from that
WSDL. Only the types listed below are declared; a member whose type is not
declared is left out (gSOAP skips elements it does not know), and a subclass that
is not declared comes back as its nearest declared base.

    python3 vim25/gen_vim25_h.py > vim25/vim25.h
    python3 vim25/gen_vim25_h.py --enums > vim25/vim25_enums.h
    python3 vim25/gen_vim25_h.py --left-out     # members left out, per type
"""
import collections
import re
import sys

GOVMOMI_TYPES = '/usr/share/gocode/src/github.com/vmware/govmomi/vim25/types/'

# Operations, by their element names in the WSDL.
OPERATIONS = """
RetrieveServiceContent Login Logout
RetrieveProperties RetrievePropertiesEx ContinueRetrievePropertiesEx CancelRetrievePropertiesEx
CreateContainerView DestroyView CreateFilter DestroyPropertyFilter WaitForUpdatesEx
FindAllByUuid QueryChangedDiskAreas QueryConfigTarget
ReconfigVM_Task CreateSnapshot_Task RemoveSnapshot_Task RevertToSnapshot_Task RemoveAllSnapshots_Task
ConsolidateVMDisks_Task PowerOnVM_Task PowerOffVM_Task ShutdownGuest
CreateVM_Task CreateChildVM_Task RegisterVM_Task RegisterChildVM_Task Destroy_Task UnregisterVM
MarkAsTemplate Reload SetField CreateNasDatastore RemoveDatastore
SearchDatastore_Task SearchDatastoreSubFolders_Task
MakeDirectoryInGuest InitiateFileTransferToGuest ListFilesInGuest
GetResourceUsage RegisterExtension UnregisterExtension FindExtension
""".split()

SOAP_ACTION = 'urn:vim25/6.5'

# Data types declared on purpose, by subject (the subjects become comments).
GROUPS = collections.OrderedDict([
    ('Session, service content, messages and descriptions', """
        DynamicData ServiceContent AboutInfo UserSession LocalizableMessage KeyAnyValue KeyValue
        LocalizedMethodFault MethodFault Description ElementDescription ExtendedElementDescription"""),
    ('Property collector and views', """
        PropertyFilterSpec PropertySpec ObjectSpec SelectionSpec TraversalSpec ObjectContent
        DynamicProperty MissingProperty UpdateSet PropertyFilterUpdate ObjectUpdate PropertyChange
        MissingObject WaitOptions RetrieveOptions RetrieveResult"""),
    ('Tasks', """TaskInfo TaskReason"""),
    ('Virtual machine configuration', """
        VirtualMachineConfigInfo VirtualMachineConfigSpec VirtualMachineFileInfo VirtualHardware
        OptionValue VirtualMachineFlagInfo ToolsConfigInfo VirtualMachineDefaultPowerOpInfo
        ResourceAllocationInfo SharesInfo VirtualMachineBootOptions VirtualMachineConsolePreferences
        ManagedByInfo LatencySensitivity VirtualMachineAffinityInfo VirtualMachineCpuIdInfoSpec
        VirtualMachineConfigInfoDatastoreUrlPair VirtualMachineMemoryReservationInfo"""),
    ('Virtual machine runtime, summary, guest and storage', """
        VirtualMachineRuntimeInfo VirtualMachineSummary VirtualMachineConfigSummary
        VirtualMachineStorageSummary VirtualMachineGuestSummary VirtualMachineQuickStats GuestInfo
        GuestNicInfo NetIpConfigInfo NetIpConfigInfoIpAddress NetDnsConfigInfo GuestDiskInfo
        VirtualMachineStorageInfo VirtualMachineUsageOnDatastore VirtualMachineDeviceRuntimeInfo
        VirtualMachineDeviceRuntimeInfoDeviceRuntimeState"""),
    ('Snapshots and file layout', """
        VirtualMachineSnapshotInfo VirtualMachineSnapshotTree VirtualMachineFileLayoutEx
        VirtualMachineFileLayoutExFileInfo VirtualMachineFileLayoutExDiskLayout
        VirtualMachineFileLayoutExDiskUnit VirtualMachineFileLayoutExSnapshotLayout
        VirtualMachineFileLayout VirtualMachineFileLayoutDiskLayout VirtualMachineFileLayoutSnapshotLayout"""),
    ('Devices, their backings and changes', """
        VirtualDeviceConfigSpec VirtualDevice VirtualDeviceBackingInfo VirtualDeviceConnectInfo
        VirtualDeviceBusSlotInfo DistributedVirtualSwitchPortConnection StorageIOAllocationInfo"""),
    ('Hosts', """
        HostHardwareInfo HostSystemInfo HostCpuInfo HostListSummary HostHardwareSummary
        HostListSummaryQuickStats HostConfigSummary HostRuntimeInfo HostConfigManager"""),
    ('Clusters and resource pools', """
        ComputeResourceConfigInfo ClusterConfigInfo ClusterConfigInfoEx ClusterDrsConfigInfo
        ComputeResourceSummary ClusterComputeResourceSummary ClusterResourceUsageSummary
        ResourceConfigSpec ResourcePoolSummary ResourcePoolRuntimeInfo ResourcePoolResourceUsage
        ResourcePoolQuickStats"""),
    ('Datastores', """
        DatastoreSummary DatastoreInfo NasDatastoreInfo LocalDatastoreInfo HostFileSystemVolume
        HostNasVolume HostNasVolumeSpec DatastoreHostMount HostMountInfo DatastoreCapability"""),
    ('Networks and configuration targets', """
        NetworkSummary DVPortgroupConfigInfo DistributedVirtualPortgroupInfo DVSConfigInfo
        VMwareDVSConfigInfo DistributedVirtualSwitchInfo ConfigTarget VirtualMachineTargetInfo
        VirtualMachineDatastoreInfo VirtualMachineNetworkInfo"""),
    ('Datastore browser', """
        HostDatastoreBrowserSearchSpec FileQuery FileQueryFlags VmDiskFileQueryFilter
        VmDiskFileQueryFlags VmConfigFileQueryFilter VmConfigFileQueryFlags
        HostDatastoreBrowserSearchResults FileInfo"""),
    ('Guest operations', """GuestAuthentication GuestFileAttributes GuestListFileInfo GuestFileInfo"""),
    ('Extensions', """
        Extension ExtensionServerInfo ExtensionClientInfo ExtensionTaskTypeInfo ExtensionEventTypeInfo
        ExtensionFaultTypeInfo ExtensionPrivilegeInfo ExtensionResourceInfo ExtensionHealthInfo
        ExtensionOvfConsumerInfo ExtExtendedProductInfo ExtManagedEntityInfo ExtSolutionManagerInfo
        ExtSolutionManagerInfoTabInfo"""),
    ('Changed block tracking', """DiskChangeInfo DiskChangeExtent"""),
    ('Custom fields', """CustomFieldValue CustomFieldStringValue CustomFieldDef PrivilegePolicyDef"""),
    ('Faults that answers name (task errors, missing properties)', """
        RuntimeFault VimFault SecurityError NoPermission NotAuthenticated InvalidLogin InvalidArgument
        InvalidRequest ManagedObjectNotFound NotSupported NotImplemented NotFound InvalidState
        InvalidPowerState TaskInProgress InvalidProperty SystemError HostCommunication FileFault
        FileNotFound FileAlreadyExists CannotCreateFile DuplicateName AlreadyExists InvalidName
        InvalidDatastore InvalidDatastorePath InvalidCollectorVersion RequestCanceled InvalidType
        GuestOperationsFault InvalidGuestLogin GuestPermissionDenied SnapshotFault VmConfigFault
        Timedout ResourceInUse ConcurrentAccess InvalidDeviceSpec DeviceNotSupported
        RestrictedVersion InvalidVmConfig NotEnoughLicenses HostConnectFault GenericVmConfigFault
        OutOfBounds"""),
])

# Bases whose every subclass is declared as well: answers name these exactly
# (a device, a backing, a file record), and the module tells them apart by type.
WITH_ALL_SUBCLASSES = """
    VirtualDevice VirtualDeviceBackingInfo VirtualDeviceBusSlotInfo FileQuery FileInfo
    GuestAuthentication GuestFileAttributes TaskReason DatastoreInfo""".split()

# Enumerations whose members are declared as plain strings but whose values the
# module compares or sends: they get named constants next to the declared ones.
CONSTANTS_ONLY = """
    VirtualDiskMode VirtualDiskCompatibilityMode VirtualDiskType HostMountMode
    HostFileSystemVolumeFileSystemType VirtualMachineToolsRunningStatus GuestOsDescriptorFirmwareType
    VirtualEthernetCardMacType GuestFileType VirtualMachineFileLayoutExFileType""".split()

GO_PRIMITIVES = {'string': 'std::string', 'bool': 'bool', 'int32': 'int', 'int64': 'LONG64',
                 'int16': 'short', 'byte': 'char', 'int8': 'char', 'float32': 'float',
                 'float64': 'double', 'time.Time': 'time_t'}

RESERVED = set("""
    and and_eq asm auto bitand bitor bool break case catch char class compl const const_cast
    continue default delete do double dynamic_cast else enum explicit export extern false float
    for friend goto if inline int long mutable namespace new not not_eq operator or or_eq private
    protected public register reinterpret_cast return short signed sizeof static static_cast
    struct switch template this throw true try typedef typeid typename union unsigned using
    virtual void volatile wchar_t while xor xor_eq soap mustUnderstand restrict""".split())

PREAMBLE = r'''/*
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
class xsd__boolean : public xsd__anyType { public: bool __item; };
class xsd__int : public xsd__anyType { public: int __item; };
class xsd__long : public xsd__anyType { public: LONG64 __item; };
class xsd__short : public xsd__anyType { public: short __item; };
class xsd__byte : public xsd__anyType { public: char __item; };
class xsd__dateTime : public xsd__anyType { public: time_t __item; };
class xsd__float : public xsd__anyType { public: float __item; };
class xsd__double : public xsd__anyType { public: double __item; };

class ns1__ManagedObjectReference : public xsd__anyType
{ public:
    std::string                              __item;
    @std::string                             type;
};
'''


def parse_go(path):
    text = open(path + 'types.go').read()
    structs = collections.OrderedDict()
    for m in re.finditer(r'^type (\w+) struct \{\n(.*?)^\}', text, re.M | re.S):
        base, fields = None, []
        for line in m.group(2).split('\n'):
            line = line.strip()
            if not line or line.startswith('//'):
                continue
            f = re.match(r'^(\w+)\s+(\S+)\s+`xml:"([^"]*)"`', line)
            if f:
                tag = f.group(3).split(',')
                fields.append({'type': f.group(2), 'xml': tag[0], 'opts': tag[1:]})
            elif re.match(r'^\w+$', line):
                base = line
            else:
                sys.exit('cannot read member of %s: %s' % (m.group(1), line))
        structs[m.group(1)] = {'base': base, 'fields': fields}
    request_of = dict(re.findall(r'^type (\w+) (\w+RequestType)$', text, re.M))
    enum_text = open(path + 'enum.go').read()
    enums = collections.OrderedDict((e, []) for e in re.findall(r'^type (\w+) string$', enum_text, re.M))
    for name, enum, value in re.findall(r'^\t(\w+)\s*=\s*(\w+)\("([^"]*)"\)', enum_text, re.M):
        if enum in enums:
            enums[enum].append(value)
    return structs, enums, request_of


class Writer:
    def __init__(self, structs, enums, request_of):
        self.structs, self.enums, self.request_of = structs, enums, request_of
        self.group_of = collections.OrderedDict()
        self.used_enums = set()
        self.left_out = collections.defaultdict(list)
        for group, names in GROUPS.items():
            for name in names.split():
                if name not in structs:
                    sys.exit('no such vSphere type: ' + name)
                self.group_of.setdefault(name, group)
        subclasses = collections.defaultdict(list)
        for name, d in structs.items():
            if d['base']:
                subclasses[d['base']].append(name)

        def add_subtree(base, group):
            for sub in subclasses[base]:
                self.group_of.setdefault(sub, group)
                add_subtree(sub, group)
        for base in WITH_ALL_SUBCLASSES:
            add_subtree(base, self.group_of[base])
        for name in list(self.group_of):
            base = structs[name]['base']
            while base and base not in self.group_of:
                self.group_of[base] = self.group_of[name]
                base = structs[base]['base']

    @staticmethod
    def c_name(xml):
        name = xml.replace('_', '_USCORE')
        return name + '_' if name in RESERVED else name

    def member_type(self, field, owner):
        t = field['type']
        repeated = t.startswith('[]')
        t = t[2:] if repeated else t
        pointer = t.startswith('*')
        t = t[1:] if pointer else t
        optional = pointer or 'omitempty' in field['opts']
        if t.startswith('[]') or (t == 'byte' and repeated):
            c = None  # binary blobs
        elif t in GO_PRIMITIVES or t in self.enums:
            if t in self.enums:
                self.used_enums.add(t)
                c = 'ns1__' + t
            else:
                c = GO_PRIMITIVES[t]
            if repeated:
                return 'std::vector<%s>' % c
            return c + '*' if optional else c
        elif t == 'AnyType':
            c = 'xsd__anyType*'
        else:
            if t.startswith('Base') and t[4:] in self.structs:
                t = t[4:]
            c = 'ns1__%s*' % t if t == 'ManagedObjectReference' or t in self.group_of else None
        if c is None:
            self.left_out[owner].append('%s (%s)' % (field['xml'], field['type']))
            return None
        return 'std::vector<%s>' % c if repeated else c

    def members(self, name):
        lines = []
        for field in self.structs[name]['fields']:
            c = self.member_type(field, name)
            if c is not None:
                attr = '@' if 'attr' in field['opts'] else ''
                lines.append('    %s%-40s %s;' % (attr, c, self.c_name(field['xml'])))
        return lines

    def class_order(self):
        seen, order = set(), []

        def visit(name):
            if name not in seen:
                seen.add(name)
                if self.structs[name]['base']:
                    visit(self.structs[name]['base'])
                order.append(name)
        for group in GROUPS:
            for name in self.group_of:
                if self.group_of[name] == group:
                    visit(name)
        return order

    def array_types(self):
        simple = ('string', 'int32', 'int64', 'bool', 'int16', 'float32', 'float64', 'AnyType')
        arrays = []
        for name in self.structs:
            if not name.startswith('ArrayOf'):
                continue
            inner = self.structs[name]['fields'][0]['type'].lstrip('[]*')
            inner = inner[4:] if inner.startswith('Base') else inner
            if inner in self.group_of or inner == 'ManagedObjectReference' or inner in simple \
                    or inner in self.used_enums:
                arrays.append(name)
        return arrays

    def write(self):
        out = [PREAMBLE]
        order = self.class_order()
        classes = []
        group = None
        for name in order:
            if self.group_of[name] != group:
                group = self.group_of[name]
                classes.append('\n/* %s */\n' % group)
            base = self.structs[name]['base']
            members = self.members(name)
            classes.append('class ns1__%s : public %s\n{ public:\n%s};\n' % (
                name, 'ns1__' + base if base else 'xsd__anyType',
                ''.join(m + '\n' for m in members)))
        arrays = self.array_types()
        array_classes = ['class ns1__%s : public xsd__anyType\n{ public:\n%s};\n' % (
            name, ''.join(m + '\n' for m in self.members(name))) for name in arrays]

        operations, requests, responses = [], [], []
        for op in OPERATIONS:
            request = self.request_of[op]
            c_op = self.c_name(op)
            response = '_ns1__%sResponse' % c_op
            requests.append('class ns1__%s\n{ public:\n%s    struct soap *soap;\n};\n' % (
                request, ''.join(m + '\n' for m in self.members(request))))
            responses.append('class %s\n{ public:\n%s    struct soap *soap;\n};\n' % (
                response, ''.join(m + '\n' for m in self.members(op + 'Response'))))
            operations.append(
                '//gsoap ns1 service method-style: %s document\n'
                '//gsoap ns1 service method-encoding: %s literal\n'
                '//gsoap ns1 service method-action: %s "%s"\n'
                'int __ns1__%s(ns1__%s* ns1__%s, %s& ns1__%sResponse);\n' % (
                    c_op, c_op, c_op, SOAP_ACTION, c_op, request, c_op, response, c_op))

        forward = ['ns1__' + n for n in order + arrays]
        out.append('/* Forward declarations */')
        for i in range(0, len(forward), 4):
            out.append(' '.join('class %s;' % n for n in forward[i:i + 4]))
        out.append('\n/* Enumerations, as text */')
        out.extend('typedef std::string ns1__%s;' % e for e in sorted(self.used_enums))
        out.extend(classes)
        out.append('\n/* Arrays, as property values carry them */\n')
        out.extend(array_classes)
        out.append('\n/* Enumeration values carried as xsd:anyType (info.state, runtime.powerState ...) */')
        out.extend('class ns1__%s_ : public xsd__anyType { public: ns1__%s __item; };' % (e, e)
                   for e in sorted(self.used_enums))
        out.append('\n/* Requests */\n')
        out.extend(requests)
        out.append('\n/* Responses */\n')
        out.extend(responses)
        out.append('\n/* Operations, all with the SOAP action "%s" */\n' % SOAP_ACTION)
        out.extend(operations)
        return '\n'.join(out)


    def write_enums(self):
        self.write()  # finds the enumerations in use
        out = [ENUMS_PREAMBLE]
        for enum in sorted(self.used_enums) + sorted(set(CONSTANTS_ONLY) - self.used_enums):
            if enum not in self.enums:
                sys.exit('no such vSphere enumeration: ' + enum)
            out.append('// %s' % enum)
            for value in self.enums[enum]:
                c = re.sub(r'[^A-Za-z0-9_]', lambda m: {'.': '_DOT', '-': '_'}.get(
                    m.group(0), '_x%04X' % ord(m.group(0))), value.replace('_', '_USCORE'))
                out.append('inline constexpr char ns1__%s__%s[] = "%s";' % (enum, c, value))
            out.append('')
        out.append('#endif')
        return '\n'.join(out) + '\n'


ENUMS_PREAMBLE = '''/*
 * vim25_enums.h: the values of the vSphere enumerations of vim25.h, named as
 * gSOAP names enumeration constants (ns1__TaskInfoState__success). vim25.h
 * carries enumerations as text, so these are strings to compare with or to
 * assign. Written by gen_vim25_h.py --enums.
 */
#ifndef VIM25_ENUMS_H
#define VIM25_ENUMS_H
'''


def main():
    writer = Writer(*parse_go(GOVMOMI_TYPES))
    if '--enums' in sys.argv[1:]:
        sys.stdout.write(writer.write_enums())
        return
    text = writer.write()
    if '--left-out' in sys.argv[1:]:
        for name, fields in writer.left_out.items():
            print('%s: %s' % (name, ', '.join(fields)))
    else:
        sys.stdout.write(text)


if __name__ == '__main__':
    main()
