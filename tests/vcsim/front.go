package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/json"
	"encoding/xml"
	"html"
	"io"
	"io/ioutil"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"net/url"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
)

const controlPrefix = "/kestrum-test/"

// front stands before the simulator's handlers on the address the tests use.
// It counts the SOAP calls by method, fails chosen calls on request, hands
// FindAllByUuid to its extension and serves the test controls.
type front struct {
	service  *simulator.Service
	mux      *http.ServeMux
	cert     *certificate
	retarget *retarget
	sessions *sessionControl

	mu       sync.Mutex
	calls    map[string]int
	faults   map[string]int
	failures map[string]*failure

	servers []*http.Server
	scheme  string
	host    string

	username string
	password string
}

// failure is an injected answer for the next calls of one method.
type failure struct {
	remaining int
	kind      string // "close", "fault" or "status"
	text      string // faultstring of a "fault"
	faultType string // vim fault type in the detail of a "fault"
	status    int    // HTTP status of a "status"
}

func newFront(service *simulator.Service, model *simulator.Model, cert *certificate, username, password string) *front {
	simulator.Map.Put(newUUIDSearch())
	return &front{
		username: username,
		password: password,
		service:  service,
		mux:      service.ServeMux,
		cert:     cert,
		retarget: newRetarget(*model.ServiceContent.SearchIndex),
		sessions: newSessionControl(service),
		calls:    make(map[string]int),
		faults:   make(map[string]int),
		failures: make(map[string]*failure),
	}
}

func (f *front) sdkURL() string {
	return (&url.URL{Scheme: f.scheme, Host: f.host, Path: "/sdk"}).String()
}

func (f *front) serve(public, control net.Listener) error {
	f.host = public.Addr().String()
	f.scheme = "http"
	if f.cert != nil {
		f.scheme = "https"
	}
	f.pointSimulatorAtFront()

	main := &http.Server{
		Handler:  f,
		ErrorLog: log.New(ioutil.Discard, "", 0),
		// HTTP/1.1 only, as vSphere's endpoint: an injected "close" then ends
		// the connection itself rather than one HTTP/2 stream.
		TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){},
	}
	ctl := &http.Server{Handler: http.HandlerFunc(f.serveControl)}
	f.servers = []*http.Server{main, ctl}

	if f.cert != nil {
		main.TLSConfig = &tls.Config{
			Certificates: []tls.Certificate{f.cert.pair},
			// Offered, never required: LoginExtensionByCertificate reads it.
			ClientAuth: tls.RequestClientCert,
		}
		go func() { logServe(main.ServeTLS(public, "", "")) }()
	} else {
		go func() { logServe(main.Serve(public)) }()
	}
	go func() { logServe(ctl.Serve(control)) }()
	return nil
}

func logServe(err error) {
	if err != nil && err != http.ErrServerClosed {
		log.Printf("serve: %v", err)
	}
}

func (f *front) close() {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	for _, s := range f.servers {
		_ = s.Shutdown(ctx)
	}
}

// pointSimulatorAtFront makes the addresses the simulator hands out (service
// tickets, guest file URLs, its option settings) name the front rather than its
// own unused server.
func (f *front) pointSimulatorAtFront() {
	sm := simulator.Map.SessionManager()
	sm.ServiceHostName = f.host
	if f.cert != nil {
		der := f.cert.pair.Certificate[0]
		sm.TLSCert = func() string { return base64.StdEncoding.EncodeToString(der) }
	}
	f.service.Listen.Scheme = f.scheme
	f.service.Listen.Host = f.host

	om := simulator.Map.OptionManager()
	simulator.Map.WithLock(om, func() {
		for _, setting := range om.Setting {
			value := setting.GetOptionValue()
			text, ok := value.Value.(string)
			if !ok || !(strings.HasSuffix(value.Key, ".uri") || value.Key == "vcsim.server.url") {
				continue
			}
			if u, err := url.Parse(text); err == nil {
				u.Scheme = f.scheme
				u.Host = f.host
				value.Value = u.String()
			}
		}
	})
}

func (f *front) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if strings.HasPrefix(r.URL.Path, controlPrefix) {
		f.serveControl(w, r)
		return
	}
	if r.Method == http.MethodPost && (r.URL.Path == "/sdk" || r.URL.Path == "/sdk/vimService") {
		f.serveSOAP(w, r)
		return
	}
	if r.Method == http.MethodPost && r.URL.Path == restSessionPath && !f.restCredentialsValid(r) {
		writeJSON(w, http.StatusUnauthorized, map[string]interface{}{
			"type":  "com.vmware.vapi.std.errors.unauthenticated",
			"value": map[string]interface{}{"messages": []interface{}{}},
		})
		return
	}
	f.mux.ServeHTTP(w, r)
}

