package main

import (
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"hash/maphash"
	"io"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"

	"github.com/google/uuid"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// What the simulator remembers of its disks' contents, as a vSphere host does
// for snapshots and changed block tracking.
//
// A disk's data lives in the local file "<name>-flat.vmdk" beside its
// descriptor, in the datastore's directory; the simulator makes no delta disks,
// so writes between snapshots land in that file. When a snapshot is taken, each
// of the machine's disks is read into an image: the content hash of every
// allocated block (data regions of the sparse file, by SEEK_DATA/SEEK_HOLE),
// the block contents themselves kept once per distinct content. With changed
// block tracking on, the snapshot also gives each disk a new change id, set on
// the disk backing's changeId both in the snapshot's configuration and in the
// machine's current one; the image stays known under that id after the
// snapshot is removed, as a host keeps its change tracking epochs.
// QueryChangedDiskAreas then compares two images block by block.

var (
	trackingBlockSize = flag.Int64("cbt-block", 64*1024,
		"granularity in bytes of changed block tracking (the extents QueryChangedDiskAreas reports)")
	// A host answers for a whole disk of a few GiB at once unless its
	// areas are too many for one answer; tests make pages small.
	trackingPageSize = flag.Int64("cbt-page", 4<<30,
		"bytes of a disk that one QueryChangedDiskAreas answer covers at most")
	trackingStallFrom = flag.Int64("cbt-stall-from", -1,
		"answers of QueryChangedDiskAreas for a startOffset at or beyond this cover nothing (length 0): a server that does not advance")
)

// blockHash names a block's content: two 64-bit keyed hashes (the
// runtime's AES-based hash, seeds made at start) of its bytes. SHA-256 ran at
// 400 MiB/s a core, this at several GiB/s; with 128 bits and seeds no one
// outside the process knows, two different blocks of a run do not meet.
type blockHash [16]byte

var blockHashSeeds = [2]maphash.Seed{maphash.MakeSeed(), maphash.MakeSeed()}

func hashOfBlock(data []byte) blockHash {
	var h blockHash
	binary.LittleEndian.PutUint64(h[:8], maphash.Bytes(blockHashSeeds[0], data))
	binary.LittleEndian.PutUint64(h[8:], maphash.Bytes(blockHashSeeds[1], data))
	return h
}

// diskImage is a disk's content at one moment.
type diskImage struct {
	capacity int64               // bytes, from the disk device
	fileSize int64               // size of the data file, restored on revert
	blocks   map[int64]blockHash // allocated blocks by index
}

// diskTracking is one disk's change tracking epoch: it begins when tracking is
// switched on and ends when it is switched off.
type diskTracking struct {
	epoch  string
	seq    int
	images map[string]*diskImage // by change id
}

type snapshotRecord struct {
	images map[int32]*diskImage // by device key
	memory bool
}

type machineRecord struct {
	tracking  map[int32]*diskTracking // by device key, while tracking is on
	snapshots map[types.ManagedObjectReference]*snapshotRecord
}

var diskState = struct {
	sync.Mutex
	machines map[types.ManagedObjectReference]*machineRecord
	content  map[blockHash][]byte
	// The image last read or written back of each data file, by local path:
	// what the next read compares the file with.
	lastRead map[string]*diskImage
}{
	machines: make(map[types.ManagedObjectReference]*machineRecord),
	content:  make(map[blockHash][]byte),
	lastRead: make(map[string]*diskImage),
}

// machineRecordOf gives the machine's record, made when missing. diskState held.
func machineRecordOf(vm types.ManagedObjectReference) *machineRecord {
	m := diskState.machines[vm]
	if m == nil {
		m = &machineRecord{
			tracking:  make(map[int32]*diskTracking),
			snapshots: make(map[types.ManagedObjectReference]*snapshotRecord),
		}
		diskState.machines[vm] = m
	}
	return m
}

// newChangeEpoch makes the first part of a change id in the form vSphere
// gives it: 16 hexadecimal pairs, a dash after the eighth.
func newChangeEpoch() string {
	var b [16]byte
	_, _ = rand.Read(b[:])
	pairs := make([]string, 16)
	for i := range b {
		pairs[i] = fmt.Sprintf("%02x", b[i])
	}
	return strings.Join(pairs[:8], " ") + "-" + strings.Join(pairs[8:], " ")
}

func (t *diskTracking) next(image *diskImage) string {
	t.seq++
	id := fmt.Sprintf("%s/%d", t.epoch, t.seq)
	t.images[id] = image
	return id
}

// virtualDisks lists the disks of a configuration.
func virtualDisks(config *types.VirtualMachineConfigInfo) []*types.VirtualDisk {
	if config == nil || config.Hardware.Device == nil {
		return nil
	}
	var disks []*types.VirtualDisk
	for _, device := range config.Hardware.Device {
		if disk, ok := device.(*types.VirtualDisk); ok {
			disks = append(disks, disk)
		}
	}
	return disks
}

func diskByKey(config *types.VirtualMachineConfigInfo, key int32) *types.VirtualDisk {
	for _, disk := range virtualDisks(config) {
		if disk.Key == key {
			return disk
		}
	}
	return nil
}

func diskCapacity(disk *types.VirtualDisk) int64 {
	if disk.CapacityInBytes > 0 {
		return disk.CapacityInBytes
	}
	return disk.CapacityInKB * 1024
}

func diskFileName(disk *types.VirtualDisk) string {
	if b, ok := disk.Backing.(types.BaseVirtualDeviceFileBackingInfo); ok {
		return b.GetVirtualDeviceFileBackingInfo().FileName
	}
	return ""
}

// setDiskChangeID sets the changeId of the backings that carry one.
func setDiskChangeID(disk *types.VirtualDisk, id string) {
	switch b := disk.Backing.(type) {
	case *types.VirtualDiskFlatVer2BackingInfo:
		b.ChangeId = id
	case *types.VirtualDiskRawDiskMappingVer1BackingInfo:
		b.ChangeId = id
	case *types.VirtualDiskSparseVer2BackingInfo:
		b.ChangeId = id
	case *types.VirtualDiskSeSparseBackingInfo:
		b.ChangeId = id
	}
}

func diskChangeID(disk *types.VirtualDisk) string {
	switch b := disk.Backing.(type) {
	case *types.VirtualDiskFlatVer2BackingInfo:
		return b.ChangeId
	case *types.VirtualDiskRawDiskMappingVer1BackingInfo:
		return b.ChangeId
	case *types.VirtualDiskSparseVer2BackingInfo:
		return b.ChangeId
	case *types.VirtualDiskSeSparseBackingInfo:
		return b.ChangeId
	}
	return ""
}

// diskDataPath maps a disk's descriptor "[ds] dir/name.vmdk" to the local
// data file "<datastore dir>/dir/name-flat.vmdk", as the simulator's disk
// manager names it.
func diskDataPath(vm *simulator.VirtualMachine, fileName string) (string, bool) {
	var p object.DatastorePath
	if !p.FromString(fileName) || p.Path == "" {
		return "", false
	}
	ds := datastoreByName(vm, p.Datastore)
	if ds == nil {
		return "", false
	}
	dir := ds.Info.GetDatastoreInfo().Url
	return filepath.Join(dir, strings.Replace(p.Path, ".vmdk", "-flat.vmdk", 1)), true
}

func datastoreByName(vm *simulator.VirtualMachine, name string) *simulator.Datastore {
	for _, ref := range vm.Datastore {
		if ds, ok := simulator.Map.Get(ref).(*simulator.Datastore); ok && ds.Name == name {
			return ds
		}
	}
	for _, e := range simulator.Map.All("Datastore") {
		if ds, ok := e.(*simulator.Datastore); ok && ds.Name == name {
			return ds
		}
	}
	return nil
}

const (
	seekData = 3 // SEEK_DATA
	seekHole = 4 // SEEK_HOLE
)

// readDiskImage reads the allocated blocks of a disk's data file. A missing
// file is an empty disk. diskState held.
//
// A host records changed areas as they are written; here any program may
// write the file (the VDDK stand-in, the tests, the simulator itself), so
// the file is compared with what was last read of it instead: a block whose
// bytes equal that image's block keeps its hash, only the others are hashed.
// Comparing is correct whoever wrote the file and however (in place, with
// the same size and time), and costs a read at memory speed; blocks are
// read, compared and hashed by several goroutines at once.
func readDiskImage(path string, capacity int64) (*diskImage, error) {
	image := &diskImage{capacity: capacity, blocks: make(map[int64]blockHash)}
	f, size, err := openDataFile(path)
	if err != nil {
		return nil, err
	}
	if f == nil {
		delete(diskState.lastRead, path)
		return image, nil
	}
	defer f.Close()
	image.fileSize = size
	limit := image.fileSize
	if limit > capacity {
		limit = capacity
	}
	blocks := allocatedBlocks(f, limit, *trackingBlockSize)
	hashes, err := hashBlocks(f, blocks, capacity, diskState.lastRead[path])
	if err != nil {
		return nil, err
	}
	for i, b := range blocks {
		image.blocks[b] = hashes[i].hash
		if hashes[i].data != nil {
			if _, known := diskState.content[hashes[i].hash]; !known {
				diskState.content[hashes[i].hash] = hashes[i].data
			}
		}
	}
	diskState.lastRead[path] = image
	return image, nil
}

// openDataFile opens a disk's data file and gives its size; a missing file
// gives no file and no error: the disk is empty.
func openDataFile(path string) (*os.File, int64, error) {
	f, err := os.Open(path)
	if os.IsNotExist(err) {
		return nil, 0, nil
	}
	if err != nil {
		return nil, 0, err
	}
	st, err := f.Stat()
	if err != nil {
		f.Close()
		return nil, 0, err
	}
	return f, st.Size(), nil
}

// readDiskAllocation gives which blocks of a disk's data file within [start,
// end) are allocated, without their contents (their hashes are left zero):
// enough to list the allocated areas there, not to compare with another
// image. A missing file is an empty disk.
func readDiskAllocation(path string, capacity, start, end int64) (*diskImage, error) {
	image := &diskImage{capacity: capacity, blocks: make(map[int64]blockHash)}
	f, size, err := openDataFile(path)
	if err != nil {
		return nil, err
	}
	if f == nil {
		return image, nil
	}
	defer f.Close()
	image.fileSize = size
	limit := image.fileSize
	if limit > end {
		limit = end
	}
	bs := *trackingBlockSize
	for _, b := range allocatedBlocksFrom(f, start/bs*bs, limit, bs) {
		image.blocks[b] = blockHash{}
	}
	return image, nil
}

// allocatedBlocks lists in ascending order the blocks of f below limit that
// hold data (by SEEK_DATA/SEEK_HOLE), each once.
func allocatedBlocks(f *os.File, limit, bs int64) []int64 {
	return allocatedBlocksFrom(f, 0, limit, bs)
}

// allocatedBlocksFrom lists the allocated blocks of f within [from, limit).
func allocatedBlocksFrom(f *os.File, from, limit, bs int64) []int64 {
	var blocks []int64
	for pos := from; pos < limit; {
		start, err := f.Seek(pos, seekData)
		if err != nil || start >= limit {
			break // no data from pos up to limit
		}
		end, err := f.Seek(start, seekHole)
		if err != nil || end > limit {
			end = limit
		}
		for b := start / bs; b*bs < end; b++ {
			if n := len(blocks); n == 0 || blocks[n-1] < b {
				blocks = append(blocks, b)
			}
		}
		pos = end
	}
	return blocks
}

// blockRead is one block's hash and, when it differs from the earlier image
// (or there is none), a copy of its bytes.
type blockRead struct {
	hash blockHash
	data []byte
}

// hashBlocks reads the blocks (bytes beyond the file's end read as zeros)
// and gives their hashes, in parallel. diskState held: the workers only read
// diskState.content and the earlier image.
func hashBlocks(f *os.File, blocks []int64, capacity int64, earlier *diskImage) ([]blockRead, error) {
	bs := *trackingBlockSize
	out := make([]blockRead, len(blocks))
	workers := runtime.NumCPU()
	if workers > 8 {
		workers = 8
	}
	// Work goes out in runs of blocks, so that each worker reads a stretch
	// of the file at a time.
	const run = 64
	var next int64
	var firstErr error
	var errOnce sync.Once
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			buf := make([]byte, bs)
			// Copies of changed blocks are cut from larger allocations
			// than one per block.
			var slab []byte
			keep := func(chunk []byte) []byte {
				if len(slab) < len(chunk) {
					slab = make([]byte, run*bs)
				}
				kept := slab[:len(chunk):len(chunk)]
				slab = slab[len(chunk):]
				copy(kept, chunk)
				return kept
			}
			for {
				from := int(atomic.AddInt64(&next, run) - run)
				if from >= len(blocks) {
					return
				}
				to := from + run
				if to > len(blocks) {
					to = len(blocks)
				}
				for i := from; i < to; i++ {
					b := blocks[i]
					n := bs
					if b*bs+n > capacity {
						n = capacity - b*bs
					}
					chunk := buf[:n]
					got, err := f.ReadAt(chunk, b*bs)
					if err != nil && err != io.EOF {
						errOnce.Do(func() { firstErr = err })
						return
					}
					for j := got; j < len(chunk); j++ {
						chunk[j] = 0
					}
					if earlier != nil {
						if hash, ok := earlier.blocks[b]; ok && bytes.Equal(diskState.content[hash], chunk) {
							out[i].hash = hash
							continue
						}
					}
					out[i].hash = hashOfBlock(chunk)
					out[i].data = keep(chunk)
				}
			}
		}()
	}
	wg.Wait()
	return out, firstErr
}

