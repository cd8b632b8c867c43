#ifndef VMWARE_COMMON_NAME_FILTER_H
#define VMWARE_COMMON_NAME_FILTER_H

#include <string>

// The name filter of the inventory listings: a null or empty needle lets every
// name through; otherwise the name must contain the needle, compared without
// regard to case. Names are UTF-8: letters of every script fold by Unicode's
// simple case mapping ("ünï" finds "Ünïcødé-VM"); bytes that are not UTF-8
// compare as they are. vCenter keeps names escaped (see below): a needle
// written as the user sees the name ("a/b") finds it too.
bool name_matches_needle(const char *needle, const std::string &name);

// An entity name as vCenter keeps it: "/", "\" and "%" escaped as "%2f", "%5c"
// and "%25", so that a name never reads as a path; a "%" that already starts
// such an escape stays as it is.
std::string escaped_entity_name(const std::string &name);

#endif
