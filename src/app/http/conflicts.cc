/*
 * Turns a unique-constraint failure into a 409 with the first matching entry's detail; other
 * errors return, so the caller must rethrow.
 */
#include "app/http/conflicts.h"

#include <string>

#include "app/http/errors.h"

namespace quorvia::http {

void throw_if_conflict(const db::IntegrityError& error, std::initializer_list<UniqueConflict> conflicts) {
  if (!error.is_unique()) return;
  for (const UniqueConflict& conflict : conflicts) {
    if (error.constraint() == conflict.constraint) throw HttpError(409, std::string(conflict.detail));
  }
}

}  // namespace quorvia::http
