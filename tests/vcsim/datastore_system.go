package main

import (
	"fmt"
	"os"
	"regexp"
	"sort"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// Datastores as vCenter keeps them:
//   - every host has a datastore browser of its own ("datastoreBrowser"), which
//     searches the datastores the host mounts at the time of the search;
//   - a datastore lists every host that mounts it ("host"); the model makes a
//     shared datastore once per host and keeps only the last host;
//   - CreateNasDatastore names the datastore by its local path, records the
//     NFS server and export, and mounts an export that is already a datastore
//     of the datacenter under the same name on one more host. There is no NFS
//     here: the export's path must be a local directory, which then holds the
//     datastore's files (a server that does not export the path fails the
//     mount, as a vCenter mount of a missing export fails); once a test names
//     an NFS server (nas_nfs_check.go) the export must also answer over NFS;
//   - RemoveDatastore unmounts a datastore from one host and removes it from
//     the inventory with its last host; it is refused while machines of that
//     host live on it.

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		for _, e := range r.All("HostSystem") {
			host := e.(*simulator.HostSystem)
			installHostBrowser(r, host)
			installDatastoreSystem(r, host)
		}
		for _, e := range r.All("Datastore") {
			repairHostMounts(r, e.(*simulator.Datastore))
		}
	})
}

// ---- the host's datastore browser

type hostBrowser struct {
	simulator.HostDatastoreBrowser
	host types.ManagedObjectReference
}

func installHostBrowser(r *simulator.Registry, host *simulator.HostSystem) {
	ref := types.ManagedObjectReference{Type: "HostDatastoreBrowser", Value: "datastoreBrowser-" + host.Self.Value}
	if r.IsESX() {
		ref.Value = "ha-host-datastorebrowser"
	}
	b := &hostBrowser{host: host.Self}
	b.Self = ref
	r.Put(b)
	r.WithLock(host, func() { host.DatastoreBrowser = ref })
	b.refresh()
}

// refresh takes the host's datastores as they are now.
func (b *hostBrowser) refresh() {
	host, ok := simulator.Map.Get(b.host).(*simulator.HostSystem)
	if !ok {
		b.Datastore = nil
		return
	}
	simulator.Map.WithLock(host, func() {
		b.Datastore = append([]types.ManagedObjectReference(nil), host.Datastore...)
	})
}

func (b *hostBrowser) SearchDatastoreTask(req *types.SearchDatastore_Task) soap.HasFault {
	b.refresh()
	res := b.HostDatastoreBrowser.SearchDatastoreTask(req)
	if body, ok := res.(*methods.SearchDatastore_TaskBody); ok && body.Res != nil {
		fixSearchResults(body.Res.Returnval, req.SearchSpec)
	}
	return res
}

func (b *hostBrowser) SearchDatastoreSubFoldersTask(req *types.SearchDatastoreSubFolders_Task) soap.HasFault {
	b.refresh()
	res := b.HostDatastoreBrowser.SearchDatastoreSubFoldersTask(req)
	if body, ok := res.(*methods.SearchDatastoreSubFolders_TaskBody); ok && body.Res != nil {
		fixSearchResults(body.Res.Returnval, req.SearchSpec)
	}
	return res
}

// The simulator joins a folder below the datastore's root as "[ds]/name";
// vCenter writes "[ds] name".
var rootJoin = regexp.MustCompile(`^(\[[^\]]*\])/+`)

func fixFolderPath(p string) string {
	return rootJoin.ReplaceAllString(p, "$1 ")
}

// fixSearchResults mends the result of a finished search task in place: the
// folder paths, and the kinds of a template's configuration file and of a
// snapshot file, which the simulator reports as plain files.
func fixSearchResults(taskRef types.ManagedObjectReference, spec *types.HostDatastoreBrowserSearchSpec) {
	task, ok := simulator.Map.Get(taskRef).(*simulator.Task)
	if !ok {
		return
	}
	typed := spec != nil && spec.Details != nil && spec.Details.FileType
	fix := func(r *types.HostDatastoreBrowserSearchResults) {
		r.FolderPath = fixFolderPath(r.FolderPath)
		if !typed {
			return
		}
		for i, file := range r.File {
			plain, ok := file.(*types.FileInfo)
			switch {
			case !ok:
			case strings.HasSuffix(plain.Path, ".vmtx"):
				r.File[i] = &types.TemplateConfigFileInfo{VmConfigFileInfo: types.VmConfigFileInfo{FileInfo: *plain}}
			case strings.HasSuffix(plain.Path, ".vmsn"):
				r.File[i] = &types.VmSnapshotFileInfo{FileInfo: *plain}
			}
		}
	}
	simulator.Map.WithLock(task, func() {
		switch result := task.Info.Result.(type) {
		case types.HostDatastoreBrowserSearchResults:
			fix(&result)
			task.Info.Result = result
		case types.ArrayOfHostDatastoreBrowserSearchResults:
			for i := range result.HostDatastoreBrowserSearchResults {
				fix(&result.HostDatastoreBrowserSearchResults[i])
			}
			task.Info.Result = result
		}
	})
}

