package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io/ioutil"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/google/uuid"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
)

// The vSphere Automation tagging service in both of its generations, as a
// vCenter serves them, over one store:
//
//   "/rest/com/vmware/cis/..."  every vCenter: answers wrapped in {"value": ...},
//                               ids in the path as "id:<id>", actions "~action";
//   "/api/..."                  vCenter 7.0 build 17694817 (7.0 U2) and later:
//                               plain answers, ids as path segments, "action".
//
// Both share the sessions (header or cookie "vmware-api-session-id"), and an
// empty list is answered as [] (the library's simulator answers null). The
// library's own tagging handlers are no longer reached; its content library
// still is, under sessions of its own.
//
// Test controls (see controls.go):
//   GET  /kestrum-test/tagging-requests        the requests received, in order
//   POST /kestrum-test/tagging-reset-requests  forgets them
//   POST /kestrum-test/tagging-drop-sessions   ends every session, {"dropped":N}
//   POST /kestrum-test/tagging-fail?count=N&status=S
//        the next N requests other than session requests get a bare status S

const (
	restPrefix     = "/rest/com/vmware/cis/"
	apiPrefix      = "/api/"
	sessionHeader  = "vmware-api-session-id"
	firstAPIBuild  = 17694817
	maxRequestBody = 1 << 20
)

type taggedObject struct {
	ID   string `json:"id"`
	Type string `json:"type"`
}

type tagCategory struct {
	ID              string   `json:"id"`
	Name            string   `json:"name"`
	Description     string   `json:"description"`
	Cardinality     string   `json:"cardinality"`
	AssociableTypes []string `json:"associable_types"`
	UsedBy          []string `json:"used_by"`
}

type tagItem struct {
	ID          string   `json:"id"`
	CategoryID  string   `json:"category_id"`
	Name        string   `json:"name"`
	Description string   `json:"description"`
	UsedBy      []string `json:"used_by"`
}

type taggingRequest struct {
	Generation string `json:"generation"` // "rest" or "api"
	Method     string `json:"method"`
	Path       string `json:"path"`
	Query      string `json:"query"`
	Body       string `json:"body"`
}

type taggingService struct {
	username string
	password string

	mu         sync.Mutex
	sessions   map[string]string // id -> user
	categories []*tagCategory
	tags       []*tagItem
	attached   map[string][]taggedObject // tag id -> objects, in attach order
	requests   []taggingRequest
	failCount  int
	failStatus int
}

// One request of one generation on its way through the service.
type taggingCall struct {
	w      http.ResponseWriter
	r      *http.Request
	api    bool     // the "/api" generation
	parts  []string // path segments after the prefix
	action string
	body   []byte
}

func init() {
	simulator.RegisterEndpoint(func(s *simulator.Service, r *simulator.Registry) {
		if !r.IsVPX() {
			return
		}
		t := &taggingService{
			sessions: make(map[string]string),
			attached: make(map[string][]taggedObject),
		}
		if s.Listen != nil && s.Listen.User != nil {
			t.username = s.Listen.User.Username()
			t.password, _ = s.Listen.User.Password()
		}
		next := s.ServeMux
		mux := http.NewServeMux()
		mux.Handle("/", next)
		mux.Handle(restPrefix+"session", t)
		mux.Handle(restPrefix+"tagging/", t)
		mux.Handle(apiPrefix, &apiGate{tagging: t, next: next})
		s.ServeMux = mux
		addControl("tagging-requests", t.serveRequests)
		addControl("tagging-reset-requests", t.serveResetRequests)
		addControl("tagging-drop-sessions", t.serveDropSessions)
		addControl("tagging-fail", t.serveFail)
	})
}

// apiGate serves "/api" only where the vCenter's version has it.
type apiGate struct {
	tagging *taggingService
	next    http.Handler
}

func (g *apiGate) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if !apiGenerationServed() {
		g.next.ServeHTTP(w, r)
		return
	}
	if r.URL.Path == apiPrefix+"session" || strings.HasPrefix(r.URL.Path, apiPrefix+"cis/tagging/") {
		g.tagging.ServeHTTP(w, r)
		return
	}
	g.next.ServeHTTP(w, r)
}

