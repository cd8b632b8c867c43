package main

import (
	"bufio"
	"encoding/hex"
	"os"
	"path"
	"regexp"
	"strconv"
	"strings"
	"sync"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// A machine's configuration file, as vCenter treats it:
//   - Reload (VirtualMachine) re-reads the machine's .vmx file: the hardware
//     keys it knows change the configuration, every other key becomes an
//     extra configuration option, "workingDir" moves the snapshot and suspend
//     directory;
//   - RegisterVM_Task (Folder) and RegisterChildVM_Task (VirtualApp) make the
//     machine that the .vmx file describes. The simulator writes no .vmx of
//     its own, so the configuration a machine had when it was unregistered is
//     kept in its place: registering the same path again brings back its
//     uuids, hardware and devices, and the keys of the file (if it has any)
//     are applied over them. A path whose file does not exist is refused.

func init() {
	addRedirect(redirect{method: "Reload", fromType: "VirtualMachine", newProxy: newVMOps})
	addRedirect(redirect{method: "RegisterVM_Task", fromType: "Folder", newProxy: newFolderOps})
	addRedirect(redirect{method: "RegisterChildVM_Task", fromType: "VirtualApp", newProxy: newVAppOps})

	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		r.AddHandler(unregistered)
	})
}

// ---- configurations of unregistered machines, by .vmx path

type vmxMemory struct {
	mo.ExtensibleManagedObject

	mu      sync.Mutex
	configs map[string]*types.VirtualMachineConfigInfo
}

var unregistered = newVMXMemory()

func newVMXMemory() *vmxMemory {
	m := &vmxMemory{configs: make(map[string]*types.VirtualMachineConfigInfo)}
	m.Self = types.ManagedObjectReference{Type: "KestrumVmxMemory", Value: "vmx-memory"}
	return m
}

func (m *vmxMemory) PutObject(mo.Reference)                           {}
func (m *vmxMemory) UpdateObject(mo.Reference, []types.PropertyChange) {}

// RemoveObject keeps the configuration of a machine leaving the inventory.
// The machine is still registered here, and may be locked by the call that
// removes it: it is read without its lock.
func (m *vmxMemory) RemoveObject(ref types.ManagedObjectReference) {
	if ref.Type != "VirtualMachine" {
		return
	}
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok || vm.Config == nil {
		return
	}
	config := *vm.Config
	m.mu.Lock()
	m.configs[config.Files.VmPathName] = &config
	m.mu.Unlock()
}

// take hands out (once) the configuration kept for a .vmx path.
func (m *vmxMemory) take(vmxPath string) *types.VirtualMachineConfigInfo {
	m.mu.Lock()
	defer m.mu.Unlock()
	config := m.configs[vmxPath]
	delete(m.configs, vmxPath)
	return config
}

// ---- .vmx files

type vmxEntry struct {
	key   string
	value string
}

var vmxLine = regexp.MustCompile(`^\s*([^=#\s]+)\s*=\s*"(.*)"\s*$`)

func readVMX(file string) ([]vmxEntry, error) {
	f, err := os.Open(file)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var entries []vmxEntry
	scanner := bufio.NewScanner(f)
	for scanner.Scan() {
		if m := vmxLine.FindStringSubmatch(scanner.Text()); m != nil {
			entries = append(entries, vmxEntry{key: m[1], value: m[2]})
		}
	}
	return entries, scanner.Err()
}

// localFile maps a datastore path to the file that holds it.
func localFile(dsPath string, dc *simulator.Datacenter) (string, bool) {
	var p object.DatastorePath
	if !p.FromString(dsPath) || dc == nil {
		return "", false
	}
	ds, ok := simulator.Map.FindByName(p.Datastore, dc.Datastore).(*simulator.Datastore)
	if !ok {
		return "", false
	}
	return path.Join(ds.Info.GetDatastoreInfo().Url, p.Path), true
}

// Keys that describe devices or the file itself: not extra configuration.
var deviceKey = regexp.MustCompile(`(?i)^((scsi|sata|ide|nvme|ethernet|floppy|serial|parallel|usb|pcibridge|sound|vmci|hpet|svga)\d*[.:]|(sched|tools|uuid|vc|config|virtualhw|nvram|displayname|memsize|numvcpus|cpuid|guestos|annotation|workingdir|firmware|migrate|cleanshutdown|softpoweroff|checkpoint|extendedconfigfile|vmotion|numa|mem)(\.|$))`)

// vmxUUID turns "42 1d 9b 1f 6a 2c 4f 5c-8e 53 1e b2 7e 2f 4d 7b" into the
// form of the API; "" when the text is not 16 bytes of hex.
func vmxUUID(text string) string {
	digits := strings.NewReplacer(" ", "", "-", "").Replace(text)
	if _, err := hex.DecodeString(digits); err != nil || len(digits) != 32 {
		return ""
	}
	digits = strings.ToLower(digits)
	return digits[0:8] + "-" + digits[8:12] + "-" + digits[12:16] + "-" + digits[16:20] + "-" + digits[20:32]
}

