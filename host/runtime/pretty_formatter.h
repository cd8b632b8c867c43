#ifndef HOST_RUNTIME_PRETTY_FORMATTER_H
#define HOST_RUNTIME_PRETTY_FORMATTER_H

#include <cstdint>
#include <string>

// Sizes as people read them: "512 B", "1.50 KiB" (binary) or "1.54 kB"
// (decimal), two decimals above the byte unit.
class Pretty_Formatter
{
public:
  enum Capacity_Base
  {
    BASE_BINARY = 1,
    BASE_DECIMAL = 2
  };

  explicit Pretty_Formatter(Capacity_Base base = BASE_BINARY);
  virtual ~Pretty_Formatter() {}

  std::string format_size(uint64_t bytes) const;

private:
  Capacity_Base base_;
};

#endif