// ---- host mounts of a datastore

func hostMount(host types.ManagedObjectReference, path, accessMode string) types.DatastoreHostMount {
	return types.DatastoreHostMount{
		Key: host,
		MountInfo: types.HostMountInfo{
			Path:       path,
			AccessMode: accessMode,
			Mounted:    types.NewBool(true),
			Accessible: types.NewBool(true),
		},
	}
}

func repairHostMounts(r *simulator.Registry, ds *simulator.Datastore) {
	var hosts []types.ManagedObjectReference
	for _, e := range r.All("HostSystem") {
		host := e.(*simulator.HostSystem)
		r.WithLock(host, func() {
			if simulator.FindReference(host.Datastore, ds.Self) != nil {
				hosts = append(hosts, host.Self)
			}
		})
	}
	sort.Slice(hosts, func(i, j int) bool { return hosts[i].Value < hosts[j].Value })
	r.WithLock(ds, func() {
		url := ds.Info.GetDatastoreInfo().Url
		for i := range ds.Host {
			if ds.Host[i].MountInfo.Path == "" {
				ds.Host[i].MountInfo.Path = url
			}
		}
		for _, host := range hosts {
			if mountIndex(ds, host) < 0 {
				ds.Host = append(ds.Host, hostMount(host, url, string(types.HostMountModeReadWrite)))
			}
		}
		ds.Summary.MultipleHostAccess = types.NewBool(len(ds.Host) > 1)
	})
}

func mountIndex(ds *simulator.Datastore, host types.ManagedObjectReference) int {
	for i := range ds.Host {
		if ds.Host[i].Key == host {
			return i
		}
	}
	return -1
}

// ---- the host's datastore system

type datastoreSystem struct {
	simulator.HostDatastoreSystem
}

func installDatastoreSystem(r *simulator.Registry, host *simulator.HostSystem) {
	if host.ConfigManager.DatastoreSystem == nil {
		return
	}
	original, ok := r.Get(*host.ConfigManager.DatastoreSystem).(*simulator.HostDatastoreSystem)
	if !ok {
		return
	}
	dss := &datastoreSystem{HostDatastoreSystem: *original}
	r.Put(dss)
	dss.setHostDatastores(dss.hostDatastores())
}

// computeResource is the host's parent, cluster or not.
func computeResource(host *mo.HostSystem) (mo.Reference, *mo.ComputeResource) {
	if host.Parent == nil {
		return nil, nil
	}
	switch parent := simulator.Map.Get(*host.Parent).(type) {
	case *mo.ComputeResource:
		return parent, parent
	case *simulator.ClusterComputeResource:
		return parent, &parent.ComputeResource
	}
	return nil, nil
}

// datacenterOf walks up from an entity to its datacenter.
func datacenterOf(ref types.ManagedObjectReference) *simulator.Datacenter {
	for depth := 0; depth < 64; depth++ {
		obj := simulator.Map.Get(ref)
		if dc, ok := obj.(*simulator.Datacenter); ok {
			return dc
		}
		entity, ok := obj.(mo.Entity)
		if !ok || entity.Entity().Parent == nil {
			return nil
		}
		ref = *entity.Entity().Parent
	}
	return nil
}

// setHostDatastores gives the host and its datastore system a list each of
// their own: the simulator removes entries in place, and a shared backing
// array would leave a stale entry in the other.
func (dss *datastoreSystem) setHostDatastores(list []types.ManagedObjectReference) {
	host := dss.Host
	simulator.Map.WithLock(simulator.Map.Get(host.Self), func() {
		host.Datastore = append([]types.ManagedObjectReference(nil), list...)
	})
	dss.Datastore = append([]types.ManagedObjectReference(nil), list...)
}

