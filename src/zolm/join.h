#ifndef ZOLM_JOIN_H
#define ZOLM_JOIN_H

// Writing a sequence onto a stream with a separator between the items.

#include <iterator>
#include <ostream>

namespace std
{
  template <typename Iterator, typename Separator>
  std::ostream &join(Iterator first, Iterator last, std::ostream &os, const Separator &sep)
  {
    for (bool first_item = true; first != last; ++first, first_item = false)
    {
      if (!first_item)
        os << sep;
      os << *first;
    }
    return os;
  }

  template <typename Range, typename Separator>
  std::ostream &join(const Range &range, std::ostream &os, const Separator &sep)
  {
    return join(std::begin(range), std::end(range), os, sep);
  }

  // Writes what the mapping points to for each element; an element mapped
  // to null is left out, separator included.
  template <typename Iterator, typename Separator, typename Mapping>
  std::ostream &join_transform_optional(Iterator first, Iterator last, std::ostream &os,
                                        const Separator &sep, Mapping map)
  {
    bool first_item = true;
    for (; first != last; ++first)
    {
      auto item = map(*first);
      if (item == nullptr)
        continue;
      if (!first_item)
        os << sep;
      os << *item;
      first_item = false;
    }
    return os;
  }

  template <typename Range, typename Separator, typename Mapping>
  std::ostream &join_transform_optional(const Range &range, std::ostream &os,
                                        const Separator &sep, Mapping map)
  {
    return join_transform_optional(std::begin(range), std::end(range), os, sep, map);
  }
}

#endif
