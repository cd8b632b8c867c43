package main

import (
	"os"
	"path"
	"regexp"
	"strconv"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Disks of a .vmx that the simulator has never seen: a machine registered
// from a file that no machine of this simulator wrote (a copy of a backup)
// gets the SCSI disks its file names ("scsiB:U.fileName" with "scsiB:U.present"
// not "FALSE"), on LSI Logic controllers, each backed by its descriptor with
// the capacity of the flat file beside it ("<name>-flat.vmdk", or the file
// the descriptor's extent line names). Runs under the machine's lock.

var vmxDiskKey = regexp.MustCompile(`(?i)^scsi(\d+):(\d+)\.filename$`)
var extentLine = regexp.MustCompile(`^\s*RW\s+(\d+)\s+\S+\s+"([^"]+)"`)

func addVMXDisks(vm *simulator.VirtualMachine, vmxPath string, vmxFile string, entries []vmxEntry) {
	absent := map[string]bool{}
	for _, e := range entries {
		key := strings.ToLower(e.key)
		if strings.HasSuffix(key, ".present") && strings.EqualFold(e.value, "false") {
			absent[strings.TrimSuffix(key, ".present")] = true
		}
	}
	var dsPath object.DatastorePath
	dsPath.FromString(vmxPath)
	var datastore *types.ManagedObjectReference
	if len(vm.Datastore) > 0 {
		datastore = &vm.Datastore[0]
	}
	controllers := map[int32]int32{}
	for _, device := range vm.Config.Hardware.Device {
		if c, ok := device.(types.BaseVirtualSCSIController); ok {
			controllers[c.GetVirtualSCSIController().BusNumber] = c.GetVirtualSCSIController().Key
		}
	}
	nextKey := int32(2000)
	for _, device := range vm.Config.Hardware.Device {
		if k := device.GetVirtualDevice().Key; k >= nextKey {
			nextKey = k + 1
		}
	}
	for _, e := range entries {
		m := vmxDiskKey.FindStringSubmatch(e.key)
		if m == nil || absent["scsi"+m[1]+":"+m[2]] {
			continue
		}
		bus, _ := strconv.Atoi(m[1])
		unit, _ := strconv.Atoi(m[2])
		name := e.value
		if !strings.HasPrefix(name, "/") && !strings.HasPrefix(name, "[") {
			name = dsPath.String()[:len(dsPath.String())-len(path.Base(dsPath.Path))] + name
		}
		capacity := vmxDiskCapacity(path.Join(path.Dir(vmxFile), path.Base(e.value)))
		ctrlKey, ok := controllers[int32(bus)]
		if !ok {
			ctrlKey = 1000 + int32(bus)
			controllers[int32(bus)] = ctrlKey
			vm.Config.Hardware.Device = append(vm.Config.Hardware.Device, &types.VirtualLsiLogicController{
				VirtualSCSIController: types.VirtualSCSIController{
					VirtualController: types.VirtualController{
						VirtualDevice: types.VirtualDevice{Key: ctrlKey},
						BusNumber:     int32(bus),
					},
					SharedBus: types.VirtualSCSISharingNoSharing,
				},
			})
		}
		unitNumber := int32(unit)
		vm.Config.Hardware.Device = append(vm.Config.Hardware.Device, &types.VirtualDisk{
			VirtualDevice: types.VirtualDevice{
				Key:           nextKey,
				ControllerKey: ctrlKey,
				UnitNumber:    &unitNumber,
				Backing: &types.VirtualDiskFlatVer2BackingInfo{
					VirtualDeviceFileBackingInfo: types.VirtualDeviceFileBackingInfo{
						VirtualDeviceBackingInfo: types.VirtualDeviceBackingInfo{},
						FileName:                 name,
						Datastore:                datastore,
					},
					DiskMode:        string(types.VirtualDiskModePersistent),
					ThinProvisioned: types.NewBool(true),
				},
			},
			CapacityInKB:    capacity / 1024,
			CapacityInBytes: capacity,
		})
		nextKey++
		vm.Summary.Config.NumVirtualDisks++
	}
}

// vmxDiskCapacity is the size of the disk the descriptor describes.
func vmxDiskCapacity(descriptor string) int64 {
	flat := strings.TrimSuffix(descriptor, ".vmdk") + "-flat.vmdk"
	if data, err := os.ReadFile(descriptor); err == nil {
		for _, line := range strings.Split(string(data), "\n") {
			if m := extentLine.FindStringSubmatch(line); m != nil {
				if n, err := strconv.ParseInt(m[1], 10, 64); err == nil {
					return n * 512
				}
			}
		}
	}
	if fi, err := os.Stat(flat); err == nil {
		return fi.Size()
	}
	return 0
}
