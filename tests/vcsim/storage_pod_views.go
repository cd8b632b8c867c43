package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// A recursive container view reaches the datastores of a datastore cluster
// (StoragePod), as vCenter's does; the simulator's view stopped at the pod,
// so every datastore in a cluster was missing from inventory-wide lists.

func init() {
	addRedirect(redirect{
		method:   "CreateContainerView",
		fromType: "ViewManager",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(podViews), target)
		},
	})
}

type podViews struct{ proxyBase }

func (p *podViews) CreateContainerView(ctx *simulator.Context, req *types.CreateContainerView) soap.HasFault {
	manager, ok := simulator.Map.Get(p.target()).(*simulator.ViewManager)
	if !ok {
		return &methods.CreateContainerViewBody{Fault_: simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})}
	}
	answer := manager.CreateContainerView(ctx, req)
	body, ok := answer.(*methods.CreateContainerViewBody)
	if !ok || body.Res == nil || !req.Recursive {
		return answer
	}
	view, ok := ctx.Session.Get(body.Res.Returnval).(*simulator.ContainerView)
	if !ok {
		return answer
	}
	wanted := func(ref types.ManagedObjectReference) bool {
		if len(req.Type) == 0 {
			return true
		}
		for _, kind := range req.Type {
			if kind == ref.Type || kind == "ManagedEntity" {
				return true
			}
		}
		return false
	}
	listed := map[types.ManagedObjectReference]bool{}
	for _, ref := range view.View {
		listed[ref] = true
	}
	for _, e := range simulator.Map.All("StoragePod") {
		pod, ok := e.(*simulator.StoragePod)
		if !ok || !below(pod.Self, req.Container) {
			continue
		}
		var children []types.ManagedObjectReference
		simulator.Map.WithLock(pod, func() { children = append(children, pod.ChildEntity...) })
		for _, child := range children {
			if wanted(child) && !listed[child] {
				listed[child] = true
				view.View = append(view.View, child)
			}
		}
	}
	return answer
}

// below tells whether ref lies inside container (or is it).
func below(ref, container types.ManagedObjectReference) bool {
	for depth := 0; depth < 64; depth++ {
		if ref == container {
			return true
		}
		e, ok := simulator.Map.Get(ref).(mo.Entity)
		if !ok {
			return false
		}
		var parent *types.ManagedObjectReference
		simulator.Map.WithLock(e, func() { parent = e.Entity().Parent })
		if parent == nil {
			return false
		}
		ref = *parent
	}
	return false
}
