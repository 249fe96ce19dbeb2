// Every status on the wire, with one name each: what VINES and the transport give the agent,
// the agent's own, and the service's answers and refusals. 16-bit, 0 = success.
#pragma once

#include <cstdint>

namespace status {

constexpr uint16_t kOk = 0;
constexpr uint16_t kReregistrationFailed = 1;  // a lost binding could not be registered again
constexpr uint16_t kVersionRefused = 102;
constexpr uint16_t kOutOfMemory = 104;
// The agent binds, registers again and repeats the call. The service answers it to a call from a
// registration it does not know (expired, or never made) so that the agent does just that.
constexpr uint16_t kBindingLost = 151;
constexpr uint16_t kReplyTooLarge = 156;       // handled inside the transport
constexpr uint16_t kUnreachable = 157;         // the binding is lost too
constexpr uint16_t kReceiveFailed = 163;       // the transport closes its socket
constexpr uint16_t kReceiveAborted = 173;      // the transport closes its socket
// The agent's own refusals of malformed replies: below 11000 (which would refuse the
// application) and apart from the codes above (151 and 157 would start a rebind).
constexpr uint16_t kRejectedWithoutCode = 190;  // a rejecting reply whose code is 0
constexpr uint16_t kReplyTooShort = 191;        // a result shorter than the procedure's record
constexpr uint16_t kPageTooLarge = 192;         // an application-list page of more than 10 entries

// The service's answers.
constexpr uint16_t kServiceCodes = 11000;  // this and above: the service's answers
constexpr uint16_t kAdmittedQuietly = 11006;
constexpr uint16_t kAllCopiesInUse = 11008;
constexpr uint16_t kDeniedByRule = 11010;
// A join of a waiting list the agent is on already: the agent keeps it as accepted.
constexpr uint16_t kAlreadyWaiting = 11018;
constexpr uint16_t kAdmittedQuietlyToo = 11019;
// The service's refusals of calls it cannot take; the agent treats them as any failure of the
// service (docs/meterd.md lists them).
constexpr uint16_t kMalformedCall = 11030;
constexpr uint16_t kUnknownProcedure = 11031;
constexpr uint16_t kForeignNotifyAddress = 11032;
constexpr uint16_t kNoAgentNumberFree = 11033;  // all 65,534 agent numbers are live
constexpr uint16_t kUnknownProgram = 11034;     // a waiting list of a program not metered
// The database refused the batch's commit: nothing of the call was kept; try again later.
constexpr uint16_t kStorageFailure = 11035;
// Handling the call failed inside the service; nothing of it was kept.
constexpr uint16_t kServiceFailure = 11036;
constexpr uint16_t kWaitRefusedByRule = 11037;  // a waiting list of a program the rules refuse the user

constexpr bool IsBindingLost(uint16_t s) { return s == kBindingLost || s == kUnreachable; }

}  // namespace status
