package main

import (
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// A folder names each child once. The model adds a datastore to its
// datacenter's datastore folder once per host that mounts it, so the folder
// listed it several times and a move took one copy out: the datastore then
// showed in both places. Filled in once the model is made.

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		for _, e := range r.All("Folder") {
			folder, ok := e.(*simulator.Folder)
			if !ok {
				continue
			}
			r.WithLock(folder, func() {
				seen := map[types.ManagedObjectReference]bool{}
				children := folder.ChildEntity[:0]
				for _, child := range folder.ChildEntity {
					if !seen[child] {
						seen[child] = true
						children = append(children, child)
					}
				}
				folder.ChildEntity = children
			})
		}
	})
}
