package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Device changes of ReconfigVM_Task as vCenter makes them:
//   - removing or editing a device the machine does not have fails (the task
//     ends in InvalidDeviceSpec, naming the change); the simulator skipped
//     such a change and reported success;
//   - a change that removes a disk names it by its key: vCenter finds the
//     disk's files itself (to destroy them with fileOperation "destroy"); the
//     simulator looked for them in the request only.

func init() {
	addRedirect(redirect{
		method:   "ReconfigVM_Task",
		fromType: "VirtualMachine",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(reconfigRefusal), target)
		},
		when: func(target types.ManagedObjectReference, body []byte) bool {
			spec, ok := reconfigSpec(body)
			return ok && missingDevice(target, spec) >= 0
		},
	})
	addRedirect(redirect{
		method:   "ReconfigVM_Task",
		fromType: "VirtualMachine",
		newProxy: func(target types.ManagedObjectReference) mo.Reference { return new(reconfigByKey) },
		when: func(target types.ManagedObjectReference, body []byte) bool {
			spec, ok := reconfigSpec(body)
			return ok && removesByKey(spec)
		},
	})
}

// removesByKey tells whether a change removes a device given by its key only.
func removesByKey(spec *types.VirtualMachineConfigSpec) bool {
	for _, change := range spec.DeviceChange {
		c := change.GetVirtualDeviceConfigSpec()
		if c.Device != nil && c.Operation == types.VirtualDeviceConfigSpecOperationRemove &&
			c.Device.GetVirtualDevice().Backing == nil {
			return true
		}
	}
	return false
}

// reconfigByKey completes each removed device from the machine's own, then
// lets the simulator reconfigure. It holds the machine's lock as the
// simulator's dispatch would.
type reconfigByKey struct{ proxyBase }

func (p *reconfigByKey) ReconfigVMTask(ctx *simulator.Context, req *types.ReconfigVM_Task) soap.HasFault {
	vm, ok := simulator.Map.Get(p.target()).(*simulator.VirtualMachine)
	if !ok {
		return &methods.ReconfigVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	var res soap.HasFault
	ctx.WithLock(vm, func() {
		for _, change := range req.Spec.DeviceChange {
			c := change.GetVirtualDeviceConfigSpec()
			if c.Device == nil || c.Operation != types.VirtualDeviceConfigSpecOperationRemove ||
				c.Device.GetVirtualDevice().Backing != nil {
				continue
			}
			key := c.Device.GetVirtualDevice().Key
			for _, device := range vm.Config.Hardware.Device {
				if device.GetVirtualDevice().Key == key {
					c.Device = device
					break
				}
			}
		}
		call := *req
		call.This = vm.Self
		res = vm.ReconfigVMTask(ctx, &call)
	})
	return res
}

func reconfigSpec(body []byte) (*types.VirtualMachineConfigSpec, bool) {
	method, ok := decodeRequest(body)
	if !ok {
		return nil, false
	}
	req, ok := method.Body.(*types.ReconfigVM_Task)
	if !ok {
		return nil, false
	}
	return &req.Spec, true
}

// missingDevice is the index of the first change that removes or edits a
// device the machine does not have; -1 when there is none.
func missingDevice(target types.ManagedObjectReference, spec *types.VirtualMachineConfigSpec) int {
	vm, ok := simulator.Map.Get(target).(*simulator.VirtualMachine)
	if !ok {
		return -1
	}
	keys := make(map[int32]bool)
	simulator.Map.WithLock(vm, func() {
		if vm.Config == nil {
			return
		}
		for _, device := range vm.Config.Hardware.Device {
			keys[device.GetVirtualDevice().Key] = true
		}
	})
	for i, change := range spec.DeviceChange {
		c := change.GetVirtualDeviceConfigSpec()
		if c.Device == nil {
			continue
		}
		switch c.Operation {
		case types.VirtualDeviceConfigSpecOperationRemove, types.VirtualDeviceConfigSpecOperationEdit:
			if !keys[c.Device.GetVirtualDevice().Key] {
				return i
			}
		}
	}
	return -1
}

type reconfigRefusal struct{ proxyBase }

func (p *reconfigRefusal) ReconfigVMTask(ctx *simulator.Context, req *types.ReconfigVM_Task) soap.HasFault {
	vm, ok := simulator.Map.Get(p.target()).(*simulator.VirtualMachine)
	if !ok {
		return &methods.ReconfigVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	index := missingDevice(p.target(), &req.Spec)
	fault := &types.InvalidDeviceSpec{
		InvalidVmConfig: types.InvalidVmConfig{Property: "virtualDeviceSpec.device"},
		DeviceIndex:     int32(index),
	}
	return &methods.ReconfigVM_TaskBody{
		Res: &types.ReconfigVM_TaskResponse{Returnval: failedTask(vm, "reconfigVm", fault)},
	}
}
