#ifndef ZOLM_EXPONENTIAL_BACKOFF_RANGE_H
#define ZOLM_EXPONENTIAL_BACKOFF_RANGE_H

// The waits of a retry loop as a range:
//   for (uint32_t wait : exponential_backoff(1, 5, 30, true)) { ... sleep(wait); }

#include "zolm/exponential_backoff_iterator.h"

#include <boost/range/iterator_range.hpp>

typedef boost::iterator_range<Exponential_Backoff_Iterator> Exponential_Backoff_Range;

inline Exponential_Backoff_Range exponential_backoff(const Exponential_Backoff_Iterator &begin)
{
  return Exponential_Backoff_Range(begin, Exponential_Backoff_Iterator());
}

inline Exponential_Backoff_Range exponential_backoff(unsigned slot_time, unsigned max_retries,
                                                     unsigned capped, bool jitter)
{
  return exponential_backoff(Exponential_Backoff_Iterator(slot_time, max_retries, capped, jitter));
}

#endif
