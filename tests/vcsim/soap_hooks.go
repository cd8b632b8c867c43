package main

import (
	"bytes"
	"io/ioutil"
	"log"
	"net/http"
	"net/http/httptest"
	"regexp"
	"runtime/debug"
	"sync"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// The SOAP hooks stand between the front and the simulator's /sdk handler and
// let the extensions watch operations before and after the simulator runs
// them, to keep state that it does not keep (change tracking, disk contents).
// Operations it lacks are served through addRedirect (soap_redirect.go).
//
// They are installed as the simulator's ServeMux from an endpoint hook, which
// the simulator runs inside NewServer: the front, made afterwards, then hands
// every request to them, and they pass every request on to the simulator's
// own ServeMux.

// soapCall is one request on its way through the hooks.
type soapCall struct {
	method string // element name of the operation, as "CreateSnapshot_Task"
	body   []byte

	decodeOnce sync.Once
	decoded    *simulator.Method

	// Free for the hooks of one operation to pass facts from before to after.
	notes map[string]interface{}
}

// request decodes the request into the library's type (*types.SetField...);
// nil when it cannot be decoded.
func (c *soapCall) request() *simulator.Method {
	c.decodeOnce.Do(func() {
		method, err := simulator.UnmarshalBody(types.TypeFunc(), c.body)
		if err == nil {
			c.decoded = method
		}
	})
	return c.decoded
}

// this is the operation's target; the zero reference when it cannot be read.
func (c *soapCall) this() types.ManagedObjectReference {
	if m := c.request(); m != nil {
		return m.This
	}
	return types.ManagedObjectReference{}
}

type soapBeforeHook func(call *soapCall)
type soapAfterHook func(call *soapCall, status int, answer []byte)

// soapAnswerRewrite may replace the status and answer that the client gets.
type soapAnswerRewrite func(call *soapCall, status int, answer []byte) (int, []byte)

var soapHookTable = struct {
	sync.Mutex
	before   map[string][]soapBeforeHook
	after    map[string][]soapAfterHook
	afterAny []soapAfterHook
	rewrite  map[string][]soapAnswerRewrite
}{
	before:  make(map[string][]soapBeforeHook),
	after:   make(map[string][]soapAfterHook),
	rewrite: make(map[string][]soapAnswerRewrite),
}

func addSoapBeforeHook(method string, hook soapBeforeHook) {
	soapHookTable.Lock()
	defer soapHookTable.Unlock()
	soapHookTable.before[method] = append(soapHookTable.before[method], hook)
}

func addSoapAfterHook(method string, hook soapAfterHook) {
	soapHookTable.Lock()
	defer soapHookTable.Unlock()
	soapHookTable.after[method] = append(soapHookTable.after[method], hook)
}

// addSoapAfterAnyHook runs the hook after every operation.
func addSoapAfterAnyHook(hook soapAfterHook) {
	soapHookTable.Lock()
	defer soapHookTable.Unlock()
	soapHookTable.afterAny = append(soapHookTable.afterAny, hook)
}

// addSoapAnswerRewrite runs the rewrite after the after hooks of the method,
// on the answer as they saw it.
func addSoapAnswerRewrite(method string, rewrite soapAnswerRewrite) {
	soapHookTable.Lock()
	defer soapHookTable.Unlock()
	soapHookTable.rewrite[method] = append(soapHookTable.rewrite[method], rewrite)
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		s.ServeMux = newSoapHookMux(s.ServeMux)
	})
}

func newSoapHookMux(next *http.ServeMux) *http.ServeMux {
	mux := http.NewServeMux()
	mux.Handle("/", &soapHookHandler{next: next})
	return mux
}

type soapHookHandler struct {
	next *http.ServeMux
}

func (h *soapHookHandler) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost || (r.URL.Path != "/sdk" && r.URL.Path != "/sdk/vimService") {
		h.next.ServeHTTP(w, r)
		return
	}
	body, ok := readBody(w, r)
	if !ok {
		return
	}
	call := &soapCall{method: soapMethod(body), body: body, notes: make(map[string]interface{})}
	// The front's server keeps its error log to itself: leave a trace of a
	// handler that dies, then let the connection end as it would have.
	defer func() {
		if r := recover(); r != nil {
			log.Printf("panic serving %s: %v\n%s", call.method, r, debug.Stack())
			panic(r)
		}
	}()

	soapHookTable.Lock()
	before := append([]soapBeforeHook(nil), soapHookTable.before[call.method]...)
	after := append([]soapAfterHook(nil), soapHookTable.after[call.method]...)
	after = append(after, soapHookTable.afterAny...)
	rewrites := append([]soapAnswerRewrite(nil), soapHookTable.rewrite[call.method]...)
	soapHookTable.Unlock()

	for _, hook := range before {
		hook(call)
	}

	r.Body = ioutil.NopCloser(bytes.NewReader(body))
	r.ContentLength = int64(len(body))
	rec := httptest.NewRecorder()
	h.next.ServeHTTP(rec, r)
	answer := rec.Body.Bytes()

	for _, hook := range after {
		hook(call, rec.Code, answer)
	}
	status := rec.Code
	for _, rewrite := range rewrites {
		status, answer = rewrite(call, status, answer)
	}

	for key, values := range rec.Header() {
		w.Header()[key] = values
	}
	w.Header().Del("Content-Length")
	w.WriteHeader(status)
	_, _ = w.Write(answer)
}

// answerTask finds the task reference that a successful *_Task answer carries.
var answerTask = regexp.MustCompile(`<returnval\b[^>]*type="Task"[^>]*>\s*([^<\s]+)\s*</returnval>`)

func taskOfAnswer(status int, answer []byte) *simulator.Task {
	if status != http.StatusOK {
		return nil
	}
	m := answerTask.FindSubmatch(answer)
	if m == nil {
		return nil
	}
	task, _ := simulator.Map.Get(types.ManagedObjectReference{Type: "Task", Value: string(m[1])}).(*simulator.Task)
	return task
}

// taskSucceeded tells whether the task ended in success, and gives its result.
func taskSucceeded(task *simulator.Task) (types.AnyType, bool) {
	if task == nil {
		return nil, false
	}
	var result types.AnyType
	var ok bool
	simulator.Map.WithLock(task, func() {
		result = task.Info.Result
		ok = task.Info.State == types.TaskInfoStateSuccess
	})
	return result, ok
}
