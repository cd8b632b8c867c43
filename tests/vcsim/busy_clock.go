package main

import (
	"net/http"
	"sync"
	"time"
)

// How long the simulator was at work for its clients, by share of a backup
// or restore run: the benchmarks print these beside their own figures, so
// that the simulator's cost (a snapshot here reads every disk; a host takes
// one in moments) is told apart from the module's.
//
//   GET  /kestrum-test/busy-time        {"snapshot": s, "tracking": s, ..., "all": s}
//   POST /kestrum-test/reset-busy-time  zeroes them
//
// A share's time is the time during which at least one of its requests was
// being served, so requests served at once count once; "all" is the same
// over every share. WaitForUpdatesEx is left out: it waits for changes, it
// does no work.

type busyShare struct {
	inFlight int
	since    time.Time
	total    time.Duration
}

var busyClock = struct {
	sync.Mutex
	shares map[string]*busyShare
}{shares: make(map[string]*busyShare)}

const busyAll = "all"

func init() {
	addControl("busy-time", serveBusyTime)
	addControl("reset-busy-time", serveResetBusyTime)
}

// soapShare names the share of a run a SOAP method belongs to; empty for a
// method that is not timed.
func soapShare(method string) string {
	switch method {
	case "WaitForUpdatesEx", "WaitForUpdates":
		return ""
	case "CreateSnapshot_Task", "RemoveSnapshot_Task", "RemoveAllSnapshots_Task", "RevertToSnapshot_Task",
		"RevertToCurrentSnapshot_Task", "ConsolidateVMDisks_Task":
		return "snapshot"
	case "QueryChangedDiskAreas":
		return "tracking"
	case "PowerOnVM_Task", "PowerOffVM_Task", "ResetVM_Task", "SuspendVM_Task", "ShutdownGuest", "RebootGuest":
		return "power"
	case "ReconfigVM_Task":
		return "reconfiguration"
	}
	return "other"
}

// busyBegin starts the clock of a request of share (none for an empty
// share); call the function it gives when the answer is sent.
func busyBegin(share string) func() {
	if share == "" {
		return func() {}
	}
	busyClock.Lock()
	now := time.Now()
	for _, name := range []string{share, busyAll} {
		s := busyClock.shares[name]
		if s == nil {
			s = &busyShare{}
			busyClock.shares[name] = s
		}
		if s.inFlight == 0 {
			s.since = now
		}
		s.inFlight++
	}
	busyClock.Unlock()
	return func() {
		busyClock.Lock()
		defer busyClock.Unlock()
		now := time.Now()
		for _, name := range []string{share, busyAll} {
			s := busyClock.shares[name]
			s.inFlight--
			if s.inFlight == 0 {
				s.total += now.Sub(s.since)
			}
		}
	}
}

func serveBusyTime(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodGet {
		writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "GET only"})
		return
	}
	busyClock.Lock()
	defer busyClock.Unlock()
	now := time.Now()
	seconds := make(map[string]float64)
	for name, s := range busyClock.shares {
		total := s.total
		if s.inFlight > 0 {
			total += now.Sub(s.since)
		}
		seconds[name] = total.Seconds()
	}
	writeJSON(w, http.StatusOK, seconds)
}

func serveResetBusyTime(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "POST only"})
		return
	}
	busyClock.Lock()
	defer busyClock.Unlock()
	now := time.Now()
	for _, s := range busyClock.shares {
		s.total = 0
		s.since = now
	}
	writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
}
