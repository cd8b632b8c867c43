package main

import (
	"bytes"
	"github.com/vmware/govmomi/vim25/xml"
	"log"
	"strings"
	"sync/atomic"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Snapshots, changed block tracking and disk consolidation as a vSphere host
// keeps them, on top of the simulator's snapshot tree:
//   - CreateSnapshot_Task: the snapshot gets its own copy of the machine's
//     configuration (the simulator's shares the device list with the machine,
//     so later changes of the machine showed through), each disk's content is
//     remembered, and with changed block tracking on each disk gets a change id;
//   - RevertToSnapshot_Task: the disks' contents go back to the snapshot's and
//     a snapshot without memory leaves the machine powered off;
//   - RemoveSnapshot_Task and RemoveAllSnapshots_Task with consolidate false
//     leave runtime.consolidationNeeded set; ConsolidateVMDisks_Task (which
//     the simulator lacks) clears it;
//   - ReconfigVM_Task switching changeTrackingEnabled off ends the disks'
//     change tracking epochs (their change ids become invalid) and clears the
//     change ids of the machine's disks; switching it on starts new epochs;
//   - QueryChangedDiskAreas (which the simulator lacks);
//   - disk backings get the uuids that the simulator leaves empty, and the
//     file layout names files by their place in the datastore (see
//     fixFileLayout).

func init() {
	addRedirect(redirect{method: "QueryChangedDiskAreas", fromType: "VirtualMachine", newProxy: newVMExtension})
	addRedirect(redirect{method: "ConsolidateVMDisks_Task", fromType: "VirtualMachine", newProxy: newVMExtension})

	addSoapBeforeHook("CreateSnapshot_Task", func(call *soapCall) { refreshMachines() })
	addSoapAfterHook("CreateSnapshot_Task", afterCreateSnapshot)
	addSoapAfterHook("RevertToSnapshot_Task", afterRevertToSnapshot)
	addSoapBeforeHook("RemoveSnapshot_Task", beforeRemoveSnapshot)
	addSoapAfterHook("RemoveSnapshot_Task", afterRemoveSnapshot)
	addSoapAfterHook("RemoveAllSnapshots_Task", afterRemoveAllSnapshots)
	addSoapBeforeHook("ReconfigVM_Task", beforeReconfigVM)
	addSoapAfterHook("ReconfigVM_Task", afterReconfigVM)

	for _, read := range []string{"RetrieveProperties", "RetrievePropertiesEx", "ContinueRetrievePropertiesEx",
		"WaitForUpdatesEx", "WaitForUpdates", "CheckForUpdates", "CreateFilter", "QueryChangedDiskAreas"} {
		addSoapBeforeHook(read, func(call *soapCall) { refreshMachines() })
	}
	addSoapAfterAnyHook(func(call *soapCall, status int, answer []byte) {
		if !readOnlyMethods[call.method] {
			atomic.StoreInt32(&machinesChanged, 1)
		}
	})
}

// Operations after which no machine can have a new disk.
var readOnlyMethods = map[string]bool{
	"RetrieveServiceContent": true, "Login": true, "Logout": true, "RetrieveProperties": true,
	"RetrievePropertiesEx": true, "ContinueRetrievePropertiesEx": true, "CancelRetrievePropertiesEx": true,
	"CreateFilter": true, "DestroyPropertyFilter": true, "WaitForUpdatesEx": true, "WaitForUpdates": true,
	"CheckForUpdates": true, "CreateContainerView": true, "DestroyView": true, "FindAllByUuid": true,
	"FindByUuid": true, "QueryChangedDiskAreas": true, "QueryConfigTarget": true,
}

var machinesChanged int32 = 1

func refreshMachines() {
	if !atomic.CompareAndSwapInt32(&machinesChanged, 1, 0) {
		return
	}
	for _, e := range simulator.Map.All("VirtualMachine") {
		if vm, ok := e.(*simulator.VirtualMachine); ok {
			simulator.Map.WithLock(vm, func() {
				fillDiskUUIDs(vm)
				fixFileLayout(vm)
			})
		}
	}
}

// vmExtension answers, for one machine, the operations the simulator lacks.
type vmExtension struct {
	proxyBase
}

func newVMExtension(target types.ManagedObjectReference) mo.Reference {
	return proxyFor(new(vmExtension), target)
}

func (e *vmExtension) machine() *simulator.VirtualMachine {
	vm, _ := simulator.Map.Get(e.target()).(*simulator.VirtualMachine)
	return vm
}

func (e *vmExtension) ConsolidateVMDisksTask(ctx *simulator.Context, req *types.ConsolidateVMDisks_Task) soap.HasFault {
	body := new(methods.ConsolidateVMDisks_TaskBody)
	vm := e.machine()
	if vm == nil {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: e.target()})
		return body
	}
	task := simulator.CreateTask(vm, "consolidateVMDisks", func(*simulator.Task) (types.AnyType, types.BaseMethodFault) {
		simulator.Map.WithLock(vm, func() { setConsolidationNeeded(vm, false) })
		return nil, nil
	})
	body.Res = &types.ConsolidateVMDisks_TaskResponse{Returnval: task.Run()}
	return body
}

