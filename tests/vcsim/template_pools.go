package main

import (
	"net/http"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// A template belongs to no resource pool: vCenter takes the machine out of
// its pool's "vm" when it is marked as a template and puts it into the pool
// given when it becomes a machine again. The simulator cleared the machine's
// own "resourcePool" only, so the pool still listed the template.

func init() {
	addSoapAfterHook("MarkAsTemplate", func(call *soapCall, status int, answer []byte) {
		if status != http.StatusOK {
			return
		}
		vm := call.this()
		for _, kind := range []string{"ResourcePool", "VirtualApp"} {
			for _, e := range simulator.Map.All(kind) {
				switch pool := e.(type) {
				case *simulator.ResourcePool:
					simulator.Map.RemoveReference(pool, &pool.Vm, vm)
				case *simulator.VirtualApp:
					simulator.Map.RemoveReference(pool, &pool.Vm, vm)
				}
			}
		}
	})
	addSoapAfterHook("MarkAsVirtualMachine", func(call *soapCall, status int, answer []byte) {
		m := call.request()
		if status != http.StatusOK || m == nil {
			return
		}
		req, ok := m.Body.(*types.MarkAsVirtualMachine)
		if !ok {
			return
		}
		switch pool := simulator.Map.Get(req.Pool).(type) {
		case *simulator.ResourcePool:
			simulator.Map.AddReference(pool, &pool.Vm, call.this())
		case *simulator.VirtualApp:
			simulator.Map.AddReference(pool, &pool.Vm, call.this())
		}
	})
}
