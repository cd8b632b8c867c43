#ifndef HOST_RUNTIME_GET_ENV_R_H
#define HOST_RUNTIME_GET_ENV_R_H

#include <string>

// The value of an environment variable, copied, so the caller never holds a
// pointer into the environment that a later setenv may free. Unset gives the
// empty text, as does a null name.
std::string get_env_r(const char *name);

#endif