// writeDiskImage puts a disk's data file back as the image holds it: the
// holes stay holes. diskState held.
func writeDiskImage(path string, image *diskImage) error {
	f, err := os.OpenFile(path, os.O_RDWR|os.O_CREATE, 0644)
	if err != nil {
		return err
	}
	defer f.Close()
	if err := f.Truncate(0); err != nil {
		return err
	}
	bs := *trackingBlockSize
	for b, hash := range image.blocks {
		if _, err := f.WriteAt(diskState.content[hash], b*bs); err != nil {
			return err
		}
	}
	if err := f.Truncate(image.fileSize); err != nil {
		return err
	}
	diskState.lastRead[path] = image
	return nil
}

// changedExtents lists, within [start, end), the blocks whose content differs
// between the two images, or, without a base, the allocated blocks of the
// image; adjacent blocks are merged into one extent.
func changedExtents(base, image *diskImage, start, end int64) []types.DiskChangeExtent {
	bs := *trackingBlockSize
	var extents []types.DiskChangeExtent
	for b := start / bs; b*bs < end; b++ {
		hash, allocated := image.blocks[b]
		changed := allocated
		if base != nil {
			baseHash, baseAllocated := base.blocks[b]
			changed = allocated != baseAllocated || hash != baseHash
		}
		if !changed {
			continue
		}
		from, to := b*bs, (b+1)*bs
		if from < start {
			from = start
		}
		if to > end {
			to = end
		}
		if n := len(extents); n > 0 && extents[n-1].Start+extents[n-1].Length == from {
			extents[n-1].Length += to - from
		} else {
			extents = append(extents, types.DiskChangeExtent{Start: from, Length: to - from})
		}
	}
	return extents
}

