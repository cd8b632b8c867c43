#ifndef HOST_RUNTIME_WHICH_H
#define HOST_RUNTIME_WHICH_H

#include <string>

// Looks a program up on the search path (PATH) as a shell would, except that
// empty entries, which would mean the current directory, are skipped. True
// when an executable regular file of that name is found; its path goes to
// *path when one is given. A name holding '/' is checked as it is.
bool which(const char *program, std::string *path = nullptr);

#endif
