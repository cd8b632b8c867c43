package main

import (
	"context"
	"fmt"
	"net/http"
	"net/url"
	"os/exec"
	"strconv"
	"sync"
	"time"
)

// The NFS client of the simulated hosts. Once a test names the NFS server's
// ports (control "nfs-server?nfs_port=N&mount_port=M"; nfs_port=0 turns the
// check off again), CreateNasDatastore mounts nothing the server does not
// really export to this host: the export must answer over NFS 3 (type
// "NFS", by its path: mounted and its root's attributes read) or NFS 4
// (type "NFS41", by its pseudo path: listed) from the host's address, as an
// ESXi mount would, before the datastore is made.
// The datastore then lies on the exported directory itself, so the files the
// hosts see are the server's.

var nfsServer = struct {
	sync.Mutex
	nfsPort, mountPort int
}{}

func init() {
	addControl("nfs-server", serveNFSServer)
}

func serveNFSServer(w http.ResponseWriter, r *http.Request) {
	nfsPort, err1 := strconv.Atoi(r.URL.Query().Get("nfs_port"))
	mountPort, err2 := strconv.Atoi(r.URL.Query().Get("mount_port"))
	if r.Method != http.MethodPost || err1 != nil || err2 != nil || nfsPort < 0 || mountPort < 0 {
		http.Error(w, `{"error":"POST nfs-server?nfs_port=N&mount_port=M"}`, http.StatusBadRequest)
		return
	}
	nfsServer.Lock()
	nfsServer.nfsPort, nfsServer.mountPort = nfsPort, mountPort
	nfsServer.Unlock()
	w.Header().Set("Content-Type", "application/json")
	fmt.Fprintf(w, `{"nfs_port":%d,"mount_port":%d}`, nfsPort, mountPort)
}

// checkNFSExport answers nil when the export answers, or when no NFS server
// was named; the server's reason otherwise.
func checkNFSExport(host, path, kind string) error {
	nfsServer.Lock()
	nfsPort, mountPort := nfsServer.nfsPort, nfsServer.mountPort
	nfsServer.Unlock()
	if nfsPort == 0 {
		return nil
	}
	// NFS 3 is spoken here (nfs3_probe.go); NFS 4.1 is listed by libnfs's
	// client program.
	probe := func() error { return probeNFS3(host, mountPort, nfsPort, path) }
	if isNFS41(kind) {
		query := url.Values{}
		query.Set("nfsport", strconv.Itoa(nfsPort))
		query.Set("version", "4")
		target := (&url.URL{Scheme: "nfs", Host: host, Path: path, RawQuery: query.Encode()}).String()
		probe = func() error {
			ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
			defer cancel()
			if out, err := exec.CommandContext(ctx, "nfs-ls", target).CombinedOutput(); err != nil {
				return fmt.Errorf("%v: %s", err, string(out))
			}
			return nil
		}
	}
	var last error
	// A server that has just been told of the export takes a moment to serve
	// it; one that says it does not serve it is believed sooner.
	start := time.Now()
	for {
		if last = probe(); last == nil {
			return nil
		}
		wait := 10 * time.Second
		if _, refused := last.(nfsRefusal); refused {
			wait = 2 * time.Second
		}
		if time.Since(start) > wait {
			return last
		}
		time.Sleep(250 * time.Millisecond)
	}
}

func isNFS41(kind string) bool {
	return kind == "NFS41"
}
