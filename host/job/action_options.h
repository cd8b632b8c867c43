#ifndef JOB_ACTION_OPTIONS_H
#define JOB_ACTION_OPTIONS_H

#include "json_spirit/json_spirit_value.h"

// The options of a control call on a job (start, stop, ...): a JSON object,
// passed by pointer, which may be null.
typedef json_spirit::Object Action_Options;

#endif