func (e *vmExtension) QueryChangedDiskAreas(ctx *simulator.Context, req *types.QueryChangedDiskAreas) soap.HasFault {
	body := new(methods.QueryChangedDiskAreasBody)
	vm := e.machine()
	if vm == nil {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: e.target()})
		return body
	}
	var info *types.DiskChangeInfo
	var fault *soap.Fault
	simulator.Map.WithLock(vm, func() {
		info, fault = queryChangedDiskAreas(vm, req)
	})
	if fault != nil {
		body.Fault_ = fault
		return body
	}
	body.Res = &types.QueryChangedDiskAreasResponse{Returnval: *info}
	return body
}

func invalidArgument(property string) *soap.Fault {
	return simulator.Fault("A specified parameter was not correct: "+property,
		&types.InvalidArgument{InvalidProperty: property})
}

func fileFault(file string) *soap.Fault {
	return simulator.Fault("Error caused by file "+file, &types.FileFault{File: file})
}

// queryChangedDiskAreas: vm held.
func queryChangedDiskAreas(vm *simulator.VirtualMachine, req *types.QueryChangedDiskAreas) (*types.DiskChangeInfo, *soap.Fault) {
	config := vm.Config
	if req.Snapshot != nil {
		snap, ok := simulator.Map.Get(*req.Snapshot).(*simulator.VirtualMachineSnapshot)
		if !ok {
			return nil, simulator.Fault("", &types.ManagedObjectNotFound{Obj: *req.Snapshot})
		}
		if snap.Vm != vm.Self {
			return nil, invalidArgument("snapshot")
		}
		config = &snap.Config
	} else if vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOff {
		// The running disk may be asked about only while the machine is off.
		return nil, invalidArgument("snapshot")
	}
	disk := diskByKey(config, req.DeviceKey)
	if disk == nil {
		return nil, invalidArgument("deviceKey")
	}
	capacity := diskCapacity(disk)
	if req.StartOffset < 0 || (capacity > 0 && req.StartOffset >= capacity) {
		return nil, invalidArgument("startOffset")
	}
	if req.ChangeId == "" {
		return nil, invalidArgument("changeId")
	}
	// The page this answer covers.
	start := req.StartOffset
	end := start + *trackingPageSize
	if end > capacity {
		end = capacity
	}
	name := diskFileName(disk)
	if vm.Config.ChangeTrackingEnabled == nil || !*vm.Config.ChangeTrackingEnabled {
		return nil, fileFault(name)
	}

	diskState.Lock()
	defer diskState.Unlock()
	record := machineRecordOf(vm.Self)
	var image *diskImage
	if req.Snapshot != nil {
		// A snapshot taken while tracking was off carries no change id: the
		// host has nothing to compare it with.
		if s := record.snapshots[*req.Snapshot]; s != nil && diskChangeID(disk) != "" {
			image = s.images[req.DeviceKey]
		}
	} else if path, ok := diskDataPath(vm, name); ok && req.ChangeId == "*" {
		// Every allocated area of the disk as it is now: a host reads that
		// from its allocation map, without reading the data.
		var err error
		if image, err = readDiskAllocation(path, capacity, start, end); err != nil {
			log.Printf("QueryChangedDiskAreas: %v", err)
			image = nil
		}
	} else if ok {
		var err error
		if image, err = readDiskImage(path, capacity); err != nil {
			log.Printf("QueryChangedDiskAreas: %v", err)
			image = nil
		}
	}
	if image == nil {
		return nil, fileFault(name)
	}
	var base *diskImage
	if req.ChangeId != "*" {
		tracking := record.tracking[req.DeviceKey]
		if tracking != nil {
			base = tracking.images[req.ChangeId]
		}
		if base == nil {
			return nil, invalidArgument("changeId")
		}
	}

	if *trackingStallFrom >= 0 && start >= *trackingStallFrom {
		return &types.DiskChangeInfo{StartOffset: start, Length: 0}, nil
	}
	return &types.DiskChangeInfo{
		StartOffset: start,
		Length:      end - start,
		ChangedArea: changedExtents(base, image, start, end),
	}, nil
}

