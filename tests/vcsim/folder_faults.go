package main

import (
	"bufio"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"sync"

	"github.com/vmware/govmomi/simulator"
)

// The datastore file interface ("/folder/<path>?dcPath=..&dsName=..") with
// request counts and injected failures, so the tests can cut a transfer in
// the middle or refuse it:
//
//   GET  /kestrum-test/folder-calls    {"GET":n,"PUT":n,...} requests per method
//   POST /kestrum-test/folder-fail?method=GET|PUT&count=N&kind=K[&status=S]
//        K = status: a bare HTTP status S, the request body left unread;
//            close:  the connection closed unanswered, the body left unread;
//            cut:    GET: the status line, the whole file's Content-Length and
//                    half of its bytes, then the connection closed; PUT: half
//                    the body read, then the connection closed unanswered.
//        count=0 disarms the method.
//
// Requests must carry Basic authentication of the configured user (401
// otherwise), or the SOAP session cookie.
//
// Failed requests never reach the simulator's handler, so the datastore file
// stays as it was. (The simulator's own PUT writes the body straight over the
// file: a body cut after it began arriving leaves a short file.)

const folderPrefix = "/folder/"

type folderFailure struct {
	remaining int
	kind      string
	status    int
}

type folderFaults struct {
	service  *simulator.Service
	next     *http.ServeMux
	username string
	password string

	mu       sync.Mutex
	calls    map[string]int
	failures map[string]*folderFailure
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		faults := &folderFaults{
			service:  s,
			next:     s.ServeMux,
			calls:    make(map[string]int),
			failures: make(map[string]*folderFailure),
		}
		if s.Listen != nil && s.Listen.User != nil {
			faults.username = s.Listen.User.Username()
			faults.password, _ = s.Listen.User.Password()
		}
		mux := http.NewServeMux()
		mux.Handle(folderPrefix, faults)
		mux.Handle("/", s.ServeMux)
		s.ServeMux = mux
		addControl("folder-calls", faults.serveCalls)
		addControl("folder-fail", faults.serveFail)
	})
}

func (f *folderFaults) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	f.mu.Lock()
	f.calls[r.Method]++
	injected := f.failures[r.Method]
	var failure folderFailure
	if injected != nil {
		failure = *injected
		injected.remaining--
		if injected.remaining <= 0 {
			delete(f.failures, r.Method)
		}
	}
	f.mu.Unlock()

	if injected == nil {
		if !f.authorized(r) {
			w.Header().Set("WWW-Authenticate", `Basic realm="VMware HTTP server"`)
			w.WriteHeader(http.StatusUnauthorized)
			return
		}
		done := busyBegin("configuration files")
		f.next.ServeHTTP(w, r)
		done()
		return
	}
	switch failure.kind {
	case "status":
		w.WriteHeader(failure.status)
	case "close":
		closeUnanswered(w)
	case "cut":
		if r.Method == http.MethodGet {
			f.serveCutDownload(w, r)
		} else {
			if r.ContentLength > 0 {
				_, _ = io.CopyN(io.Discard, r.Body, r.ContentLength/2)
			}
			closeUnanswered(w)
		}
	}
}

// authorized: Basic authentication with the configured user, as vCenter asks
// of "/folder" (the simulator asks nothing). A request without it that
// carries the SOAP session cookie is let through.
func (f *folderFaults) authorized(r *http.Request) bool {
	user, password, ok := r.BasicAuth()
	if ok {
		return user == f.username && password == f.password
	}
	_, err := r.Cookie("vmware_soap_session")
	return err == nil
}

func closeUnanswered(w http.ResponseWriter) {
	if hijacker, ok := w.(http.Hijacker); ok {
		if conn, _, err := hijacker.Hijack(); err == nil {
			_ = conn.Close()
			return
		}
	}
	panic(http.ErrAbortHandler)
}

// serveCutDownload announces the whole file and sends half of it.
func (f *folderFaults) serveCutDownload(w http.ResponseWriter, r *http.Request) {
	path, ok := f.localPath(r)
	if !ok {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	file, err := os.Open(path)
	if err != nil {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	defer file.Close()
	info, err := file.Stat()
	if err != nil || !info.Mode().IsRegular() {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	hijacker, ok := w.(http.Hijacker)
	if !ok {
		panic(http.ErrAbortHandler)
	}
	conn, buf, err := hijacker.Hijack()
	if err != nil {
		panic(http.ErrAbortHandler)
	}
	defer conn.Close()
	writer := bufio.NewWriter(conn)
	_ = buf
	fmt.Fprintf(writer, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n", info.Size())
	_, _ = io.CopyN(writer, file, info.Size()/2)
	_ = writer.Flush()
}

// localPath is the datastore file a /folder request names.
func (f *folderFaults) localPath(r *http.Request) (string, bool) {
	dsName := r.URL.Query().Get("dsName")
	for _, e := range simulator.Map.All("Datastore") {
		ds := e.(*simulator.Datastore)
		if ds.Name != dsName {
			continue
		}
		rel := strings.TrimPrefix(r.URL.Path, folderPrefix)
		if strings.Contains("/"+rel+"/", "/../") {
			return "", false
		}
		return ds.Info.GetDatastoreInfo().Url + "/" + rel, true
	}
	return "", false
}

func (f *folderFaults) serveCalls(w http.ResponseWriter, r *http.Request) {
	f.mu.Lock()
	defer f.mu.Unlock()
	writeJSON(w, http.StatusOK, f.calls)
}

func (f *folderFaults) serveFail(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		writeJSON(w, http.StatusMethodNotAllowed, map[string]string{"error": "POST only"})
		return
	}
	q := r.URL.Query()
	method, count, ok := failureTarget(w, q)
	if !ok {
		return
	}
	failure := &folderFailure{remaining: count, kind: q.Get("kind")}
	switch failure.kind {
	case "close", "cut":
	case "status":
		if failure.status, ok = failureStatus(w, q); !ok {
			return
		}
	default:
		if count != 0 {
			writeJSON(w, http.StatusBadRequest, map[string]string{"error": "kind is status, close or cut"})
			return
		}
	}
	armFailure(w, &f.mu, f.failures, method, count, failure)
}
