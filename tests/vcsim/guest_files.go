package main

import (
	"crypto/rand"
	"encoding/hex"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"net/http"
	"net/url"
	"os"
	"path"
	"path/filepath"
	"regexp"
	"sort"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// The guest file manager without containers: each machine's guest file system
// is the local directory "guests/<machine moid>" under the datastore
// directory (-datastore-dir), made on first use. A guest operation needs the
// machine powered on (its tools count as running then) and the guest account
// below; MakeDirectoryInGuest, ListFilesInGuest and
// InitiateFileTransferToGuest work as on a Linux guest. The transfer URL is
// vCenter's form "https://*:PORT/guestFile?id=N&token=T" ("*" stands for the
// host the client called), good for one PUT of exactly the announced size
// within ten minutes.

const (
	guestUsername = "guestuser"
	guestPassword = "guestpass"

	guestListDefault = 50
	transferLifetime = 10 * time.Minute
)

var guestService struct {
	sync.Mutex
	service   *simulator.Service
	root      string
	transfers map[string]*guestTransfer
	next      int
}

type guestTransfer struct {
	id      string
	file    string
	size    int64
	expires time.Time
}

type guestFileManager struct {
	simulator.GuestFileManager
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		guestService.service = s
		guestService.root = filepath.Join(os.TempDir(), "guests")
		guestService.transfers = make(map[string]*guestTransfer)

		instance := r.Get(vim25.ServiceInstance).(*simulator.ServiceInstance)
		if instance.Content.GuestOperationsManager == nil {
			return
		}
		gom, ok := r.Get(*instance.Content.GuestOperationsManager).(*simulator.GuestOperationsManager)
		if !ok || gom.FileManager == nil {
			return
		}
		fm := new(guestFileManager)
		fm.Self = *gom.FileManager
		r.Put(fm)
		s.ServeMux.HandleFunc("/guestFile", serveGuestTransfer)
	})
}

// guestDir is the machine's guest file system, made on first use.
func guestDir(vm types.ManagedObjectReference) (string, error) {
	dir := filepath.Join(guestService.root, vm.Value)
	return dir, os.MkdirAll(dir, 0700)
}

// guestPath maps an absolute guest path into the machine's directory; a path
// cannot leave it.
func guestPath(root, p string) (string, bool) {
	if !path.IsAbs(p) {
		return "", false
	}
	return filepath.Join(root, filepath.FromSlash(path.Clean(p))), true
}

// prepareGuest checks the machine, its power state and the guest account, and
// gives the machine's guest directory.
func prepareGuest(ctx *simulator.Context, ref types.ManagedObjectReference, auth types.BaseGuestAuthentication) (string, types.BaseMethodFault) {
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		return "", &types.ManagedObjectNotFound{Obj: ref}
	}
	var state types.VirtualMachinePowerState
	ctx.WithLock(vm, func() { state = vm.Runtime.PowerState })
	if state != types.VirtualMachinePowerStatePoweredOn {
		return "", &types.InvalidPowerState{
			RequestedState: types.VirtualMachinePowerStatePoweredOn,
			ExistingState:  state,
		}
	}
	creds, ok := auth.(*types.NamePasswordAuthentication)
	if !ok || creds.Username != guestUsername || creds.Password != guestPassword {
		return "", new(types.InvalidGuestLogin)
	}
	dir, err := guestDir(ref)
	if err != nil {
		return "", &types.GuestOperationsUnavailable{}
	}
	return dir, nil
}

func guestFault(fault types.BaseMethodFault) *soap.Fault { return simulator.Fault("", fault) }

