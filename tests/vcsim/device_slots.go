package main

import (
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Controller slots as a host keeps them. ReconfigVM_Task that adds or moves
// a device to a slot a host refuses ends in InvalidDeviceSpec, naming the
// change; the simulator checked only that no device of the same type held
// the unit, so it took a disk on SCSI unit 7 (the controller's own), on
// unit 16 of a SCSI controller, on IDE unit 2, on a unit a CD-ROM holds, or
// on a controller the machine does not have, and a second SCSI controller
// on a bus number already in use. A layout a host would refuse must not
// pass here: a restore that rebuilds it would pass here and fail there.
//
// Units per controller kind: SCSI 0 to 15 without 7, SATA 0 to 29, NVMe 0 to
// 14, IDE 0 and 1. Bus numbers: SCSI, SATA and NVMe 0 to 3, IDE 0 and 1.

func init() {
	addRedirect(redirect{
		method:   "ReconfigVM_Task",
		fromType: "VirtualMachine",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(slotRefusal), target)
		},
		when: func(target types.ManagedObjectReference, body []byte) bool {
			spec, ok := reconfigSpec(body)
			if !ok {
				return false
			}
			index, _ := refusedSlot(target, spec)
			return index >= 0
		},
	})
}

type controllerKind struct {
	name            string
	maxUnit, maxBus int32
	reservedUnit    int32 // -1: none
}

// kindOf is the storage controller kind of a device; nil for any other.
func kindOf(device types.BaseVirtualDevice) *controllerKind {
	switch device.(type) {
	case types.BaseVirtualSCSIController:
		return &controllerKind{"SCSI", 15, 3, 7}
	case types.BaseVirtualSATAController:
		return &controllerKind{"SATA", 29, 3, -1}
	case *types.VirtualNVMEController:
		return &controllerKind{"NVMe", 14, 3, -1}
	case *types.VirtualIDEController:
		return &controllerKind{"IDE", 1, 1, -1}
	}
	return nil
}

type slotController struct {
	kind *controllerKind
	bus  int32
}

type slot struct{ controller, unit int32 }

// refusedSlot is the index of the first change a host refuses for its
// controller slot, and why; -1 when there is none.
func refusedSlot(target types.ManagedObjectReference, spec *types.VirtualMachineConfigSpec) (int, string) {
	vm, ok := simulator.Map.Get(target).(*simulator.VirtualMachine)
	if !ok {
		return -1, ""
	}
	var devices []types.BaseVirtualDevice
	simulator.Map.WithLock(vm, func() {
		if vm.Config != nil {
			devices = append(devices, vm.Config.Hardware.Device...)
		}
	})
	controllers := make(map[int32]slotController)
	held := make(map[slot]int32) // slot -> key of the device in it
	for _, device := range devices {
		d := device.GetVirtualDevice()
		if kind := kindOf(device); kind != nil {
			controllers[d.Key] = slotController{kind, device.(types.BaseVirtualController).GetVirtualController().BusNumber}
		}
	}
	for _, device := range devices {
		d := device.GetVirtualDevice()
		if _, storage := controllers[d.ControllerKey]; storage && d.UnitNumber != nil {
			held[slot{d.ControllerKey, *d.UnitNumber}] = d.Key
		}
	}
	free := func(key int32) {
		for s, k := range held {
			if k == key {
				delete(held, s)
			}
		}
	}
	for i, change := range spec.DeviceChange {
		c := change.GetVirtualDeviceConfigSpec()
		if c.Device == nil {
			continue
		}
		d := c.Device.GetVirtualDevice()
		switch c.Operation {
		case types.VirtualDeviceConfigSpecOperationRemove:
			free(d.Key)
			delete(controllers, d.Key)
			continue
		case types.VirtualDeviceConfigSpecOperationEdit:
			free(d.Key)
		}
		if kind := kindOf(c.Device); kind != nil {
			bus := c.Device.(types.BaseVirtualController).GetVirtualController().BusNumber
			if bus < 0 || bus > kind.maxBus {
				return i, fmt.Sprintf("%s bus number %d is out of range", kind.name, bus)
			}
			for key, present := range controllers {
				if key != d.Key && present.kind.name == kind.name && present.bus == bus {
					return i, fmt.Sprintf("%s bus number %d is in use", kind.name, bus)
				}
			}
			controllers[d.Key] = slotController{kind, bus}
			continue
		}
		controller, storage := controllers[d.ControllerKey]
		if !storage {
			if _, disk := c.Device.(*types.VirtualDisk); disk && c.Operation == types.VirtualDeviceConfigSpecOperationAdd {
				return i, fmt.Sprintf("a disk on controller %d, which the machine does not have", d.ControllerKey)
			}
			continue
		}
		if d.UnitNumber == nil {
			continue // the host chooses a free unit
		}
		unit := *d.UnitNumber
		if unit < 0 || unit > controller.kind.maxUnit || unit == controller.kind.reservedUnit {
			return i, fmt.Sprintf("unit %d of a %s controller", unit, controller.kind.name)
		}
		if key, taken := held[slot{d.ControllerKey, unit}]; taken && key != d.Key {
			return i, fmt.Sprintf("unit %d of controller %d is taken by device %d", unit, d.ControllerKey, key)
		}
		held[slot{d.ControllerKey, unit}] = d.Key
	}
	return -1, ""
}

type slotRefusal struct{ proxyBase }

func (p *slotRefusal) ReconfigVMTask(ctx *simulator.Context, req *types.ReconfigVM_Task) soap.HasFault {
	vm, ok := simulator.Map.Get(p.target()).(*simulator.VirtualMachine)
	if !ok {
		return &methods.ReconfigVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	index, why := refusedSlot(p.target(), &req.Spec)
	fault := &types.InvalidDeviceSpec{
		InvalidVmConfig: types.InvalidVmConfig{
			VmConfigFault: types.VmConfigFault{VimFault: types.VimFault{MethodFault: types.MethodFault{
				FaultMessage: []types.LocalizableMessage{{Key: "kestrum.slot", Message: why}},
			}}},
			Property: "virtualDeviceSpec.device.unitNumber",
		},
		DeviceIndex: int32(index),
	}
	return &methods.ReconfigVM_TaskBody{
		Res: &types.ReconfigVM_TaskResponse{Returnval: failedTask(vm, "reconfigVm", fault)},
	}
}
