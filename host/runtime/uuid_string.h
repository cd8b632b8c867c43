#ifndef HOST_RUNTIME_UUID_STRING_H
#define HOST_RUNTIME_UUID_STRING_H

#include <string>

// A new random (version 4) uuid in its text form, lower case with hyphens.
std::string uuid_string();

// The 16 bytes of a uuid text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", either
// case): 0, or -1 with uuid zeroed when the text is not one.
int uuid_string_to_binary(const char *text, unsigned char uuid[16]);

// True for a text that uuid_string_to_binary accepts.
bool is_uuid_string(const std::string &text);

#endif
