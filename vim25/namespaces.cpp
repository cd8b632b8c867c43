// The one definition of the namespace table that the gSOAP runtime looks up.
#include "soapH.h"
#include "VimBinding.nsmap"