// newDiskUUID gives a disk uuid in the form vSphere gives it.
func newDiskUUID() string {
	u := uuid.New().String()
	return "6000C29" + u[7:]
}

// fillDiskUUIDs gives every disk backing without a uuid one, as vSphere does
// when it makes the disk. The simulator leaves them empty.
func fillDiskUUIDs(vm *simulator.VirtualMachine) {
	if vm.Config == nil {
		return
	}
	for _, disk := range virtualDisks(vm.Config) {
		switch b := disk.Backing.(type) {
		case *types.VirtualDiskFlatVer2BackingInfo:
			if b.Uuid == "" {
				b.Uuid = newDiskUUID()
			}
		case *types.VirtualDiskRawDiskMappingVer1BackingInfo:
			if b.Uuid == "" {
				b.Uuid = newDiskUUID()
			}
		case *types.VirtualDiskSparseVer2BackingInfo:
			if b.Uuid == "" {
				b.Uuid = newDiskUUID()
			}
		case *types.VirtualDiskSeSparseBackingInfo:
			if b.Uuid == "" {
				b.Uuid = newDiskUUID()
			}
		}
	}
	if vm.Runtime.ConsolidationNeeded == nil {
		vm.Runtime.ConsolidationNeeded = types.NewBool(false)
	}
}
