package main

import (
	"net/http"
	"sync"
)

// Test controls added by the extensions of this program, served under
// /kestrum-test/<name> beside the front's own (see serveControl).
var controlExtensions = struct {
	sync.Mutex
	handlers map[string]http.HandlerFunc
}{handlers: make(map[string]http.HandlerFunc)}

func addControl(name string, handler http.HandlerFunc) {
	controlExtensions.Lock()
	defer controlExtensions.Unlock()
	controlExtensions.handlers[name] = handler
}

// serveControlExtension answers a control of an extension; false when no
// extension has one of that name.
func serveControlExtension(w http.ResponseWriter, r *http.Request, name string) bool {
	controlExtensions.Lock()
	handler := controlExtensions.handlers[name]
	controlExtensions.Unlock()
	if handler == nil {
		return false
	}
	handler(w, r)
	return true
}