// apiGenerationServed: vCenter 7.0 from build 17694817 on, and every later
// release.
func apiGenerationServed() bool {
	si, ok := simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance)
	if !ok {
		return false
	}
	about := si.Content.About
	fields := strings.Split(about.Version, ".")
	major, _ := strconv.Atoi(fields[0])
	minor := 0
	if len(fields) > 1 {
		minor, _ = strconv.Atoi(fields[1])
	}
	if major != 7 || minor != 0 {
		return major > 7 || (major == 7 && minor > 0)
	}
	build, err := strconv.Atoi(about.Build)
	return err == nil && build >= firstAPIBuild
}

func (t *taggingService) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	body, err := ioutil.ReadAll(http.MaxBytesReader(w, r.Body, maxRequestBody))
	_ = r.Body.Close()
	if err != nil {
		w.WriteHeader(http.StatusRequestEntityTooLarge)
		return
	}
	c := &taggingCall{w: w, r: r, body: body}
	var rest string
	if strings.HasPrefix(r.URL.Path, apiPrefix) {
		c.api = true
		rest = strings.TrimPrefix(r.URL.Path, apiPrefix)
		c.action = r.URL.Query().Get("action")
	} else {
		rest = strings.TrimPrefix(r.URL.Path, restPrefix)
		c.action = r.URL.Query().Get("~action")
	}
	c.parts = strings.Split(strings.TrimSuffix(rest, "/"), "/")

	t.mu.Lock()
	defer t.mu.Unlock()
	generation := "rest"
	if c.api {
		generation = "api"
	}
	t.requests = append(t.requests, taggingRequest{generation, r.Method, r.URL.Path, r.URL.RawQuery, string(body)})

	if c.parts[0] == "session" {
		t.serveSession(c)
		return
	}
	if t.failCount > 0 {
		t.failCount--
		w.WriteHeader(t.failStatus)
		return
	}
	if !t.authenticated(r) {
		c.fail(http.StatusUnauthorized, "unauthenticated", "Authentication required.")
		return
	}
	// parts: "tagging" or "cis", "tagging", then the collection.
	parts := c.parts
	if c.api {
		parts = parts[1:] // "cis"
	}
	if len(parts) < 2 || parts[0] != "tagging" {
		c.fail(http.StatusNotFound, "not_found", "Not found.")
		return
	}
	collection := parts[1]
	id := ""
	if len(parts) == 3 {
		id = c.pathID(parts[2])
		if id == "" {
			c.fail(http.StatusNotFound, "not_found", "Not found.")
			return
		}
	} else if len(parts) > 3 {
		c.fail(http.StatusNotFound, "not_found", "Not found.")
		return
	}
	switch collection {
	case "category":
		t.serveCategory(c, id)
	case "tag":
		t.serveTag(c, id)
	case "tag-association":
		t.serveAssociation(c, id)
	default:
		c.fail(http.StatusNotFound, "not_found", "Not found.")
	}
}

// pathID is the id in a path segment: "id:<id>" in the "/rest" generation.
func (c *taggingCall) pathID(segment string) string {
	if c.api {
		return segment
	}
	if !strings.HasPrefix(segment, "id:") {
		return ""
	}
	return strings.TrimPrefix(segment, "id:")
}

func (t *taggingService) authenticated(r *http.Request) bool {
	id := r.Header.Get(sessionHeader)
	if id == "" {
		if cookie, err := r.Cookie(sessionHeader); err == nil {
			id = cookie.Value
		}
	}
	_, ok := t.sessions[id]
	return ok
}

func (t *taggingService) serveSession(c *taggingCall) {
	r := c.r
	switch {
	case r.Method == http.MethodPost && c.action == "":
		user, password, ok := r.BasicAuth()
		if !ok || user != t.username || password != t.password {
			c.fail(http.StatusUnauthorized, "unauthenticated", "Authentication required.")
			return
		}
		id := uuid.New().String()
		t.sessions[id] = user
		http.SetCookie(c.w, &http.Cookie{Name: sessionHeader, Value: id, Path: "/"})
		if c.api {
			c.answer(http.StatusCreated, id)
		} else {
			c.answer(http.StatusOK, id)
		}
	case r.Method == http.MethodDelete:
		if !t.authenticated(r) {
			c.fail(http.StatusUnauthorized, "unauthenticated", "Authentication required.")
			return
		}
		delete(t.sessions, r.Header.Get(sessionHeader))
		c.done()
	case r.Method == http.MethodGet || (r.Method == http.MethodPost && c.action == "get"):
		id := r.Header.Get(sessionHeader)
		user, ok := t.sessions[id]
		if !ok {
			c.fail(http.StatusUnauthorized, "unauthenticated", "Authentication required.")
			return
		}
		now := time.Now().UTC().Format(time.RFC3339)
		c.answer(http.StatusOK, map[string]string{"user": user, "created_time": now, "last_accessed_time": now})
	default:
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
	}
}

