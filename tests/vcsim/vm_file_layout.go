package main

import (
	"os"
	"path"
	"path/filepath"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// fixFileLayout names a machine's files by their path in the datastore, as
// vCenter does in "layoutEx": "[ds] dir/name.vmx". The simulator's
// RefreshStorageInfo lists the files of the machine's directory as
// "[ds] name.vmx", beside the disks it lists correctly. A listed file that
// turns out to be one already listed is dropped, unless a disk chain or a
// snapshot names its key. vm held.
func fixFileLayout(vm *simulator.VirtualMachine) {
	if vm.Config == nil {
		return
	}
	var home object.DatastorePath
	if !home.FromString(vm.Config.Files.VmPathName) {
		return
	}
	dir := home.Path
	if path.Ext(dir) == ".vmx" {
		dir = path.Dir(dir)
	}
	if dir == "" || dir == "." {
		return
	}
	ds := datastoreByName(vm, home.Datastore)
	if ds == nil {
		return
	}
	local := filepath.Join(ds.Info.GetDatastoreInfo().Url, dir)

	referenced := make(map[int32]bool)
	for _, disk := range vm.LayoutEx.Disk {
		for _, unit := range disk.Chain {
			for _, key := range unit.FileKey {
				referenced[key] = true
			}
		}
	}
	for _, snapshot := range vm.LayoutEx.Snapshot {
		referenced[snapshot.DataKey] = true
		referenced[snapshot.MemoryKey] = true
	}
	listed := make(map[string]bool)
	for _, file := range vm.LayoutEx.File {
		listed[file.Name] = true
	}

	var files []types.VirtualMachineFileLayoutExFileInfo
	for _, file := range vm.LayoutEx.File {
		var p object.DatastorePath
		if p.FromString(file.Name) && p.Datastore == home.Datastore && p.Path != "" && !strings.Contains(p.Path, "/") {
			if _, err := os.Stat(filepath.Join(local, p.Path)); err == nil {
				fixed := (&object.DatastorePath{Datastore: p.Datastore, Path: path.Join(dir, p.Path)}).String()
				if listed[fixed] && !referenced[file.Key] {
					continue
				}
				file.Name = fixed
			}
		}
		files = append(files, file)
	}
	vm.LayoutEx.File = files
}
