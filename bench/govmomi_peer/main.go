// govmomi_peer: the peer of the management benchmark, govmomi's vSphere
// client doing what the module does, timed inside this process (its start
// is not counted).
//
//	govmomi_peer -url https://127.0.0.1:PORT/sdk -user U -password P -ca CERT.pem -runs N session
//	    N sessions: log in, read one property (the root folder's name), log out.
//	govmomi_peer ... walk hosts|vms  < nodes
//	    For each "type moid" line of stdin (an empty type and moid: the root
//	    folder), in order: log in, read the node's children for the view with
//	    one property-collector request, log out.
//
// Prints "ms <milliseconds> requests <n> rows <n>" on success.
package main

import (
	"bufio"
	"context"
	"flag"
	"fmt"
	"net/url"
	"os"
	"strings"
	"time"

	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/session"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

var (
	endpoint = flag.String("url", "", "the vSphere endpoint")
	user     = flag.String("user", "", "user name")
	password = flag.String("password", "", "password")
	caFile   = flag.String("ca", "", "PEM file of the certificates to trust")
	runs     = flag.Int("runs", 1, "sessions to time")
)

// The property paths of a machine's row, as the module's listing reads them.
var vmPaths = []string{"name", "config.uuid", "config.instanceUuid", "config.template", "config.hardware.device",
	"runtime.connectionState", "runtime.powerState", "runtime.host", "guest.guestFullName",
	"guest.toolsRunningStatus", "guest.net", "storage.perDatastoreUsage"}

type vsphere struct {
	client  *vim25.Client
	manager *session.Manager
}

func login(ctx context.Context) (*vsphere, error) {
	u, err := soap.ParseURL(*endpoint)
	if err != nil {
		return nil, err
	}
	u.User = url.UserPassword(*user, *password)
	sc := soap.NewClient(u, false)
	if *caFile != "" {
		if err := sc.SetRootCAs(*caFile); err != nil {
			return nil, err
		}
	}
	c, err := vim25.NewClient(ctx, sc)
	if err != nil {
		return nil, err
	}
	m := session.NewManager(c)
	if err := m.Login(ctx, u.User); err != nil {
		return nil, err
	}
	return &vsphere{c, m}, nil
}

func (v *vsphere) logout(ctx context.Context) error {
	err := v.manager.Logout(ctx)
	v.client.CloseIdleConnections()
	return err
}

func oneSession(ctx context.Context) error {
	v, err := login(ctx)
	if err != nil {
		return err
	}
	var root mo.Folder
	if err := property.DefaultCollector(v.client).RetrieveOne(ctx, v.client.ServiceContent.RootFolder,
		[]string{"name"}, &root); err != nil {
		return err
	}
	return v.logout(ctx)
}

func traversal(name, typ, path string, next ...string) *types.TraversalSpec {
	spec := &types.TraversalSpec{Type: typ, Path: path}
	spec.Name = name
	for _, n := range next {
		spec.SelectSet = append(spec.SelectSet, &types.SelectionSpec{Name: n})
	}
	return spec
}

// The children of one node for the view: the traversal from the node and the
// properties of each kind of child.
func childSpec(view, typ string, node types.ManagedObjectReference) types.PropertyFilterSpec {
	var selects []types.BaseSelectionSpec
	switch typ {
	case "Folder":
		selects = []types.BaseSelectionSpec{traversal("", "Folder", "childEntity")}
	case "Datacenter":
		folder := "hostFolder"
		if view == "vms" {
			folder = "vmFolder"
		}
		// The datacenter's folder itself is skipped: its children are shown.
		inner := traversal("", "Folder", "childEntity")
		outer := traversal("", "Datacenter", folder)
		outer.Skip = types.NewBool(true)
		outer.SelectSet = []types.BaseSelectionSpec{inner}
		selects = []types.BaseSelectionSpec{outer}
	case "ClusterComputeResource", "ComputeResource":
		pools := traversal("", "ResourcePool", "resourcePool")
		vms := traversal("", "ResourcePool", "vm")
		root := traversal("", "ComputeResource", "resourcePool")
		root.Skip = types.NewBool(true) // the root pool itself is not shown
		root.SelectSet = []types.BaseSelectionSpec{pools, vms}
		selects = []types.BaseSelectionSpec{traversal("", "ComputeResource", "host"), root}
	case "ResourcePool", "VirtualApp":
		selects = []types.BaseSelectionSpec{traversal("", "ResourcePool", "resourcePool"),
			traversal("", "ResourcePool", "vm")}
	case "HostSystem":
		selects = []types.BaseSelectionSpec{traversal("", "HostSystem", "vm")}
	}
	props := []types.PropertySpec{
		{Type: "Folder", PathSet: []string{"name"}},
		{Type: "Datacenter", PathSet: []string{"name"}},
		{Type: "ClusterComputeResource", PathSet: []string{"name"}},
		{Type: "ComputeResource", PathSet: []string{"name"}},
		{Type: "ResourcePool", PathSet: []string{"name"}},
		{Type: "VirtualApp", PathSet: []string{"name"}},
		{Type: "HostSystem", PathSet: []string{"name", "runtime"}},
		{Type: "VirtualMachine", PathSet: vmPaths},
	}
	return types.PropertyFilterSpec{
		ObjectSet: []types.ObjectSpec{{Obj: node, Skip: types.NewBool(true), SelectSet: selects}},
		PropSet:   props,
	}
}

func walk(ctx context.Context, view string, nodes [][2]string) (int, error) {
	rows := 0
	for _, n := range nodes {
		v, err := login(ctx)
		if err != nil {
			return rows, err
		}
		typ, ref := n[0], types.ManagedObjectReference{Type: n[0], Value: n[1]}
		if typ == "" {
			typ, ref = "Folder", v.client.ServiceContent.RootFolder
		}
		req := types.RetrieveProperties{This: v.client.ServiceContent.PropertyCollector,
			SpecSet: []types.PropertyFilterSpec{childSpec(view, typ, ref)}}
		res, err := methods.RetrieveProperties(ctx, v.client, &req)
		if err != nil {
			return rows, err
		}
		rows += len(res.Returnval)
		if err := v.logout(ctx); err != nil {
			return rows, err
		}
	}
	return rows, nil
}

func main() {
	flag.Parse()
	ctx := context.Background()
	start := time.Now()
	requests, rows := 0, 0
	var err error
	switch {
	case flag.NArg() == 1 && flag.Arg(0) == "session":
		for i := 0; i < *runs && err == nil; i++ {
			err = oneSession(ctx)
			requests++
		}
	case flag.NArg() == 2 && flag.Arg(0) == "walk":
		var nodes [][2]string
		scanner := bufio.NewScanner(os.Stdin)
		for scanner.Scan() {
			fields := strings.Fields(scanner.Text())
			if len(fields) == 2 {
				nodes = append(nodes, [2]string{fields[0], fields[1]})
			} else {
				nodes = append(nodes, [2]string{"", ""})
			}
		}
		start = time.Now()
		rows, err = walk(ctx, flag.Arg(1), nodes)
		requests = len(nodes)
	default:
		fmt.Fprintln(os.Stderr, "usage: govmomi_peer -url U -user U -password P [-ca F] [-runs N] session | walk hosts|vms")
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "FAILED", err)
		os.Exit(1)
	}
	fmt.Printf("ms %.1f requests %d rows %d\n", float64(time.Since(start).Microseconds())/1000, requests, rows)
}
