#ifndef ZOLM_KEY_VALUE_H
#define ZOLM_KEY_VALUE_H

// Static tables between texts and enumerators. A table is an array of rows
// ended by a row whose key is null:
//   static const Key2_Value_T<VM_STATE_TYPE> states[] = {
//     ZOLM_KEY_VALUE("poweron", VM_STATE_ON), ..., {nullptr, 0, VM_STATE_UNKNOWN}};
// Look-ups return the row reached: the match, or the terminating row, whose
// key the caller tests for null.

#include <cstddef>
#include <cstring>

template <typename E>
struct Key2_Value_T
{
  const char *key;
  size_t len;
  E value;
};

#define ZOLM_KEY_VALUE(text, value) {text, sizeof(text) - 1, value}

// Case-sensitive; a null text matches nothing.
template <typename E>
const Key2_Value_T<E> *get_key_value_entry(const Key2_Value_T<E> *table, const char *key)
{
  const Key2_Value_T<E> *row = table;
  while (row->key != nullptr && (key == nullptr || std::strcmp(row->key, key) != 0))
    ++row;
  return row;
}

template <typename E>
const Key2_Value_T<E> *get_key_value_entry(const Key2_Value_T<E> *table, int value)
{
  const Key2_Value_T<E> *row = table;
  while (row->key != nullptr && static_cast<int>(row->value) != value)
    ++row;
  return row;
}

#endif