func afterCreateSnapshot(call *soapCall, status int, answer []byte) {
	result, ok := taskSucceeded(taskOfAnswer(status, answer))
	if !ok {
		return
	}
	snapRef, ok := result.(types.ManagedObjectReference)
	if !ok {
		return
	}
	snap, ok := simulator.Map.Get(snapRef).(*simulator.VirtualMachineSnapshot)
	if !ok {
		return
	}
	vm, ok := simulator.Map.Get(snap.Vm).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	memory := false
	if m := call.request(); m != nil {
		if req, ok := m.Body.(*types.CreateSnapshot_Task); ok {
			memory = req.Memory
		}
	}

	// The snapshot's configuration is the machine's at this moment, in a copy
	// of its own. The machine's lock is not held while the snapshot's is: the
	// simulator takes them in the other order when it removes a snapshot.
	var config types.VirtualMachineConfigInfo
	simulator.Map.WithLock(vm, func() {
		fillDiskUUIDs(vm)
		copyConfig(vm.Config, &config)
	})

	simulator.Map.WithLock(vm, func() {
		diskState.Lock()
		defer diskState.Unlock()
		record := machineRecordOf(vm.Self)
		snapshot := &snapshotRecord{images: make(map[int32]*diskImage), memory: memory}
		record.snapshots[snapRef] = snapshot
		tracking := vm.Config.ChangeTrackingEnabled != nil && *vm.Config.ChangeTrackingEnabled
		for _, disk := range virtualDisks(&config) {
			path, ok := diskDataPath(vm, diskFileName(disk))
			if !ok {
				continue
			}
			image, err := readDiskImage(path, diskCapacity(disk))
			if err != nil {
				log.Printf("snapshot %s: %v", snapRef.Value, err)
				continue
			}
			snapshot.images[disk.Key] = image
			if !tracking {
				continue
			}
			t := record.tracking[disk.Key]
			if t == nil {
				t = &diskTracking{epoch: newChangeEpoch(), images: make(map[string]*diskImage)}
				record.tracking[disk.Key] = t
			}
			id := t.next(image)
			setDiskChangeID(disk, id)
			if current := diskByKey(vm.Config, disk.Key); current != nil {
				setDiskChangeID(current, id)
			}
		}
	})

	simulator.Map.WithLock(snap, func() { snap.Config = config })
}

// copyConfig copies a configuration through its XML form, so that nothing is
// shared with the original.
func copyConfig(src *types.VirtualMachineConfigInfo, dst *types.VirtualMachineConfigInfo) {
	data, err := xml.Marshal(src)
	if err != nil {
		log.Printf("copy of a configuration: %v", err)
		*dst = *src
		return
	}
	dec := xml.NewDecoder(bytes.NewReader(data))
	dec.TypeFunc = types.TypeFunc()
	if err := dec.Decode(dst); err != nil {
		log.Printf("copy of a configuration: %v", err)
		*dst = *src
	}
}

func afterRevertToSnapshot(call *soapCall, status int, answer []byte) {
	if _, ok := taskSucceeded(taskOfAnswer(status, answer)); !ok {
		return
	}
	snapRef := call.this()
	snap, ok := simulator.Map.Get(snapRef).(*simulator.VirtualMachineSnapshot)
	if !ok {
		return
	}
	vm, ok := simulator.Map.Get(snap.Vm).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	simulator.Map.WithLock(vm, func() {
		diskState.Lock()
		record := machineRecordOf(vm.Self)
		snapshot := record.snapshots[snapRef]
		if snapshot != nil {
			for _, disk := range virtualDisks(vm.Config) {
				image := snapshot.images[disk.Key]
				path, ok := diskDataPath(vm, diskFileName(disk))
				if image == nil || !ok {
					continue
				}
				if err := writeDiskImage(path, image); err != nil {
					log.Printf("revert to %s: %v", snapRef.Value, err)
				}
			}
		}
		diskState.Unlock()

		// Without the memory of the moment, a machine comes back switched off.
		if (snapshot == nil || !snapshot.memory) && vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOff {
			simulator.Map.Update(vm, []types.PropertyChange{
				{Name: "runtime.powerState", Val: types.VirtualMachinePowerStatePoweredOff},
				{Name: "summary.runtime.powerState", Val: types.VirtualMachinePowerStatePoweredOff},
			})
		}
	})
}

func beforeRemoveSnapshot(call *soapCall) {
	if snap, ok := simulator.Map.Get(call.this()).(*simulator.VirtualMachineSnapshot); ok {
		call.notes["vm"] = snap.Vm
		if vm, ok := simulator.Map.Get(snap.Vm).(*simulator.VirtualMachine); ok {
			simulator.Map.WithLock(vm, func() { keepLiveFilesOfSnapshot(vm, snap.Self) })
		}
	}
}

