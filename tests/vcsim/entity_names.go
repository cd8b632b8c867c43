package main

import (
	"regexp"
	"strings"
)

// vCenter keeps an entity's name with "/", "\" and "%" escaped as "%2f",
// "%5c" and "%25" (a "%" that already starts such an escape stays), so that a
// name never reads as a path; the simulator kept the name as given. The name
// of every operation that names a new or renamed entity is escaped before the
// simulator reads the request.

func init() {
	for method, element := range map[string]string{
		"Rename_Task":        "newName",
		"CreateFolder":       "name",
		"CreateDatacenter":   "name",
		"CreateClusterEx":    "name",
		"CreateResourcePool": "name",
		"CreateVApp":         "name",
		"CreateVM_Task":      "name",
		"CloneVM_Task":       "name",
		"RegisterVM_Task":    "name",
	} {
		pattern := regexp.MustCompile(`(<(?:[\w.-]+:)?` + element + `\b[^<>/]*>)([^<]*)(</)`)
		addRequestRewrite(method, func(body []byte) []byte {
			done := false
			return pattern.ReplaceAllFunc(body, func(match []byte) []byte {
				if done {
					return match
				}
				done = true
				parts := pattern.FindSubmatch(match)
				return []byte(string(parts[1]) + escapeEntityName(string(parts[2])) + string(parts[3]))
			})
		})
	}
}

func isHex(c byte) bool {
	return strings.IndexByte("0123456789abcdefABCDEF", c) >= 0
}

func escapeEntityName(name string) string {
	var out strings.Builder
	for i := 0; i < len(name); i++ {
		switch c := name[i]; c {
		case '/':
			out.WriteString("%2f")
		case '\\':
			out.WriteString("%5c")
		case '%':
			if i+2 < len(name) && isHex(name[i+1]) && isHex(name[i+2]) {
				out.WriteByte(c)
			} else {
				out.WriteString("%25")
			}
		default:
			out.WriteByte(c)
		}
	}
	return out.String()
}
