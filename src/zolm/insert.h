#ifndef ZOLM_INSERT_H
#define ZOLM_INSERT_H

// Inserts a whole range into a set: insert(ids, json_ints | get_int).

#include <iterator>
#include <set>

template <typename Key, typename Compare, typename Allocator, typename Range>
std::set<Key, Compare, Allocator> &insert(std::set<Key, Compare, Allocator> &on, const Range &from)
{
  on.insert(std::begin(from), std::end(from));
  return on;
}

#endif
