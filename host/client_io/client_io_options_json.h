#ifndef CLIENT_IO_CLIENT_IO_OPTIONS_JSON_H
#define CLIENT_IO_CLIENT_IO_OPTIONS_JSON_H

#include "client_io/client_io_base.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

// The JSON form of the storage client's options, in which a job hands them
// to its servants ("client_io_options"). It carries the pool's secrets (the
// access key header, the cipher key): the object is never logged or stored.
json_spirit::Object dump_client_io_options(const Client_IO_Base::Options &options);

// Reads the form back over options: members are optional (an absent one
// keeps its value); false with the reason when one is mistyped or out of
// range, options then partly read.
bool load_client_io_options(const json_spirit::Object &object, Client_IO_Base::Options &options, std::string &error);

#endif
