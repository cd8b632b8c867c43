package main

import (
	"flag"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// What vCenter's inventory carries and the simulator leaves empty or lacks:
//
//   - a cluster's "configuration" (the older ClusterConfigInfo) with its DRS
//     settings, which vCenter keeps beside "configurationEx";
//   - a distributed switch's uplink port group: named in the switch's
//     config.uplinkPortgroup; every port group says in its configuration
//     whether it is an uplink one;
//   - vApp membership as vCenter shows it: a machine of a vApp names it in
//     "parentVApp" and sits in no VM folder; the vApp itself is listed in its
//     parent folder. The simulator's own bookkeeping still names the folder as
//     the machine's "parent", which its operations on machines rely on;
//   - ClusterComputeResource.GetResourceUsage, the cluster's capacity and use.
//
// The first three are filled in once the model is made, for the objects of the
// model.

var (
	drsOff = flag.String("drs-off", "",
		"comma-separated names of clusters whose DRS is disabled (vCenter model)")
	portgroupUplinkFlag = flag.Bool("pg-uplink-flag", true,
		"mark uplink port groups with config.uplink, as vCenter 6.5 and later do; false leaves the mark out, as earlier versions")
)

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		fillClusterConfiguration(r)
		fillUplinkPortgroups(r)
		placeVAppMachines(r)
	})
	addRedirect(redirect{
		method:   "GetResourceUsage",
		fromType: "ClusterComputeResource",
		newProxy: func(target types.ManagedObjectReference) mo.Reference {
			return proxyFor(new(clusterUsage), target)
		},
	})
}

func namedIn(list, name string) bool {
	for _, item := range strings.Split(list, ",") {
		if strings.TrimSpace(item) == name && name != "" {
			return true
		}
	}
	return false
}

// fillClusterConfiguration gives every cluster the DRS settings of its
// configurationEx in its configuration too; -drs-off turns DRS off in both.
func fillClusterConfiguration(r *simulator.Registry) {
	for _, e := range r.All("ClusterComputeResource") {
		cluster, ok := e.(*simulator.ClusterComputeResource)
		if !ok {
			continue
		}
		r.WithLock(cluster, func() {
			drs := types.ClusterDrsConfigInfo{Enabled: types.NewBool(true)}
			if ex, ok := cluster.ConfigurationEx.(*types.ClusterConfigInfoEx); ok {
				drs = ex.DrsConfig
				if namedIn(*drsOff, cluster.Name) {
					ex.DrsConfig.Enabled = types.NewBool(false)
					drs = ex.DrsConfig
				}
			} else if namedIn(*drsOff, cluster.Name) {
				drs.Enabled = types.NewBool(false)
			}
			if drs.DefaultVmBehavior == "" {
				drs.DefaultVmBehavior = types.DrsBehaviorFullyAutomated
			}
			cluster.Configuration.DrsConfig = drs
		})
	}
}

// fillUplinkPortgroups names each switch's uplink port group, which the
// simulator makes as "<switch>-DVUplinks-<n>" without saying what it is.
func fillUplinkPortgroups(r *simulator.Registry) {
	for _, e := range r.All("DistributedVirtualPortgroup") {
		pg, ok := e.(*simulator.DistributedVirtualPortgroup)
		if !ok {
			continue
		}
		var dvsRef *types.ManagedObjectReference
		var uplink bool
		r.WithLock(pg, func() {
			dvsRef = pg.Config.DistributedVirtualSwitch
			uplink = strings.Contains(pg.Name, "-DVUplinks")
			if *portgroupUplinkFlag {
				pg.Config.Uplink = types.NewBool(uplink)
			}
		})
		if !uplink || dvsRef == nil {
			continue
		}
		dvs, ok := r.Get(*dvsRef).(*simulator.DistributedVirtualSwitch)
		if !ok {
			continue
		}
		r.WithLock(dvs, func() {
			config := dvs.Config.GetDVSConfigInfo()
			for _, known := range config.UplinkPortgroup {
				if known == pg.Self {
					return
				}
			}
			config.UplinkPortgroup = append(config.UplinkPortgroup, pg.Self)
		})
	}
}

// placeVAppMachines shows every vApp in its parent folder, and its machines in
// the vApp only.
func placeVAppMachines(r *simulator.Registry) {
	for _, e := range r.All("VirtualApp") {
		vapp, ok := e.(*simulator.VirtualApp)
		if !ok {
			continue
		}
		var machines []types.ManagedObjectReference
		var parentFolder *types.ManagedObjectReference
		r.WithLock(vapp, func() {
			machines = append(machines, vapp.Vm...)
			parentFolder = vapp.ParentFolder
		})
		if parentFolder != nil {
			if folder, ok := r.Get(*parentFolder).(*simulator.Folder); ok {
				r.AddReference(folder, &folder.ChildEntity, vapp.Self)
			}
		}
		for _, ref := range machines {
			vm, ok := r.Get(ref).(*simulator.VirtualMachine)
			if !ok {
				continue
			}
			var parent *types.ManagedObjectReference
			r.WithLock(vm, func() {
				self := vapp.Self
				vm.ParentVApp = &self
				parent = vm.Parent
			})
			if parent == nil {
				continue
			}
			if folder, ok := r.Get(*parent).(*simulator.Folder); ok {
				r.RemoveReference(folder, &folder.ChildEntity, ref)
			}
		}
	}
}

// clusterUsage answers GetResourceUsage for one cluster, from its hosts'
// hardware and quick statistics and its datastores' summaries.
type clusterUsage struct {
	proxyBase
}

func (p *clusterUsage) GetResourceUsage(ctx *simulator.Context, req *types.GetResourceUsage) soap.HasFault {
	body := new(methods.GetResourceUsageBody)
	cluster, ok := simulator.Map.Get(p.target()).(*simulator.ClusterComputeResource)
	if !ok {
		body.Fault_ = simulator.Fault("", &types.ManagedObjectNotFound{Obj: p.target()})
		return body
	}
	var hosts, datastores []types.ManagedObjectReference
	simulator.Map.WithLock(cluster, func() {
		hosts = append(hosts, cluster.Host...)
		datastores = append(datastores, cluster.Datastore...)
	})

	var usage types.ClusterResourceUsageSummary
	for _, ref := range hosts {
		host, ok := simulator.Map.Get(ref).(*simulator.HostSystem)
		if !ok {
			continue
		}
		simulator.Map.WithLock(host, func() {
			if hw := host.Summary.Hardware; hw != nil {
				usage.CpuCapacityMHz += hw.CpuMhz * int32(hw.NumCpuCores)
				usage.MemCapacityMB += int32(hw.MemorySize >> 20)
			}
			usage.CpuUsedMHz += host.Summary.QuickStats.OverallCpuUsage
			usage.MemUsedMB += host.Summary.QuickStats.OverallMemoryUsage
		})
	}
	for _, ref := range datastores {
		ds, ok := simulator.Map.Get(ref).(*simulator.Datastore)
		if !ok {
			continue
		}
		simulator.Map.WithLock(ds, func() {
			usage.StorageCapacityMB += ds.Summary.Capacity >> 20
			usage.StorageUsedMB += (ds.Summary.Capacity - ds.Summary.FreeSpace) >> 20
		})
	}
	body.Res = &types.GetResourceUsageResponse{Returnval: usage}
	return body
}
