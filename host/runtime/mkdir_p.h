#ifndef HOST_RUNTIME_MKDIR_P_H
#define HOST_RUNTIME_MKDIR_P_H

#include <sys/types.h>

#include <string>

// mkdir -p: makes the directory and its missing parents with the mode. True
// when a directory exists at the path afterwards (also when it was there);
// false with errno set otherwise (ENOTDIR when something else is in the way).
bool mkdir_p(const std::string &path, mode_t mode);

#endif
