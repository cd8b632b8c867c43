package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// vSphere keeps one value per extra configuration key: a ConfigSpec that
// names a key again replaces its value, and an empty value removes the key.
// The simulator appended every option it was given, so that a key could
// neither change nor go. After each machine creation and reconfiguration the
// machine's options are made what vCenter would keep.

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		addSoapAfterHook("CreateVM_Task", func(call *soapCall, status int, answer []byte) {
			if result, ok := taskSucceeded(taskOfAnswer(status, answer)); ok {
				if ref, ok := result.(types.ManagedObjectReference); ok {
					settleExtraConfig(ref)
				}
			}
		})
		addSoapAfterHook("ReconfigVM_Task", func(call *soapCall, status int, answer []byte) {
			if _, ok := taskSucceeded(taskOfAnswer(status, answer)); ok {
				settleExtraConfig(call.this())
			}
		})
	})
}

func settleExtraConfig(ref types.ManagedObjectReference) {
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	var settled []types.BaseOptionValue
	changed := false
	simulator.Map.WithLock(vm, func() {
		last := make(map[string]int)
		for i, option := range vm.Config.ExtraConfig {
			last[option.GetOptionValue().Key] = i
		}
		for i, option := range vm.Config.ExtraConfig {
			o := option.GetOptionValue()
			value, isText := o.Value.(string)
			if last[o.Key] != i || (isText && value == "") || o.Value == nil {
				changed = true
				continue
			}
			settled = append(settled, option)
		}
	})
	if changed {
		simulator.Map.Update(vm, []types.PropertyChange{{Name: "config.extraConfig", Val: settled}})
	}
}
