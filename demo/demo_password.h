#ifndef DEMO_DEMO_PASSWORD_H
#define DEMO_DEMO_PASSWORD_H

#include <string>

// The endpoint password of the demo, never taken from its command line, which
// every user of the machine can read in the process list. It comes from the
// environment variable KESTRUM_DEMO_PASSWORD, or from the first line of the
// file named by KESTRUM_DEMO_PASSWORD_FILE, which must be a regular file owned
// by this user that nobody else may read or write. The variable holding the
// password is wiped and removed once read.
//
// False, with the reason in error, when neither is set or the file is refused.
bool read_demo_password(std::string &password, std::string &error);

#endif
