package main

import (
	"context"
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"sort"
	"strings"
	"sync"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/session"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Controls that shape the inventory and tell what it holds, for tests that
// check the module's inventory answers against the truth:
//
//   - GET inventory: every managed entity straight from the simulator's
//     objects (never through a client), one JSON object each: "type", "moid",
//     "name", "parent" and what the type adds (see entityFacts);
//   - POST inventory-edit: a JSON array of edits in the body, run in order
//     through the simulator's own SOAP API (as an administrator would) or, for
//     states no operation sets (a host not responding, an orphaned machine),
//     on the objects themselves; the answer is the array of what each edit
//     made or changed (a moid, or "" for an edit that makes nothing). An edit
//     names an object by moid, or by "$N" for what edit N made.

var inventoryEditor = struct {
	sync.Mutex
	sdkURL             string
	username, password string
	client             *vim25.Client
}{}

func init() {
	addControl("inventory", serveInventory)
	addControl("inventory-edit", serveInventoryEdit)
}

// useInventoryEditor tells the edit control where the front serves SOAP, so
// that edits meet the same extensions as every client.
func useInventoryEditor(sdkURL, username, password string) {
	inventoryEditor.Lock()
	defer inventoryEditor.Unlock()
	inventoryEditor.sdkURL = sdkURL
	inventoryEditor.username = username
	inventoryEditor.password = password
}

func serveInventory(w http.ResponseWriter, r *http.Request) {
	var facts []map[string]interface{}
	for _, e := range simulator.Map.All("") {
		if f := entityFacts(e); f != nil {
			facts = append(facts, f)
		}
	}
	sort.Slice(facts, func(i, j int) bool { return facts[i]["moid"].(string) < facts[j]["moid"].(string) })
	writeControlJSON(w, http.StatusOK, facts)
}

func writeControlJSON(w http.ResponseWriter, status int, value interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(value)
}

func refValue(ref *types.ManagedObjectReference) string {
	if ref == nil {
		return ""
	}
	return ref.Value
}

func refValues(refs []types.ManagedObjectReference) []string {
	values := make([]string, 0, len(refs))
	for _, ref := range refs {
		values = append(values, ref.Value)
	}
	return values
}

// entityFacts describes one entity:
//   - every entity: "type", "moid", "name", "parent" (moid, "" at the root);
//   - Folder, StoragePod: "child_type", "children" (moids);
//   - HostSystem: "connection", "maintenance" (bool), "parent_type",
//     "networks", "datastores" (moids);
//   - VirtualMachine: "uuid", "instance_uuid", "template" (bool), "power",
//     "connection", "host", "pool", "vapp" (parentVApp), "disks" (count),
//     "disk_bytes" (sum of capacities), "networks" (moids);
//   - Datastore: "accessible" (bool);
//   - ResourcePool, VirtualApp: "owner" (compute resource), "vms"; a vApp
//     also "parent_folder".
func entityFacts(e mo.Entity) map[string]interface{} {
	f := map[string]interface{}{}
	simulator.Map.WithLock(e, func() {
		me := e.Entity()
		f["type"] = me.Self.Type
		f["moid"] = me.Self.Value
		f["name"] = me.Name
		f["parent"] = refValue(me.Parent)
		switch x := e.(type) {
		case *simulator.Folder:
			f["child_type"] = append([]string{}, x.ChildType...)
			f["children"] = refValues(x.ChildEntity)
		case *simulator.StoragePod:
			f["child_type"] = append([]string{}, x.ChildType...)
			f["children"] = refValues(x.ChildEntity)
		case *simulator.HostSystem:
			f["connection"] = string(x.Runtime.ConnectionState)
			f["maintenance"] = x.Runtime.InMaintenanceMode
			if x.Parent != nil {
				f["parent_type"] = x.Parent.Type
			}
			f["networks"] = refValues(x.Network)
			f["datastores"] = refValues(x.Datastore)
		case *simulator.VirtualMachine:
			vmFacts(x, f)
		case *simulator.Datastore:
			f["accessible"] = x.Summary.Accessible
		case *simulator.ResourcePool:
			f["owner"] = x.Owner.Value
			f["vms"] = refValues(x.Vm)
		case *simulator.VirtualApp:
			f["owner"] = x.Owner.Value
			f["vms"] = refValues(x.Vm)
			f["parent_folder"] = refValue(x.ParentFolder)
		}
	})
	return f
}

func vmFacts(vm *simulator.VirtualMachine, f map[string]interface{}) {
	f["power"] = string(vm.Runtime.PowerState)
	f["connection"] = string(vm.Runtime.ConnectionState)
	f["host"] = refValue(vm.Runtime.Host)
	f["pool"] = refValue(vm.ResourcePool)
	f["vapp"] = refValue(vm.ParentVApp)
	f["networks"] = refValues(vm.Network)
	if vm.Config == nil {
		return
	}
	f["uuid"] = vm.Config.Uuid
	f["instance_uuid"] = vm.Config.InstanceUuid
	f["template"] = vm.Config.Template
	disks, bytes := 0, int64(0)
	for _, device := range vm.Config.Hardware.Device {
		if disk, ok := device.(*types.VirtualDisk); ok {
			disks++
			if disk.CapacityInBytes != 0 {
				bytes += disk.CapacityInBytes
			} else {
				bytes += disk.CapacityInKB * 1024
			}
		}
	}
	f["disks"] = disks
	f["disk_bytes"] = bytes
}

type inventoryEdit struct {
	Op          string   `json:"op"`
	Object      string   `json:"object"`
	Objects     []string `json:"objects"`
	Parent      string   `json:"parent"`
	Folder      string   `json:"folder"`
	Pool        string   `json:"pool"`
	Host        string   `json:"host"`
	Datastore   string   `json:"datastore"`
	Name        string   `json:"name"`
	Disks       int      `json:"disks"`
	Networks    []string `json:"networks"`
	Connection  string   `json:"connection"`
	Maintenance bool     `json:"maintenance"`
	Count       int      `json:"count"`
}

func serveInventoryEdit(w http.ResponseWriter, r *http.Request) {
	var edits []inventoryEdit
	if err := json.NewDecoder(r.Body).Decode(&edits); err != nil {
		writeControlJSON(w, http.StatusBadRequest, map[string]string{"error": err.Error()})
		return
	}
	inventoryEditor.Lock()
	defer inventoryEditor.Unlock()
	ctx := context.Background()
	if inventoryEditor.client == nil {
		c, err := editorClient(ctx)
		if err != nil {
			writeControlJSON(w, http.StatusInternalServerError, map[string]string{"error": err.Error()})
			return
		}
		inventoryEditor.client = c
	}
	made := []string{}
	for i, edit := range edits {
		result, err := runEdit(ctx, inventoryEditor.client, edit, made)
		if err != nil {
			// A session the tests ended is renewed once.
			if c, cerr := editorClient(ctx); cerr == nil {
				inventoryEditor.client = c
				result, err = runEdit(ctx, c, edit, made)
			}
		}
		if err != nil {
			writeControlJSON(w, http.StatusInternalServerError,
				map[string]string{"error": fmt.Sprintf("edit %d (%s): %v", i, edit.Op, err)})
			return
		}
		made = append(made, result)
	}
	writeControlJSON(w, http.StatusOK, made)
}

func editorClient(ctx context.Context) (*vim25.Client, error) {
	u, err := url.Parse(inventoryEditor.sdkURL)
	if err != nil {
		return nil, err
	}
	c, err := vim25.NewClient(ctx, soap.NewClient(u, true))
	if err != nil {
		return nil, err
	}
	user := url.UserPassword(inventoryEditor.username, inventoryEditor.password)
	if err := session.NewManager(c).Login(ctx, user); err != nil {
		return nil, err
	}
	return c, nil
}

// entityRef is the reference of a moid (or "$N", what edit N made).
func entityRef(name string, made []string) (types.ManagedObjectReference, error) {
	if strings.HasPrefix(name, "$") {
		var i int
		if _, err := fmt.Sscanf(name, "$%d", &i); err != nil || i < 0 || i >= len(made) {
			return types.ManagedObjectReference{}, fmt.Errorf("no edit %s", name)
		}
		name = made[i]
	}
	for _, e := range simulator.Map.All("") {
		if ref := e.Reference(); ref.Value == name {
			return ref, nil
		}
	}
	return types.ManagedObjectReference{}, fmt.Errorf("no object %q", name)
}

func runEdit(ctx context.Context, c *vim25.Client, edit inventoryEdit, made []string) (string, error) {
	ref := func(name string) (types.ManagedObjectReference, error) { return entityRef(name, made) }
	switch edit.Op {
	case "folder", "datacenter":
		parent, err := ref(edit.Parent)
		if err != nil {
			return "", err
		}
		folder := object.NewFolder(c, parent)
		if edit.Op == "folder" {
			child, err := folder.CreateFolder(ctx, edit.Name)
			if err != nil {
				return "", err
			}
			return child.Reference().Value, nil
		}
		dc, err := folder.CreateDatacenter(ctx, edit.Name)
		if err != nil {
			return "", err
		}
		return dc.Reference().Value, nil
	case "move":
		into, err := ref(edit.Folder)
		if err != nil {
			return "", err
		}
		var refs []types.ManagedObjectReference
		for _, name := range edit.Objects {
			r, err := ref(name)
			if err != nil {
				return "", err
			}
			refs = append(refs, r)
		}
		task, err := object.NewFolder(c, into).MoveInto(ctx, refs)
		if err != nil {
			return "", err
		}
		return "", task.Wait(ctx)
	case "rename":
		target, err := ref(edit.Object)
		if err != nil {
			return "", err
		}
		task, err := object.NewCommon(c, target).Rename(ctx, edit.Name)
		if err != nil {
			return "", err
		}
		return target.Value, task.Wait(ctx)
	case "template":
		target, err := ref(edit.Object)
		if err != nil {
			return "", err
		}
		vm := object.NewVirtualMachine(c, target)
		if task, err := vm.PowerOff(ctx); err == nil {
			_ = task.Wait(ctx)
		}
		return target.Value, vm.MarkAsTemplate(ctx)
	case "pool", "vapp":
		parent, err := ref(edit.Parent)
		if err != nil {
			return "", err
		}
		pool := object.NewResourcePool(c, parent)
		if edit.Op == "pool" {
			child, err := pool.Create(ctx, edit.Name, types.DefaultResourceConfigSpec())
			if err != nil {
				return "", err
			}
			return child.Reference().Value, nil
		}
		folder, err := ref(edit.Folder)
		if err != nil {
			return "", err
		}
		app, err := pool.CreateVApp(ctx, edit.Name, types.DefaultResourceConfigSpec(), types.VAppConfigSpec{},
			object.NewFolder(c, folder))
		if err != nil {
			return "", err
		}
		return app.Reference().Value, nil
	case "vm":
		return createMachine(ctx, c, edit, ref)
	case "host-state":
		target, err := ref(edit.Object)
		if err != nil {
			return "", err
		}
		host, ok := simulator.Map.Get(target).(*simulator.HostSystem)
		if !ok {
			return "", fmt.Errorf("%s is not a host", target.Value)
		}
		simulator.Map.WithLock(host, func() {
			if edit.Connection != "" {
				host.Runtime.ConnectionState = types.HostSystemConnectionState(edit.Connection)
				host.Summary.Runtime = &host.Runtime
			}
			host.Runtime.InMaintenanceMode = edit.Maintenance
		})
		return target.Value, nil
	case "vm-state":
		target, err := ref(edit.Object)
		if err != nil {
			return "", err
		}
		vm, ok := simulator.Map.Get(target).(*simulator.VirtualMachine)
		if !ok {
			return "", fmt.Errorf("%s is not a machine", target.Value)
		}
		simulator.Map.WithLock(vm, func() {
			vm.Runtime.ConnectionState = types.VirtualMachineConnectionState(edit.Connection)
			vm.Summary.Runtime.ConnectionState = vm.Runtime.ConnectionState
		})
		return target.Value, nil
	}
	return "", fmt.Errorf("unknown edit %q", edit.Op)
}

// createMachine makes a machine with the given number of disks (1 GiB and
// more, each a little larger) and one network card on each network named.
func createMachine(ctx context.Context, c *vim25.Client, edit inventoryEdit,
	ref func(string) (types.ManagedObjectReference, error)) (string, error) {
	folderRef, err := ref(edit.Folder)
	if err != nil {
		return "", err
	}
	poolRef, err := ref(edit.Pool)
	if err != nil {
		return "", err
	}
	dsRef, err := ref(edit.Datastore)
	if err != nil {
		return "", err
	}
	dsName := ""
	if ds, ok := simulator.Map.Get(dsRef).(*simulator.Datastore); ok {
		simulator.Map.WithLock(ds, func() { dsName = ds.Name })
	}
	devices := object.VirtualDeviceList{}
	var changes []types.BaseVirtualDeviceConfigSpec
	if edit.Disks > 0 {
		controller, err := devices.CreateSCSIController("pvscsi")
		if err != nil {
			return "", err
		}
		devices = append(devices, controller)
		changes = append(changes, &types.VirtualDeviceConfigSpec{
			Operation: types.VirtualDeviceConfigSpecOperationAdd, Device: controller})
		scsi := controller.(types.BaseVirtualController)
		for i := 0; i < edit.Disks; i++ {
			disk := devices.CreateDisk(scsi, dsRef, "")
			// A datastore only: the simulator's placement names the file.
			disk.Backing.(*types.VirtualDiskFlatVer2BackingInfo).FileName = fmt.Sprintf("[%s]", dsName)
			disk.CapacityInKB = int64(1024*1024 + 1024*i)
			unit := int32(i)
			if i >= 7 {
				unit++ // unit 7 is the controller's own
			}
			disk.UnitNumber = &unit
			disk.Key = int32(-100 - i)
			changes = append(changes, &types.VirtualDeviceConfigSpec{
				Operation:     types.VirtualDeviceConfigSpecOperationAdd,
				FileOperation: types.VirtualDeviceConfigSpecFileOperationCreate,
				Device:        disk})
		}
	}
	for i, name := range edit.Networks {
		netRef, err := ref(name)
		if err != nil {
			return "", err
		}
		backing, err := networkBacking(ctx, c, netRef)
		if err != nil {
			return "", err
		}
		nic, err := devices.CreateEthernetCard("vmxnet3", backing)
		if err != nil {
			return "", err
		}
		nic.GetVirtualDevice().Key = int32(-200 - i)
		changes = append(changes, &types.VirtualDeviceConfigSpec{
			Operation: types.VirtualDeviceConfigSpecOperationAdd, Device: nic})
	}
	spec := types.VirtualMachineConfigSpec{
		Name:         edit.Name,
		GuestId:      "otherGuest64",
		Files:        &types.VirtualMachineFileInfo{VmPathName: fmt.Sprintf("[%s]", dsName)},
		DeviceChange: changes,
	}
	var host *object.HostSystem
	if edit.Host != "" {
		hostRef, err := ref(edit.Host)
		if err != nil {
			return "", err
		}
		host = object.NewHostSystem(c, hostRef)
	}
	task, err := object.NewFolder(c, folderRef).CreateVM(ctx, spec, object.NewResourcePool(c, poolRef), host)
	if err != nil {
		return "", err
	}
	info, err := task.WaitForResult(ctx, nil)
	if err != nil {
		return "", err
	}
	made, ok := info.Result.(types.ManagedObjectReference)
	if !ok {
		return "", fmt.Errorf("CreateVM_Task answered no machine")
	}
	return made.Value, nil
}

func networkBacking(ctx context.Context, c *vim25.Client, ref types.ManagedObjectReference) (types.BaseVirtualDeviceBackingInfo, error) {
	switch ref.Type {
	case "DistributedVirtualPortgroup":
		return object.NewDistributedVirtualPortgroup(c, ref).EthernetCardBackingInfo(ctx)
	case "Network":
		return object.NewNetwork(c, ref).EthernetCardBackingInfo(ctx)
	}
	return nil, fmt.Errorf("%s is not a network", ref.Value)
}
