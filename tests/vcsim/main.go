// Command kestrum-vcsim is the vSphere endpoint of the tests: the simulator of
// the Go vSphere library, with the few operations it lacks, a fixed login, its
// own certificate and a small control interface for the tests.
//
// It prints its facts on stdout, one per line, then READY, and serves until it
// is signalled or its standard input closes, so that a test process that dies
// does not leave it behind.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"net/url"
	"os"
	"os/signal"
	"path/filepath"
	"sort"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	_ "github.com/vmware/govmomi/vapi/simulator"
)

type options struct {
	listen       string
	control      string
	esx          bool
	tls          bool
	username     string
	password     string
	certFile     string
	keyFile      string
	datastoreDir string
	version      string
	build        string
	bindWait     time.Duration
	stdinWatch   bool

	datacenters    int
	clusters       int
	clusterHosts   int
	standaloneHost int
	machines       int
	datastores     int
	pools          int
	folders        int
	portgroups     int
	apps           int
	pods           int
}

func parseOptions() *options {
	o := new(options)
	flag.StringVar(&o.listen, "listen", "127.0.0.1:0", "address of the vSphere endpoint (port 0 picks a free one)")
	flag.StringVar(&o.control, "control", "127.0.0.1:0", "plain-HTTP address of the test controls")
	flag.BoolVar(&o.esx, "esx", false, "simulate a standalone ESXi host instead of vCenter Server")
	flag.BoolVar(&o.tls, "tls", true, "serve HTTPS (false: plain HTTP)")
	flag.StringVar(&o.username, "username", "user", "the only user name that logs in")
	flag.StringVar(&o.password, "password", "pass", "the password of that user")
	flag.StringVar(&o.certFile, "cert", "", "PEM certificate; generated there (with -key) when the file does not exist")
	flag.StringVar(&o.keyFile, "key", "", "PEM private key of -cert")
	flag.StringVar(&o.datastoreDir, "datastore-dir", "", "directory under which the datastores are made (default: a new temporary directory)")
	flag.StringVar(&o.version, "version", "", "about.version to report (default: the model's)")
	flag.StringVar(&o.build, "build", "", "about.build to report (default: the model's)")
	flag.BoolVar(&o.stdinWatch, "exit-on-eof", true, "exit when standard input reaches its end")
	flag.DurationVar(&o.bindWait, "bind-wait", 10*time.Second, "how long to retry a fixed -listen port that is still in use")

	flag.IntVar(&o.datacenters, "dc", 1, "datacenters (vCenter)")
	flag.IntVar(&o.clusters, "cluster", 1, "clusters per datacenter (vCenter)")
	flag.IntVar(&o.clusterHosts, "host", 3, "hosts per cluster (vCenter)")
	flag.IntVar(&o.standaloneHost, "standalone-host", 1, "standalone hosts per datacenter (vCenter)")
	flag.IntVar(&o.machines, "vm", 2, "virtual machines per host or resource pool")
	flag.IntVar(&o.datastores, "ds", 1, "local datastores per datacenter")
	flag.IntVar(&o.pools, "pool", 1, "child resource pools per cluster (vCenter)")
	flag.IntVar(&o.folders, "folder", 0, "datacenters placed inside folders (vCenter)")
	flag.IntVar(&o.portgroups, "pg", 1, "distributed port groups per datacenter (vCenter)")
	flag.IntVar(&o.apps, "app", 0, "virtual apps per cluster (vCenter)")
	flag.IntVar(&o.pods, "pod", 0, "storage pods per datacenter (vCenter)")
	flag.Parse()
	return o
}

func newModel(o *options) *simulator.Model {
	var m *simulator.Model
	if o.esx {
		m = simulator.ESX()
	} else {
		m = simulator.VPX()
		m.Datacenter = o.datacenters
		m.Cluster = o.clusters
		m.ClusterHost = o.clusterHosts
		m.Host = o.standaloneHost
		m.Pool = o.pools
		m.Folder = o.folders
		m.Portgroup = o.portgroups
		m.App = o.apps
		m.Pod = o.pods
	}
	m.Machine = o.machines
	m.Datastore = o.datastores

	// The model's ServiceContent is a package-level value: copy it before
	// changing the about record.
	about := m.ServiceContent.About
	if o.version != "" {
		about.Version = o.version
		about.FullName = fmt.Sprintf("%s %s build-%s", about.Name, o.version, about.Build)
	}
	if o.build != "" {
		about.Build = o.build
		about.FullName = fmt.Sprintf("%s %s build-%s", about.Name, about.Version, o.build)
	}
	m.ServiceContent.About = about
	return m
}

