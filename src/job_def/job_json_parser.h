#ifndef JOB_DEF_JOB_JSON_PARSER_H
#define JOB_DEF_JOB_JSON_PARSER_H

#include "zolm/yajl_parser.h"

#include "json_parser/json_parser.h"
#include "json_spirit/json_spirit_value.h"

#include <cerrno>
#include <new>

namespace job_json_parser_detail
{
  // T::value() gives the document either by reference or by pointer.
  inline json_spirit::Value *document_address(json_spirit::Value &document) { return &document; }
  inline json_spirit::Value *document_address(json_spirit::Value *document) { return document; }
}

// The generic handler of a definition's JSON document: keeps the whole
// document inside a new T (in T::value()). The object is made when the parser
// is; without memory for it errno is ENOMEM, result() is empty and the
// document is checked but kept nowhere.
template <class T>
class Job_JSON_Parser : public YAJL_Parser<T>
{
public:
  typedef typename YAJL_Parser<T>::pointer pointer;

  Job_JSON_Parser()
  {
    T *object = new (std::nothrow) T();
    if (object == nullptr)
      errno = ENOMEM;
    else
      result_.reset(object);
    parser_.result(object != nullptr ? job_json_parser_detail::document_address(object->value()) : nullptr);
  }

  ~Job_JSON_Parser() override = default;

  bool handle_null_i() override { return parser_.handle_null_i(); }
  bool handle_boolean_i(bool value) override { return parser_.handle_boolean_i(value); }
  bool handle_integer_i(long long value) override { return parser_.handle_integer_i(value); }
  bool handle_double_i(double value) override { return parser_.handle_double_i(value); }
  bool handle_number_i(const char *text, size_t length) override { return parser_.handle_number_i(text, length); }
  bool handle_string_i(const char *text, size_t length) override { return parser_.handle_string_i(text, length); }
  bool handle_start_map_i() override { return parser_.handle_start_map_i(); }
  bool handle_map_key_i(const char *text, size_t length) override { return parser_.handle_map_key_i(text, length); }
  bool handle_end_map_i() override { return parser_.handle_end_map_i(); }
  bool handle_start_array_i() override { return parser_.handle_start_array_i(); }
  bool handle_end_array_i() override { return parser_.handle_end_array_i(); }

  // A new reference to the object: it outlives the parser.
  pointer result() override { return result_; }

protected:
  pointer result_;
  JSON_Parser parser_;
};

#endif