func (m *guestFileManager) MakeDirectoryInGuest(ctx *simulator.Context, req *types.MakeDirectoryInGuest) soap.HasFault {
	body := new(methods.MakeDirectoryInGuestBody)
	root, fault := prepareGuest(ctx, req.Vm, req.Auth)
	if fault != nil {
		body.Fault_ = guestFault(fault)
		return body
	}
	dir, ok := guestPath(root, req.DirectoryPath)
	if !ok {
		body.Fault_ = guestFault(&types.InvalidArgument{InvalidProperty: "directoryPath"})
		return body
	}
	if _, err := os.Lstat(dir); err == nil {
		body.Fault_ = guestFault(&types.FileAlreadyExists{FileFault: types.FileFault{File: req.DirectoryPath}})
		return body
	}
	var err error
	if req.CreateParentDirectories {
		err = os.MkdirAll(dir, 0755)
	} else {
		err = os.Mkdir(dir, 0755)
	}
	if err != nil {
		if os.IsNotExist(err) {
			body.Fault_ = guestFault(&types.FileNotFound{FileFault: types.FileFault{File: path.Dir(req.DirectoryPath)}})
		} else {
			body.Fault_ = guestFault(&types.CannotCreateFile{FileFault: types.FileFault{File: req.DirectoryPath}})
		}
		return body
	}
	body.Res = new(types.MakeDirectoryInGuestResponse)
	return body
}

func guestFileInfo(name string, fi os.FileInfo, file string) types.GuestFileInfo {
	kind := string(types.GuestFileTypeFile)
	attrs := &types.GuestPosixFileAttributes{}
	switch {
	case fi.Mode()&os.ModeSymlink != 0:
		kind = string(types.GuestFileTypeSymlink)
		if target, err := os.Readlink(file); err == nil {
			attrs.SymlinkTarget = target
		}
	case fi.IsDir():
		kind = string(types.GuestFileTypeDirectory)
	}
	mtime := fi.ModTime()
	attrs.ModificationTime = &mtime
	perms := int64(fi.Mode().Perm())
	attrs.Permissions = perms
	if st, ok := fi.Sys().(*syscall.Stat_t); ok {
		atime := time.Unix(st.Atim.Sec, st.Atim.Nsec)
		attrs.AccessTime = &atime
		owner, group := int32(st.Uid), int32(st.Gid)
		attrs.OwnerId = &owner
		attrs.GroupId = &group
	}
	return types.GuestFileInfo{Path: name, Type: kind, Size: fi.Size(), Attributes: attrs}
}

func (m *guestFileManager) ListFilesInGuest(ctx *simulator.Context, req *types.ListFilesInGuest) soap.HasFault {
	body := new(methods.ListFilesInGuestBody)
	root, fault := prepareGuest(ctx, req.Vm, req.Auth)
	if fault != nil {
		body.Fault_ = guestFault(fault)
		return body
	}
	target, ok := guestPath(root, req.FilePath)
	if !ok {
		body.Fault_ = guestFault(&types.InvalidArgument{InvalidProperty: "filePath"})
		return body
	}
	pattern := ".*"
	if req.MatchPattern != "" {
		pattern = req.MatchPattern
	}
	match, err := regexp.Compile("^(?:" + pattern + ")$")
	if err != nil {
		body.Fault_ = guestFault(&types.InvalidArgument{InvalidProperty: "matchPattern"})
		return body
	}
	if req.Index < 0 || req.MaxResults < 0 {
		body.Fault_ = guestFault(&types.InvalidArgument{InvalidProperty: "index"})
		return body
	}

	fi, err := os.Lstat(target)
	if err != nil {
		body.Fault_ = guestFault(&types.FileNotFound{FileFault: types.FileFault{File: req.FilePath}})
		return body
	}
	var files []types.GuestFileInfo
	if fi.IsDir() {
		entries, err := ioutil.ReadDir(target)
		if err != nil {
			body.Fault_ = guestFault(&types.GuestPermissionDenied{})
			return body
		}
		sort.Slice(entries, func(i, j int) bool { return entries[i].Name() < entries[j].Name() })
		for _, e := range entries {
			if match.MatchString(e.Name()) {
				files = append(files, guestFileInfo(e.Name(), e, filepath.Join(target, e.Name())))
			}
		}
	} else if match.MatchString(path.Base(req.FilePath)) {
		files = append(files, guestFileInfo(path.Base(req.FilePath), fi, target))
	}

	max := int(req.MaxResults)
	if max == 0 {
		max = guestListDefault
	}
	start := int(req.Index)
	if start > len(files) {
		start = len(files)
	}
	end := start + max
	if end > len(files) {
		end = len(files)
	}
	body.Res = &types.ListFilesInGuestResponse{
		Returnval: types.GuestListFileInfo{
			Files:     files[start:end],
			Remaining: int32(len(files) - end),
		},
	}
	return body
}

