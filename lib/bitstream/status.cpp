/*
 * Maps status values to fixed strings for messages; any positive value counts as an error number
 * from the system and shares one text.
 */
#include "bitstream/status.h"

namespace h264 {

const char* statusName(Status status) {
  switch (status) {
    case Ok: return "Ok";
    case Failed: return "Failed";
    case EndOfBits: return "EndOfBits";
    case EndOfFile: return "EndOfFile";
    case BeyondBuffer: return "BeyondBuffer";
    case InvalidSyntax: return "InvalidSyntax";
    case NotAvailable: return "NotAvailable";
    default: return status > 0 ? "system error" : "unknown status";
  }
}

}  // namespace h264
