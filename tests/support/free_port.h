#ifndef TESTS_SUPPORT_FREE_PORT_H
#define TESTS_SUPPORT_FREE_PORT_H

// A TCP port of 127.0.0.1 that nothing listened on a moment ago: the kernel's
// pick for a bind to port 0, released at once. Good for "connection refused"
// cases and for servers that must be told their port; a server that can take
// port 0 itself should do so instead. Returns 0 when no port could be had.
int free_loopback_port();

#endif
