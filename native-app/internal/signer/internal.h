// Shared by this package's source units and its tests; nothing outside the
// package uses these.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "signer/signer.h"

namespace corvelle::signer {

// The request values of context.h; empty texts and false when unset.
std::string documentHintFromContext(const RequestContext& ctx);
std::string originFromContext(const RequestContext& ctx);
bool skipConfirmFromContext(const RequestContext& ctx);

// What a key store keeps from one signature of a request for the next ones
// (WithRequestScope); destroyed when the request ends.
class requestState {
 public:
  virtual ~requestState() = default;
};
// The request's slot for that state, or null when the context opened no
// request scope.
std::unique_ptr<requestState>* requestStateFromContext(const RequestContext& ctx);

// "SHA-256" and the like, for messages.
std::string hashName(HashFunction hash);

// The same month, day and time of day one year later, in UTC; 29 February
// becomes 1 March when the next year has no such day.
std::chrono::sys_seconds addCalendarYear(std::chrono::sys_seconds t);

}  // namespace corvelle::signer
