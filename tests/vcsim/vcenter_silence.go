package main

import (
	"net/http"
	"strconv"
	"sync"

	"github.com/vmware/govmomi/simulator"
)

// A vCenter lost in the middle of a client's work, at a point the test
// chooses:
//
//	POST silence-after?method=M&count=N
//	    once the N-th next answer of M has been sent, every later request of
//	    the simulator's address (SOAP, datastore files, REST) has its
//	    connection closed unanswered, as a vCenter that stopped or whose
//	    network went away; count=0 ends the silence and disarms.
//
// The test controls stay served.
type vcenterSilence struct {
	mu        sync.Mutex
	method    string
	remaining int
	silent    bool
}

var silence = &vcenterSilence{}

// The file's name puts this endpoint hook after the SOAP hooks' own: its
// handler then wraps theirs and meets every request first.
func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		next := s.ServeMux
		mux := http.NewServeMux()
		mux.Handle("/", silence.wrap(next))
		s.ServeMux = mux
		addSoapAfterAnyHook(silence.afterCall)
		addControl("silence-after", silence.serveControl)
	})
}

func (v *vcenterSilence) wrap(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		v.mu.Lock()
		silent := v.silent
		v.mu.Unlock()
		if !silent {
			next.ServeHTTP(w, r)
			return
		}
		if hijacker, ok := w.(http.Hijacker); ok {
			if conn, _, err := hijacker.Hijack(); err == nil {
				_ = conn.Close()
				return
			}
		}
		panic(http.ErrAbortHandler)
	})
}

// afterCall counts the answers of the chosen method; the answer that
// reaches the count is still sent.
func (v *vcenterSilence) afterCall(call *soapCall, status int, answer []byte) {
	v.mu.Lock()
	defer v.mu.Unlock()
	if v.remaining <= 0 || call.method != v.method {
		return
	}
	if v.remaining--; v.remaining == 0 {
		v.silent = true
	}
}

func (v *vcenterSilence) serveControl(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "use POST"})
		return
	}
	q := r.URL.Query()
	count, err := strconv.Atoi(q.Get("count"))
	if err != nil || count < 0 || (count > 0 && q.Get("method") == "") {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "method and count=N (N >= 0) are required"})
		return
	}
	v.mu.Lock()
	v.method = q.Get("method")
	v.remaining = count
	v.silent = false
	v.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
}
