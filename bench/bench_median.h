#ifndef BENCH_BENCH_MEDIAN_H
#define BENCH_BENCH_MEDIAN_H

#include <vector>

// The median of the figures of a benchmark's runs (the mean of the middle
// two for an even count); 0 for none.
double median(std::vector<double> values);

#endif
