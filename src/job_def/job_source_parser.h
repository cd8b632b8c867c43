#ifndef JOB_DEF_JOB_SOURCE_PARSER_H
#define JOB_DEF_JOB_SOURCE_PARSER_H

#include "job_def/job_json_parser.h"

#include <string>

// The parser of a job's source document: the whole document goes into
// T::value() as with Job_JSON_Parser, and the string members "id" and "name"
// of the outermost object are also handed to T's id and name setters (those
// of the host's Job_Source).
template <class T>
class Job_Source_Parser : public Job_JSON_Parser<T>
{
public:
  ~Job_Source_Parser() override = default;

  bool handle_string_i(const char *text, size_t length) override
  {
    // Depth 1: a member of the outermost object. Deeper strings ("id" of an
    // entry) stay in the document only.
    if (this->parser_.levels() == 1 && this->result_.get() != nullptr)
    {
      const std::string &key = this->parser_.key();
      if (key == "id")
        this->result_->id(std::string(text, length));
      else if (key == "name")
        this->result_->name(std::string(text, length));
    }
    return this->parser_.handle_string_i(text, length);
  }
};

#endif
