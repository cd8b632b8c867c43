/*
 * Gives the polymorphic root its virtual destructor, defined out of line.
 */
#include "job_def/job_def_object.h"

Job_Def_Object::~Job_Def_Object() = default;
