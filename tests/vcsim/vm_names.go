package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// A folder holds one machine of a name: vCenter refuses CreateVM_Task for a
// name that a machine of the folder has (the task ends in DuplicateName); the
// simulator made a second one.

func init() {
	addRedirect(redirect{
		method:   "CreateVM_Task",
		fromType: "Folder",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(createRefusal), target)
		},
		when: func(target types.ManagedObjectReference, body []byte) bool {
			method, ok := decodeRequest(body)
			if !ok {
				return false
			}
			req, ok := method.Body.(*types.CreateVM_Task)
			return ok && machineNamed(target, req.Config.Name) != nil
		},
	})
}

// machineNamed is the machine of that name directly in the folder, if any.
func machineNamed(folderRef types.ManagedObjectReference, name string) *types.ManagedObjectReference {
	folder, ok := simulator.Map.Get(folderRef).(*simulator.Folder)
	if !ok || name == "" {
		return nil
	}
	var children []types.ManagedObjectReference
	simulator.Map.WithLock(folder, func() { children = append(children, folder.ChildEntity...) })
	for _, child := range children {
		if child.Type != "VirtualMachine" {
			continue
		}
		if vm, ok := simulator.Map.Get(child).(*simulator.VirtualMachine); ok && vm.Name == name {
			ref := vm.Self
			return &ref
		}
	}
	return nil
}

type createRefusal struct{ proxyBase }

func (p *createRefusal) CreateVMTask(ctx *simulator.Context, req *types.CreateVM_Task) soap.HasFault {
	folder, ok := simulator.Map.Get(p.target()).(*simulator.Folder)
	if !ok {
		return &methods.CreateVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	fault := &types.DuplicateName{Name: req.Config.Name}
	if existing := machineNamed(p.target(), req.Config.Name); existing != nil {
		fault.Object = *existing
	}
	return &methods.CreateVM_TaskBody{
		Res: &types.CreateVM_TaskResponse{Returnval: failedTask(folder, "createVm", fault)},
	}
}
