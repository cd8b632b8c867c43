#ifndef JOB_DEF_JOB_SOURCE_H
#define JOB_DEF_JOB_SOURCE_H

#include "job_def/job_def_object.h"

#include <yajl/yajl_gen.h>

#include <memory>
#include <string>

// The base of what a job works on: the protected resource's id and name.
// generate writes the source back as one JSON value; the base writes its id
// and name.
class Job_Source : public Job_Def_Object
{
public:
  Job_Source() = default;
  ~Job_Source() override;

  const std::string &id() const { return id_; }
  void id(const std::string &id) { id_ = id; }
  const std::string &name() const { return name_; }
  void name(const std::string &name) { name_ = name; }

  virtual yajl_gen_status generate(yajl_gen_t *gen) const;

private:
  std::string id_;
  std::string name_;
};

typedef std::shared_ptr<Job_Source> Job_Source_var;

#endif
