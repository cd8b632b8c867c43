package main

import (
	"context"
	"sync"

	"github.com/vmware/govmomi/property"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// sessionControl reads and ends the simulator's sessions through its own
// operations (SessionManager.sessionList and TerminateSession), sent in
// process under the simulator's internal session, which is never listed.
type sessionControl struct {
	service *simulator.Service

	once   sync.Once
	client *vim25.Client
	err    error
}

func newSessionControl(service *simulator.Service) *sessionControl {
	return &sessionControl{service: service}
}

func (c *sessionControl) vim() (*vim25.Client, error) {
	c.once.Do(func() {
		c.client, c.err = vim25.NewClient(context.Background(), c.service)
	})
	return c.client, c.err
}

func (c *sessionControl) list() ([]string, error) {
	client, err := c.vim()
	if err != nil {
		return nil, err
	}
	var sm mo.SessionManager
	err = property.DefaultCollector(client).RetrieveOne(context.Background(),
		*client.ServiceContent.SessionManager, []string{"sessionList"}, &sm)
	if err != nil {
		return nil, err
	}
	keys := make([]string, 0, len(sm.SessionList))
	for _, s := range sm.SessionList {
		keys = append(keys, s.Key)
	}
	return keys, nil
}

// dropAll ends every session, as a vCenter does when sessions expire: the
// next call of each logged-in client meets NotAuthenticated.
func (c *sessionControl) dropAll() (int, error) {
	keys, err := c.list()
	if err != nil || len(keys) == 0 {
		return 0, err
	}
	client, _ := c.vim()
	_, err = methods.TerminateSession(context.Background(), client, &types.TerminateSession{
		This:      *client.ServiceContent.SessionManager,
		SessionId: keys,
	})
	if err != nil {
		return 0, err
	}
	return len(keys), nil
}