func (t *taggingService) findCategory(id string) *tagCategory {
	for _, category := range t.categories {
		if category.ID == id {
			return category
		}
	}
	return nil
}

func (t *taggingService) findTag(id string) *tagItem {
	for _, tag := range t.tags {
		if tag.ID == id {
			return tag
		}
	}
	return nil
}

func newTaggingID(kind string) string {
	return fmt.Sprintf("urn:vmomi:InventoryService%s:%s:GLOBAL", kind, uuid.New().String())
}

func (t *taggingService) serveCategory(c *taggingCall, id string) {
	r := c.r
	switch {
	case id == "" && r.Method == http.MethodGet && c.action == "":
		ids := []string{}
		for _, category := range t.categories {
			ids = append(ids, category.ID)
		}
		c.answer(http.StatusOK, ids)
	case id == "" && r.Method == http.MethodPost && c.action == "":
		var spec tagCategory
		if !c.decodeSpec(&spec) {
			return
		}
		if spec.Name == "" {
			c.fail(http.StatusBadRequest, "invalid_argument", "A name is required.")
			return
		}
		for _, category := range t.categories {
			if category.Name == spec.Name {
				c.fail(http.StatusBadRequest, "already_exists", "A category of that name exists.")
				return
			}
		}
		if spec.Cardinality == "" {
			spec.Cardinality = "MULTIPLE"
		}
		if spec.AssociableTypes == nil {
			spec.AssociableTypes = []string{}
		}
		spec.UsedBy = []string{}
		spec.ID = newTaggingID("Category")
		t.categories = append(t.categories, &spec)
		c.answer(http.StatusCreated, spec.ID)
	case id != "" && c.action == "" && (r.Method == http.MethodGet || r.Method == http.MethodDelete):
		category := t.findCategory(id)
		if category == nil {
			c.fail(http.StatusNotFound, "not_found", "No such category.")
			return
		}
		if r.Method == http.MethodGet {
			c.answer(http.StatusOK, category)
			return
		}
		kept := t.categories[:0]
		for _, other := range t.categories {
			if other.ID != id {
				kept = append(kept, other)
			}
		}
		t.categories = kept
		keptTags := t.tags[:0]
		for _, tag := range t.tags {
			if tag.CategoryID == id {
				delete(t.attached, tag.ID)
			} else {
				keptTags = append(keptTags, tag)
			}
		}
		t.tags = keptTags
		c.done()
	default:
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
	}
}

func (t *taggingService) serveTag(c *taggingCall, id string) {
	r := c.r
	switch {
	case r.Method == http.MethodPost && c.action == "list-tags-for-category":
		// "/rest": the category in the path, "/api": in the body.
		categoryID := id
		if c.api {
			var spec struct {
				CategoryID string `json:"category_id"`
			}
			if id != "" || !c.decode(&spec) {
				if id != "" {
					c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
				}
				return
			}
			categoryID = spec.CategoryID
		}
		if t.findCategory(categoryID) == nil {
			c.fail(http.StatusNotFound, "not_found", "No such category.")
			return
		}
		ids := []string{}
		for _, tag := range t.tags {
			if tag.CategoryID == categoryID {
				ids = append(ids, tag.ID)
			}
		}
		c.answer(http.StatusOK, ids)
	case id == "" && r.Method == http.MethodGet && c.action == "":
		ids := []string{}
		for _, tag := range t.tags {
			ids = append(ids, tag.ID)
		}
		c.answer(http.StatusOK, ids)
	case id == "" && r.Method == http.MethodPost && c.action == "":
		var spec tagItem
		if !c.decodeSpec(&spec) {
			return
		}
		if spec.Name == "" || t.findCategory(spec.CategoryID) == nil {
			c.fail(http.StatusBadRequest, "invalid_argument", "A name and an existing category are required.")
			return
		}
		for _, tag := range t.tags {
			if tag.Name == spec.Name && tag.CategoryID == spec.CategoryID {
				c.fail(http.StatusBadRequest, "already_exists", "A tag of that name exists in the category.")
				return
			}
		}
		spec.UsedBy = []string{}
		spec.ID = newTaggingID("Tag")
		t.tags = append(t.tags, &spec)
		c.answer(http.StatusCreated, spec.ID)
	case id != "" && c.action == "" && (r.Method == http.MethodGet || r.Method == http.MethodDelete):
		tag := t.findTag(id)
		if tag == nil {
			c.fail(http.StatusNotFound, "not_found", "No such tag.")
			return
		}
		if r.Method == http.MethodGet {
			c.answer(http.StatusOK, tag)
			return
		}
		kept := t.tags[:0]
		for _, other := range t.tags {
			if other.ID != id {
				kept = append(kept, other)
			}
		}
		t.tags = kept
		delete(t.attached, id)
		c.done()
	default:
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
	}
}

