#ifndef JOB_DEF_JOB_SCHEDULE_H
#define JOB_DEF_JOB_SCHEDULE_H

#include <ace/Refcounted_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

// One schedule of a definition. Only its type is kept here: an on-demand
// schedule (TYPE_ONDEMAND) is one a job sets up and removes itself.
struct Job_Schedule
{
  enum Type
  {
    TYPE_NONE = 0,
    TYPE_ONCE = 1,
    TYPE_HOURLY = 2,
    TYPE_DAILY = 3,
    TYPE_WEEKLY = 4,
    TYPE_MONTHLY = 5,
    TYPE_CONTINUOUS = 6,
    TYPE_ONDEMAND = 7
  };

  explicit Job_Schedule(int type_ = TYPE_NONE) : type(type_) {}

  int type;
};

typedef ACE_Refcounted_Auto_Ptr<Job_Schedule, ACE_Thread_Mutex> Job_Schedule_var;

#endif
