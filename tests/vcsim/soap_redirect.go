package main

import (
	"bytes"
	"fmt"
	"io/ioutil"
	"net/http"
	"net/http/httptest"
	"reflect"
	"regexp"
	"strings"
	"sync"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// SOAP requests are rewritten here, before the simulator reads them, for two
// things vCenter does that the simulator cannot be taught by putting objects
// in its registry:
//
//   - References given with a supertype: vCenter takes ("ResourcePool", id) for
//     a vApp and ("ComputeResource", id) for a cluster; the simulator's registry
//     knows each object under its own type only. Such a reference is rewritten
//     to the object's own type (and the answer then names that type, as
//     vCenter's does).
//   - Operations missing on objects that the simulator reaches by type
//     assertion (a VirtualMachine, a VirtualApp): another object cannot take
//     their place. The request's _this is pointed at a stand-in object of a
//     type of our own ("Kestrum" + the type, id "<operation>.<n>:<target id>")
//     that implements the operation for its target; the answer names the
//     target again.
//     The stand-in is made on the first call and kept; the session check,
//     the locking and the SOAP encoding stay the simulator's.
//
// The rewriting is a wrapper around the simulator's HTTP handlers, installed
// as a simulator endpoint so that the front (which takes the service's mux after
// the endpoints ran) sends every request through it.

// redirect sends one operation on objects of one type to stand-in objects.
type redirect struct {
	method   string // SOAP element of the operation, e.g. "Reload"
	fromType string // type of the objects that lack it, e.g. "VirtualMachine"
	// newProxy makes the stand-in for a target that exists; its Self must be
	// proxyRef(target) (proxyFor makes it so).
	newProxy func(target types.ManagedObjectReference) mo.Reference
	// when, if set, picks the requests the stand-in answers; the others go to
	// the simulator.
	when func(target types.ManagedObjectReference, body []byte) bool
}

var (
	redirectsMu sync.Mutex
	redirects   []redirect
)

// A request rewrite changes what a request asks before the simulator (and
// any redirect) reads it, for names that vCenter chooses itself.
type requestRewrite func(body []byte) []byte

var requestRewrites = map[string][]requestRewrite{}

// addRequestRewrite registers a rewrite of one operation's requests. Call it
// from an init function.
func addRequestRewrite(method string, rewrite requestRewrite) {
	redirectsMu.Lock()
	defer redirectsMu.Unlock()
	requestRewrites[method] = append(requestRewrites[method], rewrite)
}

func rewriteRequest(method string, body []byte) []byte {
	redirectsMu.Lock()
	rewrites := append([]requestRewrite(nil), requestRewrites[method]...)
	redirectsMu.Unlock()
	for _, rewrite := range rewrites {
		body = rewrite(body)
	}
	return body
}

// addRedirect registers an operation served by stand-in objects. Call it from
// an init function.
func addRedirect(r redirect) {
	redirectsMu.Lock()
	defer redirectsMu.Unlock()
	redirects = append(redirects, r)
}

const proxyTypePrefix = "Kestrum"

func proxyRef(target types.ManagedObjectReference) types.ManagedObjectReference {
	return types.ManagedObjectReference{Type: proxyTypePrefix + target.Type, Value: target.Value}
}

// targetOf is the object a stand-in serves.
func targetOf(proxy types.ManagedObjectReference) types.ManagedObjectReference {
	return types.ManagedObjectReference{Type: proxy.Type[len(proxyTypePrefix):], Value: proxy.Value}
}

// proxyBase is the part every stand-in shares. Its first field is an mo type,
// as the simulator's property collector expects of every registered object.
type proxyBase struct {
	mo.ExtensibleManagedObject
	targetRef types.ManagedObjectReference
}

// proxyFor points a new stand-in at target and returns it.
func proxyFor(p interface {
	mo.Reference
	standFor(target types.ManagedObjectReference)
}, target types.ManagedObjectReference) mo.Reference {
	p.standFor(target)
	return p
}

func (p *proxyBase) standFor(target types.ManagedObjectReference) {
	p.Self = proxyRef(target)
}

func (p *proxyBase) target() types.ManagedObjectReference {
	if p.targetRef.Type != "" {
		return p.targetRef
	}
	return targetOf(p.Self)
}

// Each operation of a target has a stand-in of its own: several operations
// of one type may be redirected, to stand-ins of different kinds.
func (p *proxyBase) serve(self, target types.ManagedObjectReference) {
	p.Self = self
	p.targetRef = target
}

type proxyServing interface {
	serve(self, target types.ManagedObjectReference)
}

// operation names the redirect: the operation and the redirect's place.
func operationProxyRef(operation string, target types.ManagedObjectReference) types.ManagedObjectReference {
	return types.ManagedObjectReference{Type: proxyTypePrefix + target.Type, Value: operation + ":" + target.Value}
}

// Supertypes that vCenter accepts in a reference, with the types of the objects
// they may name.
var supertypes = map[string][]string{
	"ResourcePool":    {"VirtualApp"},
	"ComputeResource": {"ClusterComputeResource"},
	"Folder":          {"StoragePod"},
	"ManagedEntity": {"VirtualMachine", "HostSystem", "ClusterComputeResource", "ComputeResource",
		"ResourcePool", "VirtualApp", "Folder", "Datacenter", "Datastore", "Network",
		"DistributedVirtualPortgroup", "VmwareDistributedVirtualSwitch", "StoragePod"},
}

var (
	// <... type="T">value</...>: a managed object reference in a request.
	referencePattern = regexp.MustCompile(`(\stype=")([A-Za-z]+)("[^<>]*>)([^<>]*)(<)`)
	thisPattern      = regexp.MustCompile(`(<(?:[A-Za-z_][\w.-]*:)?_this\b[^<>]*\stype=")([A-Za-z]+)("[^<>]*>)([^<>]*)(<)`)
)

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		inner := s.ServeMux
		outer := http.NewServeMux()
		outer.Handle("/", inner)
		rewrite := &soapRewriter{inner: inner}
		outer.Handle(r.Path, rewrite)
		outer.Handle(r.Path+"/vimService", rewrite)
		s.ServeMux = outer
	})
}

