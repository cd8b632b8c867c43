/*
 * Writes a source through yajl as a JSON map holding its id and then its name. Each step runs only
 * while the status is ok, so the first failure skips the rest and is what generate returns.
 */
#include "job_def/job_source.h"

#include <cstring>

namespace
{
  yajl_gen_status gen_text(yajl_gen gen, const std::string &text)
  {
    return yajl_gen_string(gen, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  }
}

Job_Source::~Job_Source() = default;

yajl_gen_status Job_Source::generate(yajl_gen_t *gen) const
{
  yajl_gen_status status = yajl_gen_map_open(gen);
  if (status == yajl_gen_status_ok)
    status = gen_text(gen, "id");
  if (status == yajl_gen_status_ok)
    status = gen_text(gen, id_);
  if (status == yajl_gen_status_ok)
    status = gen_text(gen, "name");
  if (status == yajl_gen_status_ok)
    status = gen_text(gen, name_);
  if (status == yajl_gen_status_ok)
    status = yajl_gen_map_close(gen);
  return status;
}