func (m *guestFileManager) InitiateFileTransferToGuest(ctx *simulator.Context, req *types.InitiateFileTransferToGuest) soap.HasFault {
	body := new(methods.InitiateFileTransferToGuestBody)
	root, fault := prepareGuest(ctx, req.Vm, req.Auth)
	if fault != nil {
		body.Fault_ = guestFault(fault)
		return body
	}
	file, ok := guestPath(root, req.GuestFilePath)
	if !ok || req.FileSize < 0 {
		body.Fault_ = guestFault(&types.InvalidArgument{InvalidProperty: "guestFilePath"})
		return body
	}
	if fi, err := os.Stat(path.Dir(file)); err != nil || !fi.IsDir() {
		body.Fault_ = guestFault(&types.FileNotFound{FileFault: types.FileFault{File: path.Dir(req.GuestFilePath)}})
		return body
	}
	if fi, err := os.Lstat(file); err == nil {
		if fi.IsDir() {
			body.Fault_ = guestFault(&types.NotAFile{FileFault: types.FileFault{File: req.GuestFilePath}})
			return body
		}
		if !req.Overwrite {
			body.Fault_ = guestFault(&types.FileAlreadyExists{FileFault: types.FileFault{File: req.GuestFilePath}})
			return body
		}
	}

	token := make([]byte, 16)
	if _, err := rand.Read(token); err != nil {
		body.Fault_ = guestFault(&types.SystemError{Reason: err.Error()})
		return body
	}
	guestService.Lock()
	guestService.next++
	transfer := &guestTransfer{
		id:      fmt.Sprint(guestService.next),
		file:    file,
		size:    req.FileSize,
		expires: time.Now().Add(transferLifetime),
	}
	key := hex.EncodeToString(token)
	guestService.transfers[key] = transfer
	listen := guestService.service.Listen
	guestService.Unlock()

	host := "*"
	if _, port, err := net.SplitHostPort(listen.Host); err == nil {
		host = net.JoinHostPort("*", port)
	}
	u := url.URL{
		Scheme:   listen.Scheme,
		Host:     host,
		Path:     "/guestFile",
		RawQuery: url.Values{"id": {transfer.id}, "token": {key}}.Encode(),
	}
	body.Res = &types.InitiateFileTransferToGuestResponse{Returnval: u.String()}
	return body
}

// takeTransfer hands out a live transfer once.
func takeTransfer(query url.Values) *guestTransfer {
	guestService.Lock()
	defer guestService.Unlock()
	key := query.Get("token")
	transfer := guestService.transfers[key]
	if transfer == nil || transfer.id != query.Get("id") {
		return nil
	}
	delete(guestService.transfers, key)
	if time.Now().After(transfer.expires) {
		return nil
	}
	return transfer
}

func serveGuestTransfer(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPut {
		w.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	transfer := takeTransfer(r.URL.Query())
	if transfer == nil {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	// The file changes only when the whole announced content arrived.
	tmp, err := ioutil.TempFile(path.Dir(transfer.file), ".upload-")
	if err != nil {
		w.WriteHeader(http.StatusInternalServerError)
		return
	}
	defer os.Remove(tmp.Name())
	n, err := io.Copy(tmp, io.LimitReader(r.Body, transfer.size+1))
	if cerr := tmp.Close(); err == nil {
		err = cerr
	}
	if err != nil || n != transfer.size {
		w.WriteHeader(http.StatusBadRequest)
		return
	}
	if err := os.Chmod(tmp.Name(), 0644); err != nil || os.Rename(tmp.Name(), transfer.file) != nil {
		w.WriteHeader(http.StatusInternalServerError)
		return
	}
	w.WriteHeader(http.StatusOK)
}
