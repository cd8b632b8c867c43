/*
 * Formats a byte count by dividing it by the step of the chosen base until it falls below one
 * step.
 */
#include "runtime/pretty_formatter.h"

#include <cstdio>

Pretty_Formatter::Pretty_Formatter(Capacity_Base base)
  : base_(base)
{
}

std::string Pretty_Formatter::format_size(uint64_t bytes) const
{
  static const char *const binary_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  static const char *const decimal_units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // A base other than BASE_DECIMAL counts as binary.
  bool const binary = base_ != BASE_DECIMAL;
  const char *const *units = binary ? binary_units : decimal_units;
  double const step = binary ? 1024.0 : 1000.0;

  char text[32];
  // Below one step the count is printed as a whole number.
  if (bytes < static_cast<uint64_t>(step))
  {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes), units[0]);
    return text;
  }
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 5242880 is divided twice by 1024, giving "5.00 MiB". The bound stops at the last unit.
  while (value >= step && unit + 1 < sizeof binary_units / sizeof binary_units[0])
  {
    value /= step;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}
