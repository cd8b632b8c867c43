package main

import (
	"fmt"
	"log"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Test controls over tasks, for clients that wait for them:
//
//	POST hold-tasks?method=M&count=N&ms=T
//	    the next N tasks that M answers show "running" for T milliseconds after
//	    the simulator ran them, then their real outcome (the simulator runs
//	    every task before it answers, so a wait would otherwise never see one
//	    running);
//	POST drop-sessions-after?method=M&count=N
//	    the N-th next answer of M ends every session just before it is sent,
//	    so the client's next call meets NotAuthenticated;
//	POST lose-tasks?method=M&count=N&what=object|state
//	    the next N tasks that M answers are reported gone in the next
//	    WaitForUpdatesEx answer: the task itself among the missing objects
//	    ("object"), or its "info.state" among the missing properties ("state"),
//	    as vCenter reports tasks it no longer keeps. The task still does its work.
//
// count=0 disarms the method.
type taskControls struct {
	sessions *sessionControl

	mu        sync.Mutex
	holds     map[string]*taskHold
	drops     map[string]int
	losses    map[string]*taskLoss
	lostTasks []lostTask
}

type taskHold struct {
	remaining int
	hold      time.Duration
}

type taskLoss struct {
	remaining int
	what      string
}

type lostTask struct {
	ref  types.ManagedObjectReference
	what string
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		c := &taskControls{
			sessions: newSessionControl(s),
			holds:    make(map[string]*taskHold),
			drops:    make(map[string]int),
			losses:   make(map[string]*taskLoss),
		}
		addSoapAfterAnyHook(c.afterCall)
		addSoapAnswerRewrite("WaitForUpdatesEx", c.reportLostTask)
		addControl("hold-tasks", c.serveHold)
		addControl("drop-sessions-after", c.serveDropAfter)
		addControl("lose-tasks", c.serveLose)
	})
}

func (c *taskControls) afterCall(call *soapCall, status int, answer []byte) {
	c.mu.Lock()
	var hold time.Duration
	if h := c.holds[call.method]; h != nil {
		hold = h.hold
		if h.remaining--; h.remaining <= 0 {
			delete(c.holds, call.method)
		}
	}
	lose := ""
	if l := c.losses[call.method]; l != nil {
		lose = l.what
		if l.remaining--; l.remaining <= 0 {
			delete(c.losses, call.method)
		}
	}
	drop := false
	if n, ok := c.drops[call.method]; ok {
		if n <= 1 {
			delete(c.drops, call.method)
			drop = true
		} else {
			c.drops[call.method] = n - 1
		}
	}
	c.mu.Unlock()

	if task := taskOfAnswer(status, answer); task != nil {
		if hold > 0 {
			holdTask(task, hold)
		}
		if lose != "" {
			c.mu.Lock()
			c.lostTasks = append(c.lostTasks, lostTask{ref: task.Self, what: lose})
			c.mu.Unlock()
		}
	}
	if drop {
		if _, err := c.sessions.dropAll(); err != nil {
			log.Printf("drop-sessions-after %s: %v", call.method, err)
		}
	}
}

// holdTask shows the finished task as running again, and its real outcome
// once the hold is over.
func holdTask(task *simulator.Task, hold time.Duration) {
	var info types.TaskInfo
	simulator.Map.WithLock(task, func() { info = task.Info })
	// A client reads the outcome from the state: result and error may stay.
	simulator.Map.Update(task, []types.PropertyChange{
		{Name: "info.state", Val: types.TaskInfoStateRunning},
	})
	go func() {
		time.Sleep(hold)
		simulator.Map.Update(task, []types.PropertyChange{
			{Name: "info.state", Val: info.State},
		})
	}()
}

// reportLostTask answers the first WaitForUpdatesEx after a task was lost
// with that loss instead of the simulator's answer.
func (c *taskControls) reportLostTask(call *soapCall, status int, answer []byte) (int, []byte) {
	c.mu.Lock()
	if len(c.lostTasks) == 0 || status != http.StatusOK {
		c.mu.Unlock()
		return status, answer
	}
	lost := c.lostTasks[0]
	c.lostTasks = c.lostTasks[1:]
	c.mu.Unlock()

	obj := fmt.Sprintf(`<obj type="%s">%s</obj>`, lost.ref.Type, lost.ref.Value)
	gone := fmt.Sprintf(`<fault><fault xsi:type="ManagedObjectNotFound">%s</fault><localizedMessage>The object has already been deleted</localizedMessage></fault>`, obj)
	var update string
	if lost.what == "state" {
		update = `<objectSet><kind>modify</kind>` + obj + `<missingSet><path>info.state</path>` + gone + `</missingSet></objectSet>`
	} else {
		update = `<missingSet>` + obj + gone + `</missingSet>`
	}
	body := `<?xml version="1.0" encoding="UTF-8"?>` +
		`<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">` +
		`<soapenv:Body><WaitForUpdatesExResponse xmlns="urn:vim25"><returnval><version>lost-1</version>` +
		`<filterSet><filter type="PropertyFilter">lost</filter>` + update + `</filterSet>` +
		`</returnval></WaitForUpdatesExResponse></soapenv:Body></soapenv:Envelope>`
	return status, []byte(body)
}

func (c *taskControls) serveHold(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	method, count, ok := failureTarget(w, q)
	if !ok {
		return
	}
	ms, err := strconv.Atoi(q.Get("ms"))
	if err != nil || ms <= 0 {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "ms=T (T > 0) is required"})
		return
	}
	armFailure(w, &c.mu, c.holds, method, count, &taskHold{remaining: count, hold: time.Duration(ms) * time.Millisecond})
}

func (c *taskControls) serveDropAfter(w http.ResponseWriter, r *http.Request) {
	method, count, ok := failureTarget(w, r.URL.Query())
	if !ok {
		return
	}
	armFailure(w, &c.mu, c.drops, method, count, count)
}

func (c *taskControls) serveLose(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	method, count, ok := failureTarget(w, q)
	if !ok {
		return
	}
	what := q.Get("what")
	if what != "object" && what != "state" {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "what is object or state"})
		return
	}
	armFailure(w, &c.mu, c.losses, method, count, &taskLoss{remaining: count, what: what})
}
