package main

import (
	"bytes"
	"regexp"
	"sort"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// uuidSearch serves SearchIndex.FindAllByUuid, which the simulator lacks.
//
// It cannot take the SearchIndex's own place in the registry (the simulator
// reaches its SearchIndex by a type assertion, when registering a machine for
// example), so it lives beside it under its own reference, and the front hands
// it the FindAllByUuid requests sent to the real one (retarget). The request
// then still passes the simulator's session check and locking.
type uuidSearch struct {
	mo.SearchIndex
}

const uuidSearchValue = "kestrum-FindAllByUuid"

func newUUIDSearch() *uuidSearch {
	s := new(uuidSearch)
	s.Self = types.ManagedObjectReference{Type: "SearchIndex", Value: uuidSearchValue}
	return s
}

// retarget points the _this of a FindAllByUuid request at uuidSearch. A
// request to any other object is left alone, and fails as it would.
type retarget struct {
	this  *regexp.Regexp
	value string
}

func newRetarget(searchIndex types.ManagedObjectReference) *retarget {
	pattern := `(<(?:[A-Za-z_][\w.-]*:)?_this\b[^>]*>)\s*` + regexp.QuoteMeta(searchIndex.Value) +
		`\s*(</(?:[A-Za-z_][\w.-]*:)?_this\s*>)`
	return &retarget{this: regexp.MustCompile(pattern), value: searchIndex.Value}
}

func (r *retarget) apply(body []byte) []byte {
	return r.this.ReplaceAll(body, []byte("${1}"+uuidSearchValue+"${2}"))
}

// restore gives the answer back the SearchIndex's own reference, which a
// NotAuthenticated fault names.
func (r *retarget) restore(answer []byte) []byte {
	return bytes.ReplaceAll(answer, []byte(">"+uuidSearchValue+"<"), []byte(">"+r.value+"<"))
}

func (s *uuidSearch) FindAllByUuid(ctx *simulator.Context, req *types.FindAllByUuid) soap.HasFault {
	body := new(methods.FindAllByUuidBody)
	if req.Datacenter != nil {
		if _, ok := simulator.Map.Get(*req.Datacenter).(*simulator.Datacenter); !ok {
			body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: *req.Datacenter})
			return body
		}
	}
	body.Res = new(types.FindAllByUuidResponse)

	var found []types.ManagedObjectReference
	if req.VmSearch {
		byInstance := req.InstanceUuid != nil && *req.InstanceUuid
		for _, e := range simulator.Map.All("VirtualMachine") {
			vm := e.(*simulator.VirtualMachine)
			var uuid string
			ctx.WithLock(vm, func() {
				if vm.Config == nil {
					return
				}
				if byInstance {
					uuid = vm.Config.InstanceUuid
				} else {
					uuid = vm.Config.Uuid
				}
			})
			if uuid != "" && strings.EqualFold(uuid, req.Uuid) && inDatacenter(vm.Self, req.Datacenter) {
				found = append(found, vm.Self)
			}
		}
	} else {
		for _, e := range simulator.Map.All("HostSystem") {
			host := e.(*simulator.HostSystem)
			var uuid string
			ctx.WithLock(host, func() {
				if host.Summary.Hardware != nil {
					uuid = host.Summary.Hardware.Uuid
				}
			})
			if uuid != "" && strings.EqualFold(uuid, req.Uuid) && inDatacenter(host.Self, req.Datacenter) {
				found = append(found, host.Self)
			}
		}
	}

	sort.Slice(found, func(i, j int) bool { return found[i].Value < found[j].Value })
	body.Res.Returnval = found
	return body
}

// inDatacenter tells whether the entity lies below the datacenter; no
// datacenter means the whole inventory.
func inDatacenter(ref types.ManagedObjectReference, dc *types.ManagedObjectReference) bool {
	if dc == nil {
		return true
	}
	for depth := 0; depth < 64; depth++ {
		obj := simulator.Map.Get(ref)
		if obj == nil {
			return false
		}
		entity, ok := obj.(mo.Entity)
		if !ok {
			return false
		}
		parent := entity.Entity().Parent
		if parent == nil {
			return false
		}
		if *parent == *dc {
			return true
		}
		ref = *parent
	}
	return false
}
