/*
 * Reduces benchmark timings to one figure, sorting a private copy: 4, 1, 3, 2 gives 2.5.
 */
#include "bench_median.h"

#include <algorithm>
#include <cstddef>

double median(std::vector<double> values)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t const middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
