package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// SetField as vCenter answers it. The simulator's
//   - appends a second value when a field is set again (vCenter replaces it),
//   - dies on an entity that does not exist (vCenter: ManagedObjectNotFound),
//   - sets a field on any entity (vCenter: InvalidArgument when the field is
//     defined for another type of object).

func init() {
	addRedirect(redirect{
		method:   "SetField",
		fromType: "CustomFieldsManager",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(customFieldsExtension), target)
		},
	})
}

type customFieldsExtension struct {
	proxyBase
}

func (e *customFieldsExtension) SetField(ctx *simulator.Context, req *types.SetField) soap.HasFault {
	body := new(methods.SetFieldBody)
	manager, ok := simulator.Map.Get(e.target()).(*simulator.CustomFieldsManager)
	if !ok {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: e.target()})
		return body
	}
	entity, ok := simulator.Map.Get(req.Entity).(mo.Entity)
	if !ok {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: req.Entity})
		return body
	}

	var answer soap.HasFault
	simulator.Map.WithLock(manager, func() {
		for _, field := range manager.Field {
			if field.Key == req.Key && field.ManagedObjectType != "" && field.ManagedObjectType != req.Entity.Type {
				body.Fault_ = simulator.Fault("A specified parameter was not correct: entity",
					&types.InvalidArgument{InvalidProperty: "entity"})
				answer = body
				return
			}
		}
		answer = manager.SetField(ctx, req)
	})
	if answer.Fault() != nil {
		return answer
	}

	simulator.Map.WithLock(entity, func() {
		e := entity.Entity()
		e.CustomValue = lastValuePerKey(e.CustomValue)
		e.Value = lastValuePerKey(e.Value)
	})
	return answer
}

// lastValuePerKey keeps one value per field: the last one set, in the place of
// the first.
func lastValuePerKey(values []types.BaseCustomFieldValue) []types.BaseCustomFieldValue {
	last := make(map[int32]types.BaseCustomFieldValue)
	for _, v := range values {
		last[v.GetCustomFieldValue().Key] = v
	}
	var kept []types.BaseCustomFieldValue
	seen := make(map[int32]bool)
	for _, v := range values {
		key := v.GetCustomFieldValue().Key
		if !seen[key] {
			seen[key] = true
			kept = append(kept, last[key])
		}
	}
	return kept
}