// applyVMX changes a machine's configuration by the keys of its .vmx file.
// The machine's lock is held.
func applyVMX(vm *simulator.VirtualMachine, entries []vmxEntry) {
	config := vm.Config
	for _, e := range entries {
		switch strings.ToLower(e.key) {
		case "memsize":
			if n, err := strconv.Atoi(e.value); err == nil && n > 0 {
				config.Hardware.MemoryMB = int32(n)
				vm.Summary.Config.MemorySizeMB = int32(n)
			}
		case "numvcpus":
			if n, err := strconv.Atoi(e.value); err == nil && n > 0 {
				config.Hardware.NumCPU = int32(n)
				vm.Summary.Config.NumCpu = int32(n)
			}
		case "cpuid.corespersocket":
			if n, err := strconv.Atoi(e.value); err == nil && n > 0 {
				config.Hardware.NumCoresPerSocket = int32(n)
			}
		case "guestos":
			config.GuestId = e.value
			vm.Summary.Config.GuestId = e.value
		case "annotation":
			config.Annotation = e.value
			vm.Summary.Config.Annotation = e.value
		case "firmware":
			config.Firmware = e.value
		case "virtualhw.version":
			config.Version = "vmx-" + e.value
		case "uuid.bios":
			if id := vmxUUID(e.value); id != "" {
				config.Uuid = id
				vm.Summary.Config.Uuid = id
			}
		case "vc.uuid":
			if id := vmxUUID(e.value); id != "" {
				config.InstanceUuid = id
				vm.Summary.Config.InstanceUuid = id
			}
		case "workingdir":
			config.Files.SnapshotDirectory = e.value
			config.Files.SuspendDirectory = e.value
		default:
			if !deviceKey.MatchString(e.key) {
				setExtraConfig(config, e.key, e.value)
			}
		}
	}
}

func setExtraConfig(config *types.VirtualMachineConfigInfo, key, value string) {
	for _, option := range config.ExtraConfig {
		if o := option.GetOptionValue(); o.Key == key {
			o.Value = value
			return
		}
	}
	config.ExtraConfig = append(config.ExtraConfig, &types.OptionValue{Key: key, Value: value})
}

// ---- Reload

type vmOps struct{ proxyBase }

func newVMOps(target types.ManagedObjectReference) mo.Reference {
	return proxyFor(new(vmOps), target)
}

func (p *vmOps) Reload(ctx *simulator.Context, req *types.Reload) soap.HasFault {
	body := new(methods.ReloadBody)
	vm, ok := simulator.Map.Get(p.target()).(*simulator.VirtualMachine)
	if !ok {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})
		return body
	}
	var fault types.BaseMethodFault
	ctx.WithLock(vm, func() {
		vmx := vm.Config.Files.VmPathName
		file, ok := localFile(vmx, datacenterOf(vm.Self))
		if !ok {
			fault = &types.InvalidDatastorePath{DatastorePath: vmx}
			return
		}
		entries, err := readVMX(file)
		if err != nil {
			fault = &types.FileNotFound{FileFault: types.FileFault{File: vmx}}
			return
		}
		applyVMX(vm, entries)
	})
	if fault != nil {
		body.Fault_ = simulator.Fault("", fault)
		return body
	}
	body.Res = new(types.ReloadResponse)
	return body
}

// ---- RegisterVM_Task and RegisterChildVM_Task

type folderOps struct{ proxyBase }

func newFolderOps(target types.ManagedObjectReference) mo.Reference {
	return proxyFor(new(folderOps), target)
}