// listenRetrying binds the endpoint. A restart asks for the port of the
// previous run, which the kernel may not have released yet.
func listenRetrying(address string, wait time.Duration) (net.Listener, error) {
	deadline := time.Now().Add(wait)
	for {
		l, err := net.Listen("tcp", address)
		if err == nil || time.Now().After(deadline) {
			return l, err
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// datastoreLines lists every datastore by name with the local directory that
// holds its files, so that "[name] path" can be mapped to a local file.
func datastoreLines() []string {
	var lines []string
	for _, e := range simulator.Map.All("Datastore") {
		ds := e.(*simulator.Datastore)
		lines = append(lines, fmt.Sprintf("DATASTORE %s %s", ds.Name, ds.Info.GetDatastoreInfo().Url))
	}
	sort.Strings(lines)
	return lines
}

func run(o *options) error {
	dsDir := o.datastoreDir
	if dsDir == "" {
		dir, err := ioutil.TempDir("", "kestrum-vcsim-")
		if err != nil {
			return err
		}
		defer os.RemoveAll(dir)
		dsDir = dir
	}
	dsDir, err := filepath.Abs(dsDir)
	if err != nil {
		return err
	}
	if err := os.MkdirAll(dsDir, 0700); err != nil {
		return err
	}
	// The model makes each datastore as a temporary directory: point the
	// temporary directory at the place the tests chose.
	if err := os.Setenv("TMPDIR", dsDir); err != nil {
		return err
	}

	model := newModel(o)
	if err := model.Create(); err != nil {
		model.Remove()
		return fmt.Errorf("cannot create the model: %v", err)
	}
	defer model.Remove()

	var cert *certificate
	if o.tls {
		certFile, keyFile := o.certFile, o.keyFile
		if certFile == "" {
			certFile = filepath.Join(dsDir, "vcsim-cert.pem")
		}
		if keyFile == "" {
			keyFile = filepath.Join(dsDir, "vcsim-key.pem")
		}
		cert, err = loadOrCreateCertificate(certFile, keyFile)
		if err != nil {
			return err
		}
	}

	service := model.Service
	service.RegisterEndpoints = true
	// A new Userinfo, not simulator.DefaultLogin: the session manager then
	// accepts this user and password only.
	service.Listen = &url.URL{Host: "127.0.0.1:0", User: url.UserPassword(o.username, o.password)}

	public, err := listenRetrying(o.listen, o.bindWait)
	if err != nil {
		return err
	}
	control, err := net.Listen("tcp", o.control)
	if err != nil {
		public.Close()
		return err
	}

	// The simulator's own server is left on an unused loopback port: the
	// tagging endpoint calls back into it. The tests talk to the front.
	inner := service.NewServer()
	defer inner.Close()

	front := newFront(service, model, cert, o.username, o.password)
	if err := front.serve(public, control); err != nil {
		return err
	}
	defer front.close()
	useInventoryEditor(front.sdkURL(), o.username, o.password)

	out := bufio.NewWriter(os.Stdout)
	fmt.Fprintf(out, "LISTEN %s\n", public.Addr().String())
	fmt.Fprintf(out, "CONTROL %s\n", control.Addr().String())
	fmt.Fprintf(out, "URL %s\n", front.sdkURL())
	if o.esx {
		fmt.Fprintf(out, "MODEL esx\n")
	} else {
		fmt.Fprintf(out, "MODEL vcenter\n")
	}
	if cert != nil {
		fmt.Fprintf(out, "THUMBPRINT %s\n", cert.thumbprint)
		fmt.Fprintf(out, "CERT %s\n", cert.certFile)
	}
	for _, line := range datastoreLines() {
		fmt.Fprintln(out, line)
	}
	fmt.Fprintln(out, "READY")
	if err := out.Flush(); err != nil {
		return err
	}

	// Nothing more is written on stdout: the reader may have stopped reading.
	waitForEnd(o.stdinWatch)
	return nil
}

func waitForEnd(stdinWatch bool) {
	done := make(chan struct{}, 2)
	if stdinWatch {
		go func() {
			_, _ = io.Copy(ioutil.Discard, os.Stdin)
			done <- struct{}{}
		}()
	}
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT, syscall.SIGHUP)
	go func() {
		<-signals
		done <- struct{}{}
	}()
	<-done
}

func main() {
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	log.SetOutput(os.Stderr)
	o := parseOptions()
	if err := run(o); err != nil {
		fmt.Fprintf(os.Stderr, "kestrum-vcsim: %v\n", err)
		fmt.Println("FAILED", err)
		os.Exit(1)
	}
}