// keepLiveFilesOfSnapshot points the snapshot's file keys away from files
// that are not its own. The simulator numbers a machine's files anew when it
// refreshes their layout, so an older snapshot's keys may name a disk of the
// machine by then, which removing the snapshot would delete. Here a snapshot
// owns no disk (there are no delta disks): only its ".vmsn" file is its own.
func keepLiveFilesOfSnapshot(vm *simulator.VirtualMachine, snap types.ManagedObjectReference) {
	if vm.LayoutEx == nil {
		return
	}
	nameOf := func(key int32) string {
		for _, file := range vm.LayoutEx.File {
			if file.Key == key {
				return file.Name
			}
		}
		return ""
	}
	for i := range vm.LayoutEx.Snapshot {
		entry := &vm.LayoutEx.Snapshot[i]
		if entry.Key != snap {
			continue
		}
		if !strings.HasSuffix(nameOf(entry.DataKey), ".vmsn") {
			entry.DataKey = -1
		}
		if !strings.HasSuffix(nameOf(entry.MemoryKey), ".vmem") {
			entry.MemoryKey = -1
		}
	}
}

func afterRemoveSnapshot(call *soapCall, status int, answer []byte) {
	if _, ok := taskSucceeded(taskOfAnswer(status, answer)); !ok {
		return
	}
	vmRef, ok := call.notes["vm"].(types.ManagedObjectReference)
	if !ok {
		return
	}
	var consolidate *bool
	if m := call.request(); m != nil {
		if req, ok := m.Body.(*types.RemoveSnapshot_Task); ok {
			consolidate = req.Consolidate
		}
	}
	afterSnapshotsRemoved(vmRef, consolidate)
}

func afterRemoveAllSnapshots(call *soapCall, status int, answer []byte) {
	if _, ok := taskSucceeded(taskOfAnswer(status, answer)); !ok {
		return
	}
	var consolidate *bool
	if m := call.request(); m != nil {
		if req, ok := m.Body.(*types.RemoveAllSnapshots_Task); ok {
			consolidate = req.Consolidate
		}
	}
	afterSnapshotsRemoved(call.this(), consolidate)
}

// afterSnapshotsRemoved forgets the snapshots that are gone (their images stay
// known under their change ids) and, when the host was told not to
// consolidate, leaves the machine needing consolidation.
func afterSnapshotsRemoved(vmRef types.ManagedObjectReference, consolidate *bool) {
	vm, ok := simulator.Map.Get(vmRef).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	simulator.Map.WithLock(vm, func() {
		diskState.Lock()
		record := machineRecordOf(vm.Self)
		for ref := range record.snapshots {
			if simulator.Map.Get(ref) == nil {
				delete(record.snapshots, ref)
			}
		}
		diskState.Unlock()
		if consolidate != nil && !*consolidate {
			setConsolidationNeeded(vm, true)
		}
	})
}

// setConsolidationNeeded: vm held. The change goes out as the whole runtime
// record: the registry cannot apply a pointer-valued leaf.
func setConsolidationNeeded(vm *simulator.VirtualMachine, needed bool) {
	vm.Runtime.ConsolidationNeeded = types.NewBool(needed)
	simulator.Map.Update(vm, []types.PropertyChange{{Name: "runtime", Val: vm.Runtime}})
}

func trackingEnabled(vm *simulator.VirtualMachine) bool {
	return vm.Config != nil && vm.Config.ChangeTrackingEnabled != nil && *vm.Config.ChangeTrackingEnabled
}

func beforeReconfigVM(call *soapCall) {
	if vm, ok := simulator.Map.Get(call.this()).(*simulator.VirtualMachine); ok {
		simulator.Map.WithLock(vm, func() { call.notes["tracking"] = trackingEnabled(vm) })
	}
}

func afterReconfigVM(call *soapCall, status int, answer []byte) {
	if _, ok := taskSucceeded(taskOfAnswer(status, answer)); !ok {
		return
	}
	vm, ok := simulator.Map.Get(call.this()).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	was, _ := call.notes["tracking"].(bool)
	simulator.Map.WithLock(vm, func() {
		now := trackingEnabled(vm)
		if was == now {
			return
		}
		diskState.Lock()
		record := machineRecordOf(vm.Self)
		// Either way the epochs end: switching tracking on starts new ones,
		// given to each disk at its next snapshot.
		record.tracking = make(map[int32]*diskTracking)
		diskState.Unlock()
		if !now {
			for _, disk := range virtualDisks(vm.Config) {
				setDiskChangeID(disk, "")
			}
		}
	})
}
