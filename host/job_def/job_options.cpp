/*
 * Writes the base option set as an empty JSON map.
 */
#include "job_def/job_options.h"

Job_Options::~Job_Options() = default;

yajl_gen_status Job_Options::generate(yajl_gen_t *gen)
{
  yajl_gen_status status = yajl_gen_map_open(gen);
  if (status != yajl_gen_status_ok)
    return status;
  return yajl_gen_map_close(gen);
}
