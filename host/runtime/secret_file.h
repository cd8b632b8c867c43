#ifndef HOST_RUNTIME_SECRET_FILE_H
#define HOST_RUNTIME_SECRET_FILE_H

#include <string>

// Reads a settings file that holds a secret (access keys, the password key,
// a host's identity). Whoever else can read such a file holds the secret,
// and whoever else can write it chooses it: the file is taken only when it
// is a regular file (a final symbolic link is not followed) owned by this
// process's user, with no permission for group or others. False, with the
// reason in error and text empty, otherwise; the text read is the whole
// file.
bool read_secret_file(const std::string &path, std::string &text, std::string &error);

#endif
