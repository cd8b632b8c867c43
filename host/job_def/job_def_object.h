#ifndef JOB_DEF_JOB_DEF_OBJECT_H
#define JOB_DEF_JOB_DEF_OBJECT_H

// The common root of what a definition carries as parsed objects (its source
// and its options). It is polymorphic so that a run can check that the object
// it was given is of the type it reads.
class Job_Def_Object
{
public:
  Job_Def_Object() = default;
  virtual ~Job_Def_Object();
};

#endif
