#ifndef CLIENT_IO_COMPRESSION_NAME_H
#define CLIENT_IO_COMPRESSION_NAME_H

// The storage client's compression method of a name as job options give it;
// the storage library's compression header holds the one definition.
#include "client_io/compression.h"

#endif
