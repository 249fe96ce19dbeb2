// Every status the meter-service client produces or acts on. 16-bit, 0 = success.
#pragma once

#include <cstdint>

namespace status {

constexpr uint16_t kOk = 0;
constexpr uint16_t kReregistrationFailed = 1;  // a lost binding could not be registered again
constexpr uint16_t kVersionRefused = 102;
constexpr uint16_t kOutOfMemory = 104;
constexpr uint16_t kBindingLost = 151;
constexpr uint16_t kReplyTooLarge = 156;       // handled inside the transport
constexpr uint16_t kUnreachable = 157;         // the binding is lost too
constexpr uint16_t kReceiveFailed = 163;       // the transport closes its socket
constexpr uint16_t kReceiveAborted = 173;      // the transport closes its socket
// Our own refusals of malformed replies: below 11000 (which would refuse the application) and
// apart from the codes above (151 and 157 would start a rebind).
constexpr uint16_t kRejectedWithoutCode = 190;  // a rejecting reply whose code is 0
constexpr uint16_t kReplyTooShort = 191;        // a result shorter than the procedure's record
constexpr uint16_t kPageTooLarge = 192;         // an application-list page of more than 10 entries

// The service's codes.
constexpr uint16_t kServiceCodes = 11000;       // this and above: the service's answers
constexpr uint16_t kAdmittedQuietly = 11006;
constexpr uint16_t kAllCopiesInUse = 11008;
constexpr uint16_t kWaitingListAccepted = 11018;
constexpr uint16_t kAdmittedQuietlyToo = 11019;

constexpr bool IsBindingLost(uint16_t s) { return s == kBindingLost || s == kUnreachable; }

}  // namespace status
