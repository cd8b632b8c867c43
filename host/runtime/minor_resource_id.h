#ifndef HOST_RUNTIME_MINOR_RESOURCE_ID_H
#define HOST_RUNTIME_MINOR_RESOURCE_ID_H

#include <string>

// The id of a part of a protected resource (a machine of a vCenter
// resource, say): a name-based uuid (version 5, SHA-1) of the resource id and
// the part's key, in text form. The same pair gives the same id on every
// host and in every run; stored backup chains are found again by it.
// False, with id untouched, when either text is empty.
bool compute_minor_resource_id(const std::string &resource_id, const std::string &key, std::string &id);

#endif
