#ifndef VMWARE_COMMON_BOUNDED_REGEX_H
#define VMWARE_COMMON_BOUNDED_REGEX_H

#include <boost/regex.hpp>

#include <string>

// Matching of text that comes from peers (vSphere answers, datastore files,
// directory entries). Boost.Regex keeps its backtracking state on the heap,
// so a long text cannot exhaust the stack, and it gives up with
// std::runtime_error when a text takes too many steps to match. Such a text
// is no match: these log the failure and answer false, so that a hostile or
// broken answer never ends the process.
bool bounded_regex_match(const std::string &text, boost::smatch &match, const boost::regex &pattern);
bool bounded_regex_match(const std::string &text, const boost::regex &pattern);
bool bounded_regex_search(const std::string &text, boost::smatch &match, const boost::regex &pattern);

#endif
