package main

import (
	"bufio"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"time"
)

// An NFS 3 client of the simulated hosts, just enough to mount an export as
// an ESXi host does: the MOUNT service's MNT of the path (the server checks
// that it exports the path to this address) gives the root file handle, and
// GETATTR of that handle on the NFS service proves the export is served.
// Speaking the protocols here rather than starting a client program for each
// datastore keeps a mount's cost near a host's.

const (
	rpcCall          = 0
	rpcReply         = 1
	rpcVersion       = 2
	authUnix         = 1
	mountProgram     = 100005
	mountVersion     = 3
	mountProcMnt     = 1
	mountProcUmnt    = 3
	nfsProgram       = 100003
	nfsVersion       = 3
	nfsProcGetattr   = 1
	rpcProbeDeadline = 5 * time.Second
)

// nfsRefusal is the server's answer that it does not serve the path to this
// host, as opposed to a service that does not answer (yet).
type nfsRefusal struct{ text string }

func (e nfsRefusal) Error() string { return e.text }

type xdrWriter struct{ b []byte }

func (w *xdrWriter) u32(v uint32) { w.b = binary.BigEndian.AppendUint32(w.b, v) }

func (w *xdrWriter) opaque(data []byte) {
	w.u32(uint32(len(data)))
	w.b = append(w.b, data...)
	for len(w.b)%4 != 0 {
		w.b = append(w.b, 0)
	}
}

type xdrReader struct {
	b   []byte
	err error
}

func (r *xdrReader) u32() uint32 {
	if r.err != nil || len(r.b) < 4 {
		r.err = errors.New("short RPC reply")
		return 0
	}
	v := binary.BigEndian.Uint32(r.b)
	r.b = r.b[4:]
	return v
}

func (r *xdrReader) opaque() []byte {
	n := int(r.u32())
	padded := (n + 3) &^ 3
	if r.err != nil || n < 0 || len(r.b) < padded {
		r.err = errors.New("short RPC reply")
		return nil
	}
	v := r.b[:n]
	r.b = r.b[padded:]
	return v
}

// rpcConn is one TCP connection to an ONC RPC service.
type rpcConn struct {
	conn net.Conn
	in   *bufio.Reader
	xid  uint32
}

func dialRPC(host string, port int) (*rpcConn, error) {
	conn, err := net.DialTimeout("tcp", net.JoinHostPort(host, strconv.Itoa(port)), rpcProbeDeadline)
	if err != nil {
		return nil, err
	}
	conn.SetDeadline(time.Now().Add(rpcProbeDeadline))
	return &rpcConn{conn: conn, in: bufio.NewReader(conn), xid: uint32(time.Now().UnixNano())}, nil
}

func (c *rpcConn) Close() { c.conn.Close() }

// call sends one call with AUTH_UNIX credentials of root and answers the
// procedure's results.
func (c *rpcConn) call(program, version, procedure uint32, args []byte) (*xdrReader, error) {
	c.xid++
	var cred xdrWriter
	cred.u32(0)                  // stamp
	cred.opaque([]byte("vcsim")) // machine name
	cred.u32(0)                  // uid
	cred.u32(0)                  // gid
	cred.u32(0)                  // no further groups
	var msg xdrWriter
	msg.u32(0) // record mark, set below
	msg.u32(c.xid)
	msg.u32(rpcCall)
	msg.u32(rpcVersion)
	msg.u32(program)
	msg.u32(version)
	msg.u32(procedure)
	msg.u32(authUnix)
	msg.opaque(cred.b)
	msg.u32(0) // verifier: AUTH_NONE
	msg.u32(0)
	msg.b = append(msg.b, args...)
	binary.BigEndian.PutUint32(msg.b, 0x80000000|uint32(len(msg.b)-4))
	if _, err := c.conn.Write(msg.b); err != nil {
		return nil, err
	}
	reply, err := c.readRecord()
	if err != nil {
		return nil, err
	}
	r := &xdrReader{b: reply}
	if xid, kind := r.u32(), r.u32(); r.err == nil && (xid != c.xid || kind != rpcReply) {
		return nil, errors.New("an RPC reply to another call")
	}
	if stat := r.u32(); r.err == nil && stat != 0 {
		return nil, fmt.Errorf("RPC call denied (%d)", stat)
	}
	r.u32() // verifier flavor
	r.opaque()
	if stat := r.u32(); r.err == nil && stat != 0 {
		return nil, fmt.Errorf("RPC call not accepted (%d)", stat)
	}
	return r, r.err
}

// callAnswering makes a call whose results begin with a status (MOUNT's
// and NFS's): the rest of the results when it is 0; nfsRefusal when the
// server answers another status; what names the call in errors.
func (c *rpcConn) callAnswering(what string, program, version, procedure uint32, args []byte) (*xdrReader, error) {
	r, err := c.call(program, version, procedure, args)
	if err != nil {
		return nil, fmt.Errorf("%s: %v", what, err)
	}
	if status := r.u32(); r.err != nil {
		return nil, fmt.Errorf("%s: %v", what, r.err)
	} else if status != 0 {
		return nil, nfsRefusal{fmt.Sprintf("%s: status %d", what, status)}
	}
	return r, nil
}

func (c *rpcConn) readRecord() ([]byte, error) {
	var record []byte
	for {
		var mark [4]byte
		if _, err := io.ReadFull(c.in, mark[:]); err != nil {
			return nil, err
		}
		n := binary.BigEndian.Uint32(mark[:])
		if len(record)+int(n&0x7fffffff) > 1<<20 {
			return nil, errors.New("an RPC reply larger than 1 MiB")
		}
		fragment := make([]byte, n&0x7fffffff)
		if _, err := io.ReadFull(c.in, fragment); err != nil {
			return nil, err
		}
		record = append(record, fragment...)
		if n&0x80000000 != 0 {
			return record, nil
		}
	}
}

// probeNFS3 mounts path from the server's MOUNT service and reads the
// attributes of its root over NFS; nil when both answer.
func probeNFS3(host string, mountPort, nfsPort int, path string) error {
	mount, err := dialRPC(host, mountPort)
	if err != nil {
		return fmt.Errorf("MOUNT service: %v", err)
	}
	defer mount.Close()
	var dir xdrWriter
	dir.opaque([]byte(path))
	r, err := mount.callAnswering("MNT "+path, mountProgram, mountVersion, mountProcMnt, dir.b)
	if err != nil {
		return err
	}
	handle := r.opaque()
	if r.err != nil {
		return fmt.Errorf("MNT %s: %v", path, r.err)
	}
	// The host keeps no mount: the server's list of mounts is left as it was.
	defer mount.call(mountProgram, mountVersion, mountProcUmnt, dir.b)

	nfs, err := dialRPC(host, nfsPort)
	if err != nil {
		return fmt.Errorf("NFS service: %v", err)
	}
	defer nfs.Close()
	var fh xdrWriter
	fh.opaque(handle)
	_, err = nfs.callAnswering("GETATTR of "+path, nfsProgram, nfsVersion, nfsProcGetattr, fh.b)
	return err
}
