package main

import (
	"fmt"
	"os"
	"path/filepath"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Disks that ReconfigVM_Task creates get the files a host makes: a text
// descriptor naming one flat extent of the disk's capacity, and that extent
// as a sparse file. The simulator leaves both files empty, which no disk
// library can open.

// The reconfiguration task may still run when its answer goes out: the
// machines it touched are completed before the next call that reads.
var pendingDiskFiles = struct {
	sync.Mutex
	machines map[types.ManagedObjectReference]bool
}{machines: make(map[types.ManagedObjectReference]bool)}

func init() {
	addSoapAfterHook("ReconfigVM_Task", func(call *soapCall, status int, answer []byte) {
		pendingDiskFiles.Lock()
		pendingDiskFiles.machines[call.this()] = true
		pendingDiskFiles.Unlock()
		task := taskOfAnswer(status, answer)
		go func() {
			for i := 0; i < 3000 && task != nil; i++ {
				if taskFinished(task) {
					break
				}
				time.Sleep(10 * time.Millisecond)
			}
			completeDiskFiles()
		}()
	})
	for _, read := range []string{"RetrieveProperties", "RetrievePropertiesEx", "ContinueRetrievePropertiesEx",
		"WaitForUpdatesEx", "WaitForUpdates", "CheckForUpdates"} {
		addSoapBeforeHook(read, func(call *soapCall) { completeDiskFiles() })
	}
}

func taskFinished(task *simulator.Task) bool {
	var done bool
	simulator.Map.WithLock(task, func() {
		done = task.Info.State == types.TaskInfoStateSuccess || task.Info.State == types.TaskInfoStateError
	})
	return done
}

func completeDiskFiles() {
	pendingDiskFiles.Lock()
	defer pendingDiskFiles.Unlock()
	for ref := range pendingDiskFiles.machines {
		if vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine); ok {
			completeMachineDiskFiles(vm)
		}
	}
}

func completeMachineDiskFiles(vm *simulator.VirtualMachine) {
	simulator.Map.WithLock(vm, func() {
		for _, disk := range virtualDisks(vm.Config) {
			backing, ok := disk.Backing.(*types.VirtualDiskFlatVer2BackingInfo)
			if !ok {
				continue
			}
			flat, ok := diskDataPath(vm, backing.FileName)
			if !ok {
				continue
			}
			descriptor := flat[:len(flat)-len("-flat.vmdk")] + ".vmdk"
			if !emptyFile(descriptor) || !emptyFile(flat) {
				continue
			}
			capacity := disk.CapacityInBytes
			if capacity == 0 {
				capacity = disk.CapacityInKB * 1024
			}
			if err := writeFlatDisk(descriptor, flat, capacity); err != nil {
				fmt.Fprintf(os.Stderr, "disk files of %s: %v\n", backing.FileName, err)
			}
		}
	})
}

func emptyFile(path string) bool {
	info, err := os.Stat(path)
	return err == nil && info.Mode().IsRegular() && info.Size() == 0
}

func writeFlatDisk(descriptor, flat string, capacity int64) error {
	if capacity <= 0 {
		return nil
	}
	sectors := (capacity + 511) / 512
	text := fmt.Sprintf("# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n"+
		"# Extent description\nRW %d VMFS \"%s\"\n\n# The Disk Data Base\n#DDB\n\n"+
		"ddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"13\"\n", sectors, filepath.Base(flat))
	if err := os.WriteFile(descriptor, []byte(text), 0644); err != nil {
		return err
	}
	return os.Truncate(flat, sectors*512)
}
