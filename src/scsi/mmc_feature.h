// GET CONFIGURATION feature descriptors as they are sent.
#pragma once

#include "platform/wintypes.h"
#include "scsi/scsi_bytes.h"

#include <cstring>

// Feature code (big-endian), the version/persistent/current byte, the
// additional length and the data; answers the descriptor's length.
inline ULONG PutFeatureDescriptor(UCHAR* out, USHORT code, UCHAR flags, UCHAR length,
                                  const UCHAR* data)
{
    PutBE16(out, code);
    out[2] = flags;
    out[3] = length;
    if (length > 0)
        memcpy(out + 4, data, length);
    return 4u + length;
}
