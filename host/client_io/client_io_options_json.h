#ifndef CLIENT_IO_CLIENT_IO_OPTIONS_JSON_H
#define CLIENT_IO_CLIENT_IO_OPTIONS_JSON_H

#include "client_io/client_io_base.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

// The storage client's options as one JSON object, the form in which a job
// hands them to the servants that write for it. The pool's key and iv, the
// access keys and the header fields travel as secure strings: every log line
// masks them.
json_spirit::Object dump_client_io_options(const Client_IO_Base::Options &options);

// Every member is optional (an absent one keeps the option's value); a
// member of another kind, a number out of its option's range or a key or iv
// that is not hex of a usable length gives false with the reason, and the
// options are then left as they were.
bool load_client_io_options(const json_spirit::Object &object, Client_IO_Base::Options &options, std::string &error);

#endif
