#ifndef CLIENT_IO_COMPRESSION_NAME_H
#define CLIENT_IO_COMPRESSION_NAME_H

#include "client_io/client_io_base.h"

#include <cstddef>

// The storage client's compression method of a name as job options give it
// ("none", "auto", "lzop" or "lzo", "zstd"; any letter case). Null, empty or
// unknown names give COMPR_NONE: data is then stored as it is.
Compression_Method compression_name_to_value(const char *name, size_t length);

#endif