const restSessionPath = "/rest/com/vmware/cis/session"

// restCredentialsValid holds the tagging endpoint's session creation to the
// same user as Login: the library's REST simulator takes any user name and
// password. Requests without Basic authentication (a token, a "~action") are
// left to it.
func (f *front) restCredentialsValid(r *http.Request) bool {
	user, password, ok := r.BasicAuth()
	if !ok {
		return true
	}
	return user == f.username && password == f.password
}

func (f *front) serveSOAP(w http.ResponseWriter, r *http.Request) {
	body, ok := readBody(w, r)
	if !ok {
		return
	}
	method := soapMethod(body)

	f.mu.Lock()
	f.calls[method]++
	injected := f.takeFailure(method)
	if injected != nil && injected.kind == "fault" {
		f.faults[method]++
	}
	f.mu.Unlock()

	if injected != nil {
		injected.answer(w)
		return
	}

	status := http.StatusOK
	if method == "FindAllByUuid" {
		status = f.serveRetargeted(w, r, body)
	} else {
		r.Body = ioutil.NopCloser(bytes.NewReader(body))
		r.ContentLength = int64(len(body))
		rec := &statusRecorder{ResponseWriter: w, status: http.StatusOK}
		done := busyBegin(soapShare(method))
		f.mux.ServeHTTP(rec, r)
		done()
		status = rec.status
	}
	if status >= http.StatusInternalServerError {
		f.mu.Lock()
		f.faults[method]++
		f.mu.Unlock()
	}
}

// serveRetargeted sends the request to the FindAllByUuid extension and passes
// its answer on as if the SearchIndex had given it.
func (f *front) serveRetargeted(w http.ResponseWriter, r *http.Request, body []byte) int {
	body = f.retarget.apply(body)
	r.Body = ioutil.NopCloser(bytes.NewReader(body))
	r.ContentLength = int64(len(body))
	rec := httptest.NewRecorder()
	f.mux.ServeHTTP(rec, r)
	for key, values := range rec.Header() {
		w.Header()[key] = values
	}
	w.WriteHeader(rec.Code)
	_, _ = w.Write(f.retarget.restore(rec.Body.Bytes()))
	return rec.Code
}

// takeFailure returns the injected answer for this call, if any. f.mu held.
func (f *front) takeFailure(method string) *failure {
	injected := f.failures[method]
	if injected == nil {
		return nil
	}
	injected.remaining--
	if injected.remaining <= 0 {
		delete(f.failures, method)
	}
	copy := *injected
	return &copy
}

func (i *failure) answer(w http.ResponseWriter) {
	switch i.kind {
	case "close":
		// No answer at all: the client meets the end of its connection.
		if hijacker, ok := w.(http.Hijacker); ok {
			if conn, _, err := hijacker.Hijack(); err == nil {
				_ = conn.Close()
				return
			}
		}
		panic(http.ErrAbortHandler)
	case "status":
		w.WriteHeader(i.status)
	default:
		w.Header().Set("Content-Type", "text/xml; charset=utf-8")
		w.WriteHeader(http.StatusInternalServerError)
		_, _ = io.WriteString(w, soapFault(i.text, i.faultType))
	}
}

// soapFault writes a fault in the form the simulator gives its own.
func soapFault(text, faultType string) string {
	return `<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">` +
		`<soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>` + html.EscapeString(text) +
		`</faultstring><detail><` + faultType + `Fault xmlns="urn:vim25" xsi:type="` + faultType + `"></` + faultType +
		`Fault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>`
}

type statusRecorder struct {
	http.ResponseWriter
	status int
}

func (r *statusRecorder) WriteHeader(status int) {
	r.status = status
	r.ResponseWriter.WriteHeader(status)
}

// soapMethod is the name of the first element inside the SOAP body.
func soapMethod(body []byte) string {
	decoder := xml.NewDecoder(bytes.NewReader(body))
	inBody := false
	for {
		token, err := decoder.Token()
		if err != nil {
			return "(unreadable)"
		}
		start, ok := token.(xml.StartElement)
		if !ok {
			continue
		}
		if inBody {
			return start.Name.Local
		}
		if start.Name.Local == "Body" {
			inBody = true
		}
	}
}

