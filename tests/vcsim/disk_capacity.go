package main

import (
	"fmt"
	"os"
	"strings"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Disk capacities as a host keeps them, after every ReconfigVM_Task:
//   - both capacityInBytes and capacityInKB are filled in, whichever the
//     client gave (the simulator kept the request's device, so a disk made
//     with capacityInKB alone showed capacityInBytes 0); an existing disk
//     attached without a capacity gets the one its descriptor describes;
//   - an edit that grows a disk (the member the client changed wins, as on a
//     host) grows its flat file and the extent of its descriptor; the
//     simulator changed the number only. A smaller capacity changes no file.

type diskCapacityBefore struct {
	kb    int64
	bytes int64
}

func init() {
	addSoapBeforeHook("ReconfigVM_Task", func(call *soapCall) {
		vm := machineOfCall(call.this())
		if vm == nil {
			return
		}
		before := map[int32]diskCapacityBefore{}
		simulator.Map.WithLock(vm, func() {
			for _, disk := range virtualDisks(vm.Config) {
				before[disk.Key] = diskCapacityBefore{kb: disk.CapacityInKB, bytes: diskCapacity(disk)}
			}
		})
		call.notes["capacities"] = before
		call.notes["capacity machine"] = vm
	})
	addSoapAfterHook("ReconfigVM_Task", func(call *soapCall, status int, answer []byte) {
		before, ok := call.notes["capacities"].(map[int32]diskCapacityBefore)
		vm, _ := call.notes["capacity machine"].(*simulator.VirtualMachine)
		task := taskOfAnswer(status, answer)
		if !ok || vm == nil || task == nil {
			return
		}
		settle := func() {
			if _, ok := taskSucceeded(task); ok {
				settleDiskCapacities(vm, before)
			}
		}
		if taskFinished(task) {
			settle()
			return
		}
		go func() {
			for i := 0; i < 3000 && !taskFinished(task); i++ {
				time.Sleep(10 * time.Millisecond)
			}
			settle()
		}()
	})
}

type targetedProxy interface {
	target() types.ManagedObjectReference
}

// machineOfCall is the machine a call names, through a redirect's stand-in
// too.
func machineOfCall(ref types.ManagedObjectReference) *simulator.VirtualMachine {
	obj := simulator.Map.Get(ref)
	if vm, ok := obj.(*simulator.VirtualMachine); ok {
		return vm
	}
	if proxy, ok := obj.(targetedProxy); ok {
		vm, _ := simulator.Map.Get(proxy.target()).(*simulator.VirtualMachine)
		return vm
	}
	return nil
}

func settleDiskCapacities(vm *simulator.VirtualMachine, before map[int32]diskCapacityBefore) {
	dc := datacenterOf(vm.Self)
	simulator.Map.WithLock(vm, func() {
		for _, disk := range virtualDisks(vm.Config) {
			old, known := before[disk.Key]
			capacity := settledCapacity(disk, old, known, dc)
			disk.CapacityInBytes = capacity
			disk.CapacityInKB = capacity / 1024
			if known && capacity > old.bytes {
				if err := growDiskFiles(vm, disk, capacity, dc); err != nil {
					fmt.Fprintf(os.Stderr, "growing %s: %v\n", diskFileName(disk), err)
				}
			}
		}
	})
}

// settledCapacity is the capacity a host gives the disk after the change:
// for a new disk the bytes when given, else the KiB; for an existing one the
// member the change set to a new value, else the old capacity.
func settledCapacity(disk *types.VirtualDisk, old diskCapacityBefore, known bool,
	dc *simulator.Datacenter) int64 {
	if !known {
		if capacity := diskCapacity(disk); capacity > 0 {
			return capacity
		}
		if descriptor, ok := localFile(diskFileName(disk), dc); ok {
			return vmxDiskCapacity(descriptor)
		}
		return 0
	}
	if disk.CapacityInBytes > 0 && disk.CapacityInBytes != old.bytes {
		return disk.CapacityInBytes
	}
	if disk.CapacityInKB > 0 && disk.CapacityInKB != old.kb {
		return disk.CapacityInKB * 1024
	}
	return old.bytes
}

// growDiskFiles extends the flat file (the new area reads as zeros and is
// not allocated) and the descriptor's extent to capacity, rounded up to
// whole sectors.
func growDiskFiles(vm *simulator.VirtualMachine, disk *types.VirtualDisk, capacity int64,
	dc *simulator.Datacenter) error {
	if _, ok := disk.Backing.(*types.VirtualDiskFlatVer2BackingInfo); !ok {
		return nil
	}
	flat, ok := diskDataPath(vm, diskFileName(disk))
	if !ok {
		return nil
	}
	descriptor, ok := localFile(diskFileName(disk), dc)
	if !ok {
		return nil
	}
	sectors := (capacity + 511) / 512
	info, err := os.Stat(flat)
	if err != nil {
		return err
	}
	if info.Size() < sectors*512 {
		if err := os.Truncate(flat, sectors*512); err != nil {
			return err
		}
	}
	data, err := os.ReadFile(descriptor)
	if err != nil {
		return err
	}
	lines := strings.Split(string(data), "\n")
	for i, line := range lines {
		if m := extentLine.FindStringSubmatchIndex(line); m != nil {
			lines[i] = line[:m[2]] + fmt.Sprint(sectors) + line[m[3]:]
			break
		}
	}
	return os.WriteFile(descriptor, []byte(strings.Join(lines, "\n")), 0644)
}