type associationSpec struct {
	ObjectID  *taggedObject  `json:"object_id"`
	ObjectIDs []taggedObject `json:"object_ids"`
	TagIDs    []string       `json:"tag_ids"`
}

func validObject(o *taggedObject) bool {
	return o != nil && o.ID != "" && o.Type != ""
}

func (t *taggingService) attach(tagID string, object taggedObject) {
	for _, known := range t.attached[tagID] {
		if known == object {
			return
		}
	}
	t.attached[tagID] = append(t.attached[tagID], object)
}

func (t *taggingService) detach(tagID string, object taggedObject) {
	kept := []taggedObject{}
	for _, known := range t.attached[tagID] {
		if known != object {
			kept = append(kept, known)
		}
	}
	t.attached[tagID] = kept
}

func (t *taggingService) serveAssociation(c *taggingCall, tagID string) {
	if c.r.Method != http.MethodPost {
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
		return
	}
	var spec associationSpec
	// Actions without input take no body, or a JSON null.
	if len(bytes.TrimSpace(c.body)) > 0 && !c.decode(&spec) {
		return
	}
	if tagID != "" {
		t.serveOneTagAssociation(c, tagID, &spec)
		return
	}
	switch c.action {
	case "list-attached-tags":
		if !validObject(spec.ObjectID) {
			c.fail(http.StatusBadRequest, "invalid_argument", "object_id is required.")
			return
		}
		ids := []string{}
		for _, tag := range t.tags {
			for _, object := range t.attached[tag.ID] {
				if object == *spec.ObjectID {
					ids = append(ids, tag.ID)
				}
			}
		}
		c.answer(http.StatusOK, ids)
	case "list-attached-objects-on-tags":
		type attachedObjects struct {
			TagID     string         `json:"tag_id"`
			ObjectIDs []taggedObject `json:"object_ids"`
		}
		answer := []attachedObjects{}
		for _, id := range spec.TagIDs {
			if t.findTag(id) == nil {
				continue
			}
			objects := append([]taggedObject{}, t.attached[id]...)
			answer = append(answer, attachedObjects{id, objects})
		}
		c.answer(http.StatusOK, answer)
	case "attach-multiple-tags-to-object", "detach-multiple-tags-from-object":
		if !validObject(spec.ObjectID) {
			c.fail(http.StatusBadRequest, "invalid_argument", "object_id is required.")
			return
		}
		type batchError struct {
			Args           []string `json:"args"`
			DefaultMessage string   `json:"default_message"`
			ID             string   `json:"id"`
		}
		errors := []batchError{}
		for _, id := range spec.TagIDs {
			if t.findTag(id) == nil {
				errors = append(errors, batchError{[]string{id}, "Tagging object " + id + " not found", "cis.tagging.objectNotFound.error"})
				continue
			}
			if c.action == "attach-multiple-tags-to-object" {
				t.attach(id, *spec.ObjectID)
			} else {
				t.detach(id, *spec.ObjectID)
			}
		}
		c.answer(http.StatusOK, map[string]interface{}{"success": len(errors) == 0, "error_messages": errors})
	default:
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
	}
}

