#ifndef TESTS_SUPPORT_GENERATED_JSON_H
#define TESTS_SUPPORT_GENERATED_JSON_H

#include <gtest/gtest.h>

#include <yajl/yajl_gen.h>

#include <string>

// The JSON text a job definition object writes with its generate().
template <class T>
std::string generated(const T &object)
{
  yajl_gen gen = yajl_gen_alloc(nullptr);
  EXPECT_EQ(const_cast<T &>(object).generate(gen), yajl_gen_status_ok);
  const unsigned char *buffer = nullptr;
  size_t length = 0;
  yajl_gen_get_buf(gen, &buffer, &length);
  std::string text(reinterpret_cast<const char *>(buffer), length);
  yajl_gen_free(gen);
  return text;
}

#endif