func (dss *datastoreSystem) hostDatastores() []types.ManagedObjectReference {
	var list []types.ManagedObjectReference
	simulator.Map.WithLock(simulator.Map.Get(dss.Host.Self), func() {
		list = append(list, dss.Host.Datastore...)
	})
	return list
}

func nasFault(msg string, fault types.BaseMethodFault) soap.HasFault {
	return &methods.CreateNasDatastoreBody{Fault_: simulator.Fault(msg, fault)}
}

func isNFS(kind string) bool {
	return kind == string(types.HostFileSystemVolumeFileSystemTypeNFS) ||
		kind == string(types.HostFileSystemVolumeFileSystemTypeNFS41)
}

func nasVolume(ds *simulator.Datastore) *types.HostNasVolume {
	if info, ok := ds.Info.(*types.NasDatastoreInfo); ok {
		return info.Nas
	}
	return nil
}

func (dss *datastoreSystem) CreateNasDatastore(ctx *simulator.Context, req *types.CreateNasDatastore) soap.HasFault {
	spec := req.Spec
	switch {
	case spec.RemoteHost == "":
		return nasFault("", &types.InvalidArgument{InvalidProperty: "spec.remoteHost"})
	case spec.RemotePath == "":
		return nasFault("", &types.InvalidArgument{InvalidProperty: "spec.remotePath"})
	case spec.LocalPath == "" || strings.ContainsAny(spec.LocalPath, "/[]"):
		return nasFault("", &types.InvalidArgument{InvalidProperty: "spec.localPath"})
	}
	kind := spec.Type
	if kind == "" {
		kind = string(types.HostFileSystemVolumeFileSystemTypeNFS)
	}
	if !isNFS(kind) {
		return nasFault("", &types.InvalidArgument{InvalidProperty: "spec.type"})
	}
	mode := spec.AccessMode
	if mode != string(types.HostMountModeReadWrite) && mode != string(types.HostMountModeReadOnly) {
		return nasFault("", &types.InvalidArgument{InvalidProperty: "spec.accessMode"})
	}
	if err := checkNFSExport(spec.RemoteHost, spec.RemotePath, kind); err != nil {
		msg := fmt.Sprintf("NFS mount %s:%s failed: %v", spec.RemoteHost, spec.RemotePath, err)
		return nasFault(msg, &types.PlatformConfigFault{Text: msg})
	}
	if fi, err := os.Stat(spec.RemotePath); err != nil || !fi.IsDir() {
		msg := fmt.Sprintf("NFS mount %s:%s failed: The NFS server does not export the path.",
			spec.RemoteHost, spec.RemotePath)
		return nasFault(msg, &types.PlatformConfigFault{Text: msg})
	}

	// Already mounted here, by name or by export.
	for _, ref := range dss.hostDatastores() {
		ds, ok := simulator.Map.Get(ref).(*simulator.Datastore)
		if !ok {
			continue
		}
		if ds.Name == spec.LocalPath {
			return nasFault("", &types.DuplicateName{Name: ds.Name, Object: ds.Self})
		}
		if nas := nasVolume(ds); nas != nil && nas.RemoteHost == spec.RemoteHost && nas.RemotePath == spec.RemotePath {
			return nasFault("", &types.AlreadyExists{Name: ds.Name})
		}
	}

	// The same export under the same name elsewhere in the datacenter: one
	// more host mounts it.
	if dc := datacenterOf(dss.Host.Self); dc != nil {
		for _, ref := range dc.Datastore {
			ds, ok := simulator.Map.Get(ref).(*simulator.Datastore)
			if !ok || ds.Name != spec.LocalPath {
				continue
			}
			nas := nasVolume(ds)
			if nas == nil || nas.RemoteHost != spec.RemoteHost || nas.RemotePath != spec.RemotePath {
				return nasFault("", &types.DuplicateName{Name: ds.Name, Object: ds.Self})
			}
			dss.mount(ctx, ds, mode)
			return &methods.CreateNasDatastoreBody{Res: &types.CreateNasDatastoreResponse{Returnval: ds.Self}}
		}
	}

	created := dss.HostDatastoreSystem.CreateLocalDatastore(ctx, &types.CreateLocalDatastore{
		This: dss.Self,
		Name: spec.LocalPath,
		Path: spec.RemotePath,
	})
	if f := created.Fault(); f != nil {
		return &methods.CreateNasDatastoreBody{Fault_: f}
	}
	ref := created.(*methods.CreateLocalDatastoreBody).Res.Returnval
	// The simulator shares the host's list with its datastore system.
	dss.setHostDatastores(dss.Datastore)
	ds := simulator.Map.Get(ref).(*simulator.Datastore)
	ctx.WithLock(ds, func() {
		local := ds.Info.GetDatastoreInfo()
		ds.Info = &types.NasDatastoreInfo{
			DatastoreInfo: *local,
			Nas: &types.HostNasVolume{
				HostFileSystemVolume: types.HostFileSystemVolume{
					Type:     kind,
					Name:     spec.LocalPath,
					Capacity: ds.Summary.Capacity,
				},
				RemoteHost:      spec.RemoteHost,
				RemotePath:      spec.RemotePath,
				RemoteHostNames: spec.RemoteHostNames,
			},
		}
		ds.Summary.Type = kind
		for i := range ds.Host {
			ds.Host[i].MountInfo.AccessMode = mode
		}
	})
	return &methods.CreateNasDatastoreBody{Res: &types.CreateNasDatastoreResponse{Returnval: ref}}
}

