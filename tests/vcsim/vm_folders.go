package main

import (
	"bytes"
	"encoding/xml"
	"fmt"
	"os"
	"path"
	"regexp"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Where vCenter puts a new machine's files and its new disks, when the
// client names a datastore only ("[ds]"):
//   - CreateVM_Task makes the machine's folder named after it, or
//     "<name>_1", "<name>_2", ... when a folder of that name exists (a
//     machine set aside or unregistered still holds it); the simulator made
//     "<name> (0)";
//   - a new disk goes into the machine's own folder as "<name>.vmdk",
//     "<name>_1.vmdk", ...; the simulator put it into the folder named after
//     the machine, which may be another machine's: deleting that machine
//     then deleted the new one's disks.
// Both are settled by naming the files in the request before the simulator
// reads it. A disk on another datastore than the machine's files goes into a
// folder of the same name there, which the host makes (the simulator did not:
// the disk's creation failed with FileNotFound).

func init() {
	addRequestRewrite("CreateVM_Task", placeNewMachine)
	addRequestRewrite("ReconfigVM_Task", placeNewDisks)
}

// A vmPathName or fileName element that names a datastore only.
var datastoreOnlyElement = regexp.MustCompile(
	`(<(?:[\w.-]+:)?(fileName|vmPathName)\b[^<>]*>)\s*\[[^\]<]*\]\s*(</(?:[\w.-]+:)?(?:fileName|vmPathName)>)`)

func placeNewMachine(body []byte) []byte {
	method, ok := decodeRequest(body)
	if !ok {
		return body
	}
	req, ok := method.Body.(*types.CreateVM_Task)
	if !ok || req.Config.Files == nil || req.Config.Name == "" {
		return body
	}
	var vmx object.DatastorePath
	if !vmx.FromString(req.Config.Files.VmPathName) || vmx.Path != "" {
		return body
	}
	dc := datacenterOf(req.This)
	root, ok := datastoreRoot(dc, vmx.Datastore)
	if !ok {
		return body
	}
	name := folderName(req.Config.Name)
	folders := map[string]string{vmx.Datastore: freeEntry(root, name)}
	body = replaceDatastoreOnly(body, "vmPathName",
		[]string{fmt.Sprintf("[%s] %s/%s.vmx", vmx.Datastore, folders[vmx.Datastore], name)})
	return replaceDatastoreOnly(body, "fileName", newDiskNames(req.Config.DeviceChange, dc, name, folders[vmx.Datastore],
		folders))
}

func placeNewDisks(body []byte) []byte {
	method, ok := decodeRequest(body)
	if !ok {
		return body
	}
	req, ok := method.Body.(*types.ReconfigVM_Task)
	if !ok {
		return body
	}
	vm, ok := simulator.Map.Get(req.This).(*simulator.VirtualMachine)
	if !ok {
		return body
	}
	var vmxPath, vmName string
	simulator.Map.WithLock(vm, func() {
		if vm.Config != nil {
			vmxPath, vmName = vm.Config.Files.VmPathName, vm.Config.Name
		}
	})
	var vmx object.DatastorePath
	if !vmx.FromString(vmxPath) || vmx.Path == "" {
		return body
	}
	dir := vmx.Path
	if path.Ext(dir) == ".vmx" {
		dir = path.Dir(dir)
	}
	folders := map[string]string{vmx.Datastore: dir}
	return replaceDatastoreOnly(body, "fileName",
		newDiskNames(req.Spec.DeviceChange, datacenterOf(vm.Self), folderName(vmName), path.Base(dir), folders))
}

// newDiskNames gives, for each backing of the changes that names a datastore
// only, in their order, the file a host makes for it: a free
// "<name>[_N].vmdk" in the machine's folder of that datastore for a disk
// created; "" (left as it is) for anything else. folders holds the
// machine's folder per datastore and gets those made for the request, named
// after home, the folder of the machine's files.
func newDiskNames(changes []types.BaseVirtualDeviceConfigSpec, dc *simulator.Datacenter, name, home string,
	folders map[string]string) []string {
	var names []string
	taken := map[string]bool{}
	for _, change := range changes {
		c := change.GetVirtualDeviceConfigSpec()
		if c.Device == nil {
			continue
		}
		backing, ok := c.Device.GetVirtualDevice().Backing.(types.BaseVirtualDeviceFileBackingInfo)
		if !ok {
			continue
		}
		var file object.DatastorePath
		if !file.FromString(backing.GetVirtualDeviceFileBackingInfo().FileName) || file.Path != "" {
			continue
		}
		_, isDisk := c.Device.(*types.VirtualDisk)
		root, known := datastoreRoot(dc, file.Datastore)
		if !isDisk || !known || c.Operation != types.VirtualDeviceConfigSpecOperationAdd ||
			c.FileOperation != types.VirtualDeviceConfigSpecFileOperationCreate {
			names = append(names, "")
			continue
		}
		folder, ok := folders[file.Datastore]
		if !ok {
			// The host makes the machine's folder on a datastore that holds
			// none of its files yet.
			folder = freeEntry(root, home)
			folders[file.Datastore] = folder
			_ = os.MkdirAll(path.Join(root, folder), 0755)
		}
		disk := freeDiskName(path.Join(root, folder), name, taken)
		names = append(names, fmt.Sprintf("[%s] %s/%s", file.Datastore, folder, disk))
	}
	return names
}

// freeEntry is base, or base_1, base_2, ...: the first that does not exist
// in dir.
func freeEntry(dir, base string) string {
	for n := 0; ; n++ {
		candidate := base
		if n > 0 {
			candidate = fmt.Sprintf("%s_%d", base, n)
		}
		if _, err := os.Lstat(path.Join(dir, candidate)); os.IsNotExist(err) {
			return candidate
		}
	}
}

func freeDiskName(dir, name string, taken map[string]bool) string {
	for n := 0; ; n++ {
		candidate := name + ".vmdk"
		if n > 0 {
			candidate = fmt.Sprintf("%s_%d.vmdk", name, n)
		}
		key := path.Join(dir, candidate)
		if taken[key] {
			continue
		}
		if _, err := os.Lstat(key); os.IsNotExist(err) {
			taken[key] = true
			return candidate
		}
	}
}

// folderName is a machine name as a host writes it into file names.
func folderName(name string) string {
	return strings.NewReplacer("%", "%25", "/", "%2f", "\\", "%5c").Replace(name)
}

func datastoreRoot(dc *simulator.Datacenter, name string) (string, bool) {
	if dc == nil {
		return "", false
	}
	ds, ok := simulator.Map.FindByName(name, dc.Datastore).(*simulator.Datastore)
	if !ok {
		return "", false
	}
	return ds.Info.GetDatastoreInfo().Url, true
}

// replaceDatastoreOnly gives the i-th datastore-only element of that name the
// text names[i] ("" leaves it). The body stays as it is unless the request
// holds exactly as many such elements as names were given.
func replaceDatastoreOnly(body []byte, element string, names []string) []byte {
	var selected [][]int
	for _, m := range datastoreOnlyElement.FindAllSubmatchIndex(body, -1) {
		if string(body[m[4]:m[5]]) == element {
			selected = append(selected, m)
		}
	}
	if len(selected) == 0 || len(selected) != len(names) {
		return body
	}
	var out bytes.Buffer
	last := 0
	for i, m := range selected {
		if names[i] == "" {
			continue
		}
		out.Write(body[last:m[3]])
		_ = xml.EscapeText(&out, []byte(names[i]))
		out.Write(body[m[6]:m[7]])
		last = m[1]
	}
	out.Write(body[last:])
	return out.Bytes()
}