type soapRewriter struct {
	inner http.Handler
}

func (h *soapRewriter) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		h.inner.ServeHTTP(w, r)
		return
	}
	body, ok := readBody(w, r)
	if !ok {
		return
	}

	body = acceptSupertypes(body)
	body = rewriteRequest(soapMethod(body), body)
	body, restore := redirectThis(soapMethod(body), body)

	r.Body = ioutil.NopCloser(bytes.NewReader(body))
	r.ContentLength = int64(len(body))
	if restore == nil {
		h.inner.ServeHTTP(w, r)
		return
	}
	rec := httptest.NewRecorder()
	h.inner.ServeHTTP(rec, r)
	for key, values := range rec.Header() {
		w.Header()[key] = values
	}
	w.WriteHeader(rec.Code)
	_, _ = w.Write(restore(rec.Body.Bytes()))
}

// acceptSupertypes rewrites references that name an object by a supertype.
func acceptSupertypes(body []byte) []byte {
	return referencePattern.ReplaceAllFunc(body, func(m []byte) []byte {
		parts := referencePattern.FindSubmatch(m)
		kind, value := string(parts[2]), string(bytes.TrimSpace(parts[4]))
		subtypes, ok := supertypes[kind]
		if !ok || value == "" {
			return m
		}
		if simulator.Map.Get(types.ManagedObjectReference{Type: kind, Value: value}) != nil {
			return m
		}
		for _, sub := range subtypes {
			if simulator.Map.Get(types.ManagedObjectReference{Type: sub, Value: value}) != nil {
				return joinParts(parts[1], []byte(sub), parts[3], parts[4], parts[5])
			}
		}
		return m
	})
}

// redirectThis points the request at a stand-in when its operation is
// redirected for the type of its _this and the target exists. restore, when
// not nil, gives the answer the target's type back.
func redirectThis(method string, body []byte) ([]byte, func([]byte) []byte) {
	parts := thisPattern.FindSubmatch(body)
	if parts == nil {
		return body, nil
	}
	target := types.ManagedObjectReference{Type: string(parts[2]), Value: string(bytes.TrimSpace(parts[4]))}

	// An unknown target is left to the simulator, which answers
	// ManagedObjectNotFound as vCenter does.
	if simulator.Map.Get(target) == nil {
		return body, nil
	}
	var match *redirect
	index := 0
	redirectsMu.Lock()
	candidates := append([]redirect(nil), redirects...)
	redirectsMu.Unlock()
	for i := range candidates {
		r := &candidates[i]
		if r.method == method && r.fromType == target.Type && (r.when == nil || r.when(target, body)) {
			match, index = r, i
			break
		}
	}
	if match == nil {
		return body, nil
	}

	proxy := operationProxyRef(fmt.Sprintf("%s.%d", method, index), target)
	if simulator.Map.Get(proxy) == nil {
		obj := match.newProxy(target)
		if serving, ok := obj.(proxyServing); ok {
			serving.serve(proxy, target)
		}
		if obj.Reference() != proxy {
			return body, nil
		}
		simulator.Map.Put(obj)
	}
	loc := thisPattern.FindSubmatchIndex(body)
	var out bytes.Buffer
	out.Write(body[:loc[4]])
	out.WriteString(proxy.Type)
	out.Write(body[loc[5]:loc[8]])
	out.WriteString(proxy.Value)
	out.Write(body[loc[9]:])

	replacer := strings.NewReplacer(`type="`+proxy.Type+`"`, `type="`+target.Type+`"`,
		">"+proxy.Value+"<", ">"+target.Value+"<")
	return out.Bytes(), func(answer []byte) []byte { return []byte(replacer.Replace(string(answer))) }
}

// decodeRequest reads a request as the simulator does. The simulator's own
// type lookup also takes prefixed type names ("ns1:VirtualDisk" in an
// xsi:type), without which polymorphic members come out empty.
func decodeRequest(body []byte) (*simulator.Method, bool) {
	lookup := types.TypeFunc()
	method, err := simulator.UnmarshalBody(func(name string) (reflect.Type, bool) {
		if t, ok := lookup(name); ok {
			return t, ok
		}
		if i := strings.IndexByte(name, ':'); i >= 0 {
			return lookup(name[i+1:])
		}
		return nil, false
	}, body)
	return method, err == nil
}

func joinParts(parts ...[]byte) []byte {
	return bytes.Join(parts, nil)
}
