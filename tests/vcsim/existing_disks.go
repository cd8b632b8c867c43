package main

import (
	"bufio"
	"os"
	"path"
	"strings"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Attaching an existing disk as vCenter does: the disk is its descriptor,
// whose extent line names the file that holds the bytes. The simulator
// looked only for "<name>-flat.vmdk" beside the descriptor, so a descriptor
// written over a raw image of another name (an instant recovery's backup
// image) was refused as missing. While the simulator checks the change, the
// extent is also reachable under the name it looks for.

func init() {
	addRedirect(redirect{
		method:   "ReconfigVM_Task",
		fromType: "VirtualMachine",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(existingDiskAttach), target)
		},
		when: func(target types.ManagedObjectReference, body []byte) bool {
			spec, ok := reconfigSpec(body)
			return ok && len(namedExtents(target, spec)) > 0
		},
	})
}

// namedExtents maps the "-flat.vmdk" name the simulator looks for to the
// extent the descriptor names, for each existing disk added whose
// descriptor names an extent of another name.
func namedExtents(target types.ManagedObjectReference, spec *types.VirtualMachineConfigSpec) map[string]string {
	links := map[string]string{}
	dc := datacenterOf(target)
	for _, change := range spec.DeviceChange {
		c := change.GetVirtualDeviceConfigSpec()
		if c.Device == nil || c.Operation != types.VirtualDeviceConfigSpecOperationAdd || c.FileOperation != "" {
			continue
		}
		disk, ok := c.Device.(*types.VirtualDisk)
		if !ok {
			continue
		}
		backing, ok := disk.Backing.(types.BaseVirtualDeviceFileBackingInfo)
		if !ok {
			continue
		}
		descriptor, ok := localFile(backing.GetVirtualDeviceFileBackingInfo().FileName, dc)
		if !ok || !strings.HasSuffix(descriptor, ".vmdk") {
			continue
		}
		flat := strings.TrimSuffix(descriptor, ".vmdk") + "-flat.vmdk"
		if _, err := os.Lstat(flat); err == nil {
			continue
		}
		extent := extentOf(descriptor)
		if extent == "" {
			continue
		}
		if !path.IsAbs(extent) {
			extent = path.Join(path.Dir(descriptor), extent)
		}
		if _, err := os.Stat(extent); err == nil {
			links[flat] = extent
		}
	}
	return links
}

func extentOf(descriptor string) string {
	f, err := os.Open(descriptor)
	if err != nil {
		return ""
	}
	defer f.Close()
	scanner := bufio.NewScanner(f)
	for scanner.Scan() {
		if m := extentLine.FindStringSubmatch(scanner.Text()); m != nil {
			return m[2]
		}
	}
	return ""
}

type existingDiskAttach struct{ proxyBase }

func (p *existingDiskAttach) ReconfigVMTask(ctx *simulator.Context, req *types.ReconfigVM_Task) soap.HasFault {
	vm, ok := simulator.Map.Get(p.target()).(*simulator.VirtualMachine)
	if !ok {
		return &methods.ReconfigVM_TaskBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	links := namedExtents(p.target(), &req.Spec)
	for flat, extent := range links {
		_ = os.Symlink(extent, flat)
	}
	var res soap.HasFault
	ctx.WithLock(vm, func() {
		call := *req
		call.This = vm.Self
		res = vm.ReconfigVMTask(ctx, &call)
	})
	// The names stand only while the task checks the change.
	go func() {
		if body, ok := res.(*methods.ReconfigVM_TaskBody); ok && body.Res != nil {
			waitTask(body.Res.Returnval)
		}
		for flat := range links {
			_ = os.Remove(flat)
		}
	}()
	return res
}

func waitTask(ref types.ManagedObjectReference) {
	for i := 0; i < 600; i++ {
		task, ok := simulator.Map.Get(ref).(*simulator.Task)
		if !ok {
			return
		}
		state := task.Info.State
		if state == types.TaskInfoStateSuccess || state == types.TaskInfoStateError {
			return
		}
		time.Sleep(50 * time.Millisecond)
	}
}
