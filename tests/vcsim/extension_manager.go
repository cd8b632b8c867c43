package main

import (
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// vCenter's extension manager, which the simulator names in its service
// content but does not have: RegisterExtension (a key that is registered
// already, or an empty one, is refused with InvalidArgument),
// UnregisterExtension (an unknown key is NotFound), FindExtension (an unknown
// key answers no extension), UpdateExtension, and the "extensionList" property.
// A standalone ESXi host has none, as its service content says.

type extensionManager struct {
	mo.ExtensionManager
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		instance := r.Get(vim25.ServiceInstance).(*simulator.ServiceInstance)
		ref := instance.Content.ExtensionManager
		if ref == nil {
			return
		}
		// The simulator stands a bare object there, with no operations.
		m := new(extensionManager)
		m.Self = *ref
		if bare, ok := r.Get(*ref).(*mo.ExtensionManager); ok {
			m.ExtensionList = bare.ExtensionList
		}
		r.Put(m)
	})
}

func (m *extensionManager) find(key string) int {
	for i := range m.ExtensionList {
		if m.ExtensionList[i].Key == key {
			return i
		}
	}
	return -1
}

func (m *extensionManager) RegisterExtension(ctx *simulator.Context, req *types.RegisterExtension) soap.HasFault {
	body := new(methods.RegisterExtensionBody)
	if req.Extension.Key == "" || m.find(req.Extension.Key) >= 0 {
		body.Fault_ = simulator.Fault("", &types.InvalidArgument{InvalidProperty: "extension.key"})
		return body
	}
	extension := req.Extension
	if extension.LastHeartbeatTime.IsZero() {
		extension.LastHeartbeatTime = time.Now()
	}
	m.ExtensionList = append(m.ExtensionList, extension)
	body.Res = new(types.RegisterExtensionResponse)
	return body
}

func (m *extensionManager) UpdateExtension(ctx *simulator.Context, req *types.UpdateExtension) soap.HasFault {
	body := new(methods.UpdateExtensionBody)
	i := m.find(req.Extension.Key)
	if i < 0 {
		body.Fault_ = simulator.Fault("", &types.NotFound{})
		return body
	}
	m.ExtensionList[i] = req.Extension
	body.Res = new(types.UpdateExtensionResponse)
	return body
}

func (m *extensionManager) UnregisterExtension(ctx *simulator.Context, req *types.UnregisterExtension) soap.HasFault {
	body := new(methods.UnregisterExtensionBody)
	i := m.find(req.ExtensionKey)
	if i < 0 {
		body.Fault_ = simulator.Fault("", &types.NotFound{})
		return body
	}
	m.ExtensionList = append(m.ExtensionList[:i], m.ExtensionList[i+1:]...)
	body.Res = new(types.UnregisterExtensionResponse)
	return body
}

func (m *extensionManager) FindExtension(ctx *simulator.Context, req *types.FindExtension) soap.HasFault {
	body := &methods.FindExtensionBody{Res: new(types.FindExtensionResponse)}
	if i := m.find(req.ExtensionKey); i >= 0 {
		extension := m.ExtensionList[i]
		body.Res.Returnval = &extension
	}
	return body
}
