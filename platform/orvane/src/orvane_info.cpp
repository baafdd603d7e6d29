// Version and link-header size of the transport stand-in.
#include "orv_internal.h"

extern "C" {

ORV_API const char *ORV_GetVersion(void) { return "orvane-tcp 1.0.0"; }

// Each message on the wire is preceded by this transport's own frame header.
ORV_API int ORV_GetLinkHdrSize(void) { return static_cast<int>(orv::FRAME_HDR_SIZE); }

}  // extern "C"
