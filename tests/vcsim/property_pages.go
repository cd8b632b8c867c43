package main

import (
	"bytes"
	"encoding/xml"
	"io"
	"net/http"
	"regexp"
	"strconv"
	"sync"

	"github.com/vmware/govmomi/vim25/types"
)

// Paged property reads, as vCenter answers them: RetrievePropertiesEx with
// options.maxObjects answers at most that many objects and a token when more
// remain; ContinueRetrievePropertiesEx (missing in the simulator) hands out
// the next page for the token, and the last page carries no token.
//
// The simulator answers the whole read at once; the answer is cut into pages
// here, and the pages not yet asked for wait under their token.
type propertyPages struct {
	mu     sync.Mutex
	next   int
	tokens map[string]*pendingPages
}

type pendingPages struct {
	head, tail string // the answer around its objects, naming the continuation
	objects    []string
	size       int
}

// Reads that are never continued are dropped beyond this many.
const maxPendingReads = 64

var continueToken = regexp.MustCompile(`<(?:[A-Za-z0-9_]+:)?token>([^<]*)</(?:[A-Za-z0-9_]+:)?token>`)

func init() {
	pages := &propertyPages{tokens: make(map[string]*pendingPages)}
	addSoapAnswerRewrite("RetrievePropertiesEx", pages.firstPage)
	addSoapAnswerRewrite("ContinueRetrievePropertiesEx", pages.nextPage)
}

func (p *propertyPages) firstPage(call *soapCall, status int, answer []byte) (int, []byte) {
	if status != http.StatusOK {
		return status, answer
	}
	size := 0
	if m := call.request(); m != nil {
		if req, ok := m.Body.(*types.RetrievePropertiesEx); ok {
			size = int(req.Options.MaxObjects)
		}
	}
	if size <= 0 {
		return status, answer
	}
	segments, ok := objectSegments(answer)
	if !ok || len(segments) <= size {
		return status, answer
	}
	head := string(answer[:segments[0][0]])
	tail := string(answer[segments[len(segments)-1][1]:])
	objects := make([]string, len(segments))
	for i, s := range segments {
		objects[i] = string(answer[s[0]:s[1]])
	}
	rename := func(text string) string {
		return string(bytes.ReplaceAll([]byte(text), []byte("RetrievePropertiesExResponse"),
			[]byte("ContinueRetrievePropertiesExResponse")))
	}
	pending := &pendingPages{head: rename(head), tail: rename(tail), objects: objects[size:], size: size}

	p.mu.Lock()
	p.next++
	token := "kestrum-page-" + strconv.Itoa(p.next)
	if len(p.tokens) >= maxPendingReads {
		p.tokens = make(map[string]*pendingPages)
	}
	p.tokens[token] = pending
	p.mu.Unlock()
	return status, []byte(head + "<token>" + token + "</token>" + joinStrings(objects[:size]) + tail)
}

func (p *propertyPages) nextPage(call *soapCall, status int, answer []byte) (int, []byte) {
	// The simulator lacks the operation, but still checks the session.
	if bytes.Contains(answer, []byte("NotAuthenticated")) {
		return status, answer
	}
	token := ""
	if m := continueToken.FindSubmatch(call.body); m != nil {
		token = string(m[1])
	}
	p.mu.Lock()
	pending := p.tokens[token]
	var page []string
	more := false
	if pending != nil {
		n := pending.size
		if n > len(pending.objects) {
			n = len(pending.objects)
		}
		page = pending.objects[:n]
		pending.objects = pending.objects[n:]
		more = len(pending.objects) > 0
		if !more {
			delete(p.tokens, token)
		}
	}
	p.mu.Unlock()
	if pending == nil {
		return http.StatusInternalServerError, []byte(soapFault("unknown token "+token, "InvalidArgument"))
	}
	body := pending.head
	if more {
		body += "<token>" + token + "</token>"
	}
	return http.StatusOK, []byte(body + joinStrings(page) + pending.tail)
}

// objectSegments gives the byte ranges of the <objects> elements of the
// answer's returnval.
func objectSegments(answer []byte) ([][2]int, bool) {
	d := xml.NewDecoder(bytes.NewReader(answer))
	var segments [][2]int
	depth, returnDepth, start := 0, -1, 0
	for {
		before := int(d.InputOffset())
		token, err := d.RawToken()
		if err == io.EOF {
			break
		}
		if err != nil {
			return nil, false
		}
		switch t := token.(type) {
		case xml.StartElement:
			depth++
			if t.Name.Local == "returnval" && returnDepth < 0 {
				returnDepth = depth
			}
			if t.Name.Local == "objects" && depth == returnDepth+1 {
				start = before
			}
		case xml.EndElement:
			if t.Name.Local == "objects" && depth == returnDepth+1 {
				segments = append(segments, [2]int{start, int(d.InputOffset())})
			}
			depth--
		}
	}
	return segments, len(segments) > 0
}

func joinStrings(parts []string) string {
	var b bytes.Buffer
	for _, part := range parts {
		b.WriteString(part)
	}
	return b.String()
}
