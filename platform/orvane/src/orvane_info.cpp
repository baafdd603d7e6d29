// Version and link-header size of the transport stand-in.
#include "orvane.h"

extern "C" {

ORV_API const char *ORV_GetVersion(void) { return "orvane-tcp 1.0.0"; }

// Each message on the wire is preceded by this transport's own frame header.
ORV_API int ORV_GetLinkHdrSize(void) { return 8; }

}  // extern "C"