func (t *taggingService) serveOneTagAssociation(c *taggingCall, tagID string, spec *associationSpec) {
	if t.findTag(tagID) == nil {
		c.fail(http.StatusNotFound, "not_found", "No such tag.")
		return
	}
	switch c.action {
	case "list-attached-objects":
		c.answer(http.StatusOK, append([]taggedObject{}, t.attached[tagID]...))
	case "attach", "detach":
		if !validObject(spec.ObjectID) {
			c.fail(http.StatusBadRequest, "invalid_argument", "object_id is required.")
			return
		}
		if c.action == "attach" {
			t.attach(tagID, *spec.ObjectID)
		} else {
			t.detach(tagID, *spec.ObjectID)
		}
		c.done()
	default:
		c.fail(http.StatusNotFound, "operation_not_found", "No such operation.")
	}
}

// decode reads the body into v; a body that is not JSON of that shape is
// answered 400.
func (c *taggingCall) decode(v interface{}) bool {
	if err := json.Unmarshal(c.body, v); err != nil {
		c.fail(http.StatusBadRequest, "invalid_argument", "The request body is not valid: "+err.Error())
		return false
	}
	return true
}

// decodeSpec reads a create request: {"create_spec": {...}} in the "/rest"
// generation, the spec itself in the "/api" one.
func (c *taggingCall) decodeSpec(v interface{}) bool {
	if c.api {
		return c.decode(v)
	}
	wrapper := struct {
		Spec json.RawMessage `json:"create_spec"`
	}{}
	if !c.decode(&wrapper) {
		return false
	}
	if len(wrapper.Spec) == 0 {
		c.fail(http.StatusBadRequest, "invalid_argument", "create_spec is required.")
		return false
	}
	if err := json.Unmarshal(wrapper.Spec, v); err != nil {
		c.fail(http.StatusBadRequest, "invalid_argument", "The request body is not valid: "+err.Error())
		return false
	}
	return true
}

// answer sends a result: {"value": result} in the "/rest" generation, the
// result itself in the "/api" one ("/rest" creations answer 200).
func (c *taggingCall) answer(status int, result interface{}) {
	if c.api {
		writeJSONCompact(c.w, status, result)
		return
	}
	if status == http.StatusCreated {
		status = http.StatusOK
	}
	writeJSONCompact(c.w, status, map[string]interface{}{"value": result})
}

// done answers an operation without a result.
func (c *taggingCall) done() {
	if c.api {
		c.w.WriteHeader(http.StatusNoContent)
		return
	}
	c.w.WriteHeader(http.StatusOK)
}

// fail answers a vAPI error of the kind ("not_found", "unauthenticated"...).
func (c *taggingCall) fail(status int, kind, message string) {
	messages := []map[string]interface{}{{
		"args":            []string{},
		"default_message": message,
		"id":              "com.vmware.vapi.std.errors." + kind,
	}}
	if c.api {
		writeJSONCompact(c.w, status, map[string]interface{}{
			"error_type": strings.ToUpper(kind),
			"messages":   messages,
		})
		return
	}
	writeJSONCompact(c.w, status, map[string]interface{}{
		"type":  "com.vmware.vapi.std.errors." + kind,
		"value": map[string]interface{}{"messages": messages},
	})
}

func writeJSONCompact(w http.ResponseWriter, status int, value interface{}) {
	text, err := json.Marshal(value)
	if err != nil {
		w.WriteHeader(http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_, _ = w.Write(text)
}

func (t *taggingService) serveRequests(w http.ResponseWriter, r *http.Request) {
	t.mu.Lock()
	defer t.mu.Unlock()
	writeJSON(w, http.StatusOK, append([]taggingRequest{}, t.requests...))
}

func (t *taggingService) serveResetRequests(w http.ResponseWriter, r *http.Request) {
	t.mu.Lock()
	t.requests = nil
	t.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
}

func (t *taggingService) serveDropSessions(w http.ResponseWriter, r *http.Request) {
	t.mu.Lock()
	dropped := len(t.sessions)
	t.sessions = make(map[string]string)
	t.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]int{"dropped": dropped})
}

func (t *taggingService) serveFail(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	count, err := strconv.Atoi(q.Get("count"))
	status, serr := strconv.Atoi(q.Get("status"))
	if err != nil || count < 0 || (count > 0 && (serr != nil || status < 200 || status > 599)) {
		writeJSON(w, http.StatusBadRequest, map[string]string{"error": "count=N and status=CODE (200-599) are required"})
		return
	}
	t.mu.Lock()
	t.failCount = count
	t.failStatus = status
	t.mu.Unlock()
	writeJSON(w, http.StatusOK, map[string]bool{"ok": true})
}
