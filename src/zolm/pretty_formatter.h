#ifndef ZOLM_PRETTY_FORMATTER_H
#define ZOLM_PRETTY_FORMATTER_H

// Human-readable sizes for log lines, through the host's size formatter.

#include "runtime/pretty_formatter.h"

#include <cstdint>
#include <string>

inline std::string prettify_size(uint64_t bytes,
                                 Pretty_Formatter::Capacity_Base base = Pretty_Formatter::BASE_BINARY)
{
  Pretty_Formatter formatter(base);
  return formatter.format_size(bytes);
}

#endif
