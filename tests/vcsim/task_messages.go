package main

import (
	"fmt"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// A failed task's info.error carries vCenter's own sentence in
// localizedMessage ("The name 'x' already exists."); the simulator put the Go
// type of the fault there ("*types.DuplicateName"), which no client of
// vCenter ever sees. Every answer that hands out a task has the message of
// its fault put right: the sentence vCenter says for the faults the
// extensions and the library raise, and no message for the others (a client
// then has the fault itself to tell the reason).

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		addSoapAfterAnyHook(localizeTaskFault)
	})
}

func localizeTaskFault(call *soapCall, status int, answer []byte) {
	task := taskOfAnswer(status, answer)
	if task == nil {
		return
	}
	var fault *types.LocalizedMethodFault
	simulator.Map.WithLock(task, func() {
		if task.Info.Error != nil {
			copied := *task.Info.Error
			fault = &copied
		}
	})
	if fault == nil || !strings.HasPrefix(fault.LocalizedMessage, "*types.") {
		return
	}
	fault.LocalizedMessage = vcenterMessage(fault.Fault)
	simulator.Map.Update(task, []types.PropertyChange{{Name: "info.error", Val: *fault}})
}

// vcenterMessage is vCenter's localized text of the fault; "" for a fault
// this table does not know.
func vcenterMessage(fault types.BaseMethodFault) string {
	switch f := fault.(type) {
	case *types.DuplicateName:
		return fmt.Sprintf("The name '%s' already exists.", f.Name)
	case *types.AlreadyExists:
		return fmt.Sprintf("The specified key, name, or identifier '%s' already exists.", f.Name)
	case *types.InvalidPowerState:
		return fmt.Sprintf("The attempted operation cannot be performed in the current state (%s).",
			powerStateText(f.ExistingState))
	case *types.InvalidState:
		return "The operation is not allowed in the current state."
	case *types.TaskInProgress:
		return "The operation is not allowed in the current state."
	case *types.FileAlreadyExists:
		return fmt.Sprintf("Cannot complete the operation because the file or folder %s already exists", f.File)
	case *types.FileNotFound:
		return fmt.Sprintf("File %s was not found", f.File)
	case *types.ManagedObjectNotFound:
		return fmt.Sprintf("The object 'vim.%s:%s' has already been deleted or has not been completely created",
			f.Obj.Type, f.Obj.Value)
	case *types.NotFound:
		return "The object or item referred to could not be found."
	case *types.InvalidArgument:
		return fmt.Sprintf("A specified parameter was not correct: %s", f.InvalidProperty)
	case *types.InvalidDeviceSpec:
		return fmt.Sprintf("Invalid configuration for device '%d'.", f.DeviceIndex)
	case *types.InvalidDatastorePath:
		return fmt.Sprintf("Invalid datastore path '%s'.", f.DatastorePath)
	case *types.NotSupported:
		return "The operation is not supported on the object."
	case *types.SystemError:
		return fmt.Sprintf("A general system error occurred: %s", f.Reason)
	case *types.NoPermission:
		return "Permission to perform this operation was denied."
	case *types.RequestCanceled:
		return "The task was canceled by a user."
	}
	return ""
}

func powerStateText(state types.VirtualMachinePowerState) string {
	switch state {
	case types.VirtualMachinePowerStatePoweredOn:
		return "Powered on"
	case types.VirtualMachinePowerStatePoweredOff:
		return "Powered off"
	case types.VirtualMachinePowerStateSuspended:
		return "Suspended"
	}
	return string(state)
}