func (f *front) serveControl(w http.ResponseWriter, r *http.Request) {
	name := strings.TrimPrefix(r.URL.Path, controlPrefix)
	switch {
	case name == "calls" && r.Method == http.MethodGet:
		f.mu.Lock()
		defer f.mu.Unlock()
		writeJSON(w, http.StatusOK, f.calls)
	case name == "faults" && r.Method == http.MethodGet:
		f.mu.Lock()
		defer f.mu.Unlock()
		writeJSON(w, http.StatusOK, f.faults)
	case name == "reset-calls" && r.Method == http.MethodPost:
		f.mu.Lock()
		f.calls = make(map[string]int)
		f.faults = make(map[string]int)
		f.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
	case name == "sessions" && r.Method == http.MethodGet:
		keys, err := f.sessions.list()
		if err != nil {
			writeJSON(w, http.StatusInternalServerError, map[string]string{"error": err.Error()})
			return
		}
		writeJSON(w, http.StatusOK, map[string]int{"count": len(keys)})
	case name == "drop-sessions" && r.Method == http.MethodPost:
		dropped, err := f.sessions.dropAll()
		if err != nil {
			writeJSON(w, http.StatusInternalServerError, map[string]string{"error": err.Error()})
			return
		}
		writeJSON(w, http.StatusOK, map[string]int{"dropped": dropped})
	case name == "fail" && r.Method == http.MethodPost:
		f.serveFail(w, r)
	case serveControlExtension(w, r, name):
	default:
		writeJSON(w, http.StatusNotFound, map[string]string{"error": "no such control: " + r.Method + " " + r.URL.Path})
	}
}

// serveFail arms an injected answer:
// method=NAME&count=N&kind=close|fault|status[&text=T][&type=FAULT][&status=CODE].
// count=0 disarms the method.
func (f *front) serveFail(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	method, count, ok := failureTarget(w, q)
	if !ok {
		return
	}
	injected := &failure{remaining: count, kind: q.Get("kind"), text: q.Get("text"), faultType: q.Get("type")}
	switch injected.kind {
	case "close":
	case "", "fault":
		injected.kind = "fault"
		if injected.faultType == "" {
			injected.faultType = "SystemError"
		}
		if !isIdentifier(injected.faultType) {
			writeJSON(w, http.StatusBadRequest, map[string]string{"error": "type must be a vim fault type name"})
			return
		}
	case "status":
		if injected.status, ok = failureStatus(w, q); !ok {
			return
		}
	default:
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "kind is close, fault or status"})
		return
	}
	armFailure(w, &f.mu, f.failures, method, count, injected)
}

// failureTarget reads method=NAME&count=N of a failure to inject; false, with
// the refusal written, when either is missing or wrong.
func failureTarget(w http.ResponseWriter, q url.Values) (string, int, bool) {
	method := q.Get("method")
	count, err := strconv.Atoi(q.Get("count"))
	if method == "" || err != nil || count < 0 {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "method and count=N (N >= 0) are required"})
		return "", 0, false
	}
	return method, count, true
}

// failureStatus reads status=CODE of an injected HTTP failure; false, with
// the refusal written, when it is missing or no HTTP status.
func failureStatus(w http.ResponseWriter, q url.Values) (int, bool) {
	status, err := strconv.Atoi(q.Get("status"))
	if err != nil || status < 200 || status > 599 {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "status=CODE (200-599) is required"})
		return 0, false
	}
	return status, true
}

// armFailure arms the next count calls of method with injected (count 0
// disarms it) and answers ok.
func armFailure[T any](w http.ResponseWriter, mu *sync.Mutex, failures map[string]T, method string, count int, injected T) {
	mu.Lock()
	if count == 0 {
		delete(failures, method)
	} else {
		failures[method] = injected
	}
	mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
}

func isIdentifier(s string) bool {
	if s == "" {
		return false
	}
	for i, c := range s {
		letter := c >= 'A' && c <= 'Z' || c >= 'a' && c <= 'z'
		if !letter && !(i > 0 && c >= '0' && c <= '9') {
			return false
		}
	}
	return true
}

func writeJSON(w http.ResponseWriter, status int, value interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	if err := json.NewEncoder(w).Encode(value); err != nil {
		log.Printf("control answer: %v", err)
	}
}

// readBody reads and closes a request's body; false, with 400 answered, when
// it cannot be read.
func readBody(w http.ResponseWriter, r *http.Request) ([]byte, bool) {
	body, err := ioutil.ReadAll(r.Body)
	_ = r.Body.Close()
	if err != nil {
		w.WriteHeader(http.StatusBadRequest)
		return nil, false
	}
	return body, true
}