// mount adds an existing datastore to this host.
func (dss *datastoreSystem) mount(ctx *simulator.Context, ds *simulator.Datastore, mode string) {
	ctx.WithLock(ds, func() {
		ds.Host = append(ds.Host, hostMount(dss.Host.Self, ds.Info.GetDatastoreInfo().Url, mode))
		ds.Summary.MultipleHostAccess = types.NewBool(len(ds.Host) > 1)
	})
	dss.setHostDatastores(append(dss.hostDatastores(), ds.Self))
	if parent, cr := computeResource(dss.Host); cr != nil {
		simulator.Map.AddReference(parent, &cr.Datastore, ds.Self)
	}
}

func removeFault(msg string, fault types.BaseMethodFault) soap.HasFault {
	return &methods.RemoveDatastoreBody{Fault_: simulator.Fault(msg, fault)}
}

func (dss *datastoreSystem) RemoveDatastore(ctx *simulator.Context, req *types.RemoveDatastore) soap.HasFault {
	ds, ok := simulator.Map.Get(req.Datastore).(*simulator.Datastore)
	if !ok {
		return removeFault("", &types.ManagedObjectNotFound{Obj: req.Datastore})
	}
	hostRef := dss.Host.Self
	if simulator.FindReference(dss.hostDatastores(), ds.Self) == nil {
		return removeFault(fmt.Sprintf("datastore %s is not mounted on %s", ds.Name, dss.Host.Name),
			&types.NotFound{})
	}
	for _, vmRef := range ds.Vm {
		vm, ok := simulator.Map.Get(vmRef).(*simulator.VirtualMachine)
		if !ok {
			continue
		}
		var onHost bool
		ctx.WithLock(vm, func() { onHost = vm.Runtime.Host != nil && *vm.Runtime.Host == hostRef })
		if onHost {
			return removeFault("", &types.ResourceInUse{Type: ds.Self.Type, Name: ds.Name})
		}
	}

	var last bool
	ctx.WithLock(ds, func() { last = len(ds.Host) <= 1 })
	if last {
		// Gone from the inventory with its last host.
		taskRef := ds.DestroyTask(ctx, &types.Destroy_Task{This: ds.Self}).(*methods.Destroy_TaskBody).Res.Returnval
		if task, ok := simulator.Map.Get(taskRef).(*simulator.Task); ok && task.Info.Error != nil {
			return removeFault("", task.Info.Error.Fault)
		}
	} else {
		ctx.WithLock(ds, func() {
			if i := mountIndex(ds, hostRef); i >= 0 {
				ds.Host = append(ds.Host[:i], ds.Host[i+1:]...)
			}
			ds.Summary.MultipleHostAccess = types.NewBool(len(ds.Host) > 1)
		})
		if parent, cr := computeResource(dss.Host); cr != nil && !mountedByAny(ds, cr.Host) {
			simulator.Map.RemoveReference(parent, &cr.Datastore, ds.Self)
		}
	}
	remaining := dss.hostDatastores()
	simulator.RemoveReference(&remaining, ds.Self)
	dss.setHostDatastores(remaining)
	return &methods.RemoveDatastoreBody{Res: new(types.RemoveDatastoreResponse)}
}

func mountedByAny(ds *simulator.Datastore, hosts []types.ManagedObjectReference) bool {
	for _, host := range hosts {
		if mountIndex(ds, host) >= 0 {
			return true
		}
	}
	return false
}
