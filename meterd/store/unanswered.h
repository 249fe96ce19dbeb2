// The one failure of a store that callers answer apart: the database did not answer.
#pragma once

#include <stdexcept>

namespace meterd {

// The database did not answer: no connection, a link that broke or went silent, or a lock that
// another session held too long. Nothing of the transaction stands, and whether the database is
// back is for a later transaction to find out: a caller answers as an instance that cannot serve
// (its agents go to another), never as a refusal.
class DatabaseUnanswered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace meterd
