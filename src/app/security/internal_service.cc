/*
 * Derives the internal-service token from the current effective secret on each call, so a changed
 * secret changes the expected header without a restart.
 */
#include "app/security/internal_service.h"

#include "app/common/encoding.h"
#include "app/http/errors.h"

namespace quorvia::security {

std::string internal_service_token(const SecretContext& ctx) {
  return enc::hex_encode(enc::hmac_sha256(effective_secret(ctx), kInternalServiceScope));
}

std::string internal_service_token() { return internal_service_token(production_secret_context()); }

void require_internal_service(const std::optional<std::string>& header_value, const SecretContext& ctx) {
  if (!header_value || !enc::constant_time_equals(*header_value, internal_service_token(ctx))) {
    throw http::HttpError(401, "Internal service authentication required");
  }
}

void require_internal_service(const std::optional<std::string>& header_value) {
  // Refuses a missing header before the production context is built, so such a request needs
  // neither the settings nor the secret file.
  if (!header_value) throw http::HttpError(401, "Internal service authentication required");
  require_internal_service(header_value, production_secret_context());
}

}  // namespace quorvia::security
