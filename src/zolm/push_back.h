#ifndef ZOLM_PUSH_BACK_H
#define ZOLM_PUSH_BACK_H

// Appends a whole range (for instance a transformed one) to a container:
//   push_back(array, blocks | boost::adaptors::transformed(block_to_json));

#include <cstddef>
#include <iterator>

template <typename Container, typename Range>
auto push_back(Container &on, const Range &from)
    -> decltype(on.insert(on.end(), std::begin(from), std::end(from)), on)
{
  on.insert(on.end(), std::begin(from), std::end(from));
  return on;
}

// The same, reserving room for the hint's number of further elements first.
template <typename Container, typename Range>
auto push_back(Container &on, const Range &from, size_t from_size_hint)
    -> decltype(on.reserve(on.size()), push_back(on, from))
{
  if (from_size_hint != 0)
    on.reserve(on.size() + from_size_hint);
  return push_back(on, from);
}

#endif