func (p *folderOps) RegisterVMTask(ctx *simulator.Context, req *types.RegisterVM_Task) soap.HasFault {
	folder, ok := simulator.Map.Get(p.target()).(*simulator.Folder)
	if !ok {
		return &methods.RegisterVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	call := *req
	call.This = folder.Self
	return &methods.RegisterVM_TaskBody{
		Res: &types.RegisterVM_TaskResponse{Returnval: registerVM(ctx, folder, &call)},
	}
}

type vappOps struct{ proxyBase }

func newVAppOps(target types.ManagedObjectReference) mo.Reference {
	return proxyFor(new(vappOps), target)
}

func (p *vappOps) RegisterChildVMTask(ctx *simulator.Context, req *types.RegisterChildVM_Task) soap.HasFault {
	vapp, ok := simulator.Map.Get(p.target()).(*simulator.VirtualApp)
	if !ok {
		return &methods.RegisterChildVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	var parent *types.ManagedObjectReference
	simulator.Map.WithLock(vapp, func() { parent = vapp.ParentFolder })
	var folder *simulator.Folder
	if parent != nil {
		folder, _ = simulator.Map.Get(*parent).(*simulator.Folder)
	}
	if folder == nil {
		return &methods.RegisterChildVM_TaskBody{Fault_: simulator.Fault("", &types.InvalidState{})}
	}
	pool := vapp.Self
	call := types.RegisterVM_Task{
		This:       folder.Self,
		Path:       req.Path,
		Name:       req.Name,
		AsTemplate: false,
		Pool:       &pool,
		Host:       req.Host,
	}
	return &methods.RegisterChildVM_TaskBody{
		Res: &types.RegisterChildVM_TaskResponse{Returnval: registerVM(ctx, folder, &call)},
	}
}

// registerVM runs the simulator's registration, refused when the file is not
// there, and gives the new machine the configuration its file stands for.
// Returns the task.
func registerVM(ctx *simulator.Context, folder *simulator.Folder, req *types.RegisterVM_Task) types.ManagedObjectReference {
	file, ok := localFile(req.Path, datacenterOf(folder.Self))
	if !ok {
		return failedTask(folder, "registerVm", &types.InvalidDatastorePath{DatastorePath: req.Path})
	}
	entries, err := readVMX(file)
	if err != nil {
		return failedTask(folder, "registerVm", &types.NotFound{})
	}
	if existing := machineNamed(folder.Self, req.Name); existing != nil {
		return failedTask(folder, "registerVm", &types.DuplicateName{Name: req.Name, Object: *existing})
	}
	companionFiles(file, req)

	// The folder is locked by the simulator's own steps; this call runs
	// under the stand-in's lock only.
	res := folder.RegisterVMTask(ctx, req).(*methods.RegisterVM_TaskBody)
	taskRef := res.Res.Returnval
	task, ok := simulator.Map.Get(taskRef).(*simulator.Task)
	if !ok || task.Info.Error != nil {
		return taskRef
	}
	vmRef, ok := task.Info.Result.(types.ManagedObjectReference)
	if !ok {
		return taskRef
	}
	vm, ok := simulator.Map.Get(vmRef).(*simulator.VirtualMachine)
	if !ok {
		return taskRef
	}
	kept := unregistered.take(req.Path)
	ctx.WithLock(vm, func() {
		if kept != nil {
			restoreConfig(vm, kept)
		}
		applyVMX(vm, entries)
		if kept == nil {
			addVMXDisks(vm, req.Path, file, entries)
		}
	})
	if kept != nil {
		vm.RefreshStorageInfo(ctx, &types.RefreshStorageInfo{This: vm.Self})
	}
	return taskRef
}

// restoreConfig gives a newly registered machine the configuration it had.
func restoreConfig(vm *simulator.VirtualMachine, kept *types.VirtualMachineConfigInfo) {
	config := *kept
	config.Name = vm.Name
	config.Files.VmPathName = vm.Config.Files.VmPathName
	vm.Config = &config
	s := &vm.Summary.Config
	s.Uuid = config.Uuid
	s.InstanceUuid = config.InstanceUuid
	s.GuestId = config.GuestId
	s.GuestFullName = config.GuestFullName
	s.Annotation = config.Annotation
	s.MemorySizeMB = config.Hardware.MemoryMB
	s.NumCpu = config.Hardware.NumCPU
	s.NumEthernetCards, s.NumVirtualDisks = 0, 0
	for _, device := range config.Hardware.Device {
		switch device.(type) {
		case *types.VirtualDisk:
			s.NumVirtualDisks++
		case types.BaseVirtualEthernetCard:
			s.NumEthernetCards++
		}
	}
}

// companionFiles makes the files that the simulator opens beside the .vmx
// when it registers a machine: vCenter does not need them, and the machine
// may be registered under another name than the one it was made with.
func companionFiles(vmxFile string, req *types.RegisterVM_Task) {
	name := req.Name
	if name == "" {
		var p object.DatastorePath
		p.FromString(req.Path)
		name = path.Dir(p.Path)
	}
	dir := path.Dir(vmxFile)
	for _, file := range []string{path.Join(dir, name+".nvram"), path.Join(dir, "vmware.log")} {
		if f, err := os.OpenFile(file, os.O_CREATE|os.O_EXCL|os.O_WRONLY, 0600); err == nil {
			_ = f.Close()
		}
	}
}

func failedTask(on mo.Reference, name string, fault types.BaseMethodFault) types.ManagedObjectReference {
	task := simulator.CreateTask(on, name, func(*simulator.Task) (types.AnyType, types.BaseMethodFault) {
		return nil, fault
	})
	return task.Run()
}

