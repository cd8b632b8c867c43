#ifndef JSON_SPIRIT_H
#define JSON_SPIRIT_H

// The whole JSON value library: values, reading, writing and log dumps.
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_builder.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"
#include "json_spirit/json_spirit_writer.h"

#endif
