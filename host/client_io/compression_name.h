#ifndef CLIENT_IO_COMPRESSION_NAME_H
#define CLIENT_IO_COMPRESSION_NAME_H

// The storage client's compression method of a name as job options give it
// ("none", "auto", "lzop", "lzo" or "lz4", "zstd"): one definition, beside
// the codecs that the names select (client_io/compression.h).
#include "client_io/compression.h"

#endif
