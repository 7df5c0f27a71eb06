// The installation's one set of store credentials: the device token of a pairing or the OAuth tokens of a browser
// login, kept encrypted in `device-credentials.json` of the user-data folder, and the refresh of OAuth tokens.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/common/json.h"
#include "app/security/install_secret.h"
#include "app/store/client.h"

namespace quorvia::store {

inline constexpr const char* kCredentialsFileName = "device-credentials.json";
inline constexpr double kRefreshThresholdSeconds = 300;

// Clear text lives only in this record; the file holds the tokens encrypted.
struct DeviceCredentials {
  std::string token;
  std::optional<std::string> device_id;
  std::optional<std::string> store_url;
  std::optional<std::string> paired_at;
  std::optional<std::string> refresh_token;
  std::optional<double> access_expires_at;
  std::optional<double> refresh_expires_at;
  std::optional<double> last_refresh;

  // Only credentials of a browser login carry a refresh token, and only they are ever refreshed.
  bool is_oauth() const { return refresh_token && !refresh_token->empty(); }
};

struct TokenPayload {
  std::string access_token;
  std::optional<double> expires_at;  // epoch seconds
};

// The access token and its expiry from a token answer: a numeric `expires_at`, else now + a numeric
// `expires_in`, else none; nullopt when `access_token` is not a non-empty text.
std::optional<TokenPayload> parse_token_payload(const Json& payload, double now);

// Now in epoch seconds, with its fraction.
double epoch_seconds_now();
// The current UTC time in ISO 8601 with the offset "+00:00".
std::string utc_now_iso_with_offset();

class CredentialsFile {
 public:
  CredentialsFile(std::filesystem::path data_dir, security::SecretContext secrets);

  const std::filesystem::path& path() const { return path_; }

  // nullopt when there is no file or it cannot be read or decrypted (logged as a warning: the user pairs again).
  std::optional<DeviceCredentials> load() const;
  // Atomic, owner-only; throws when the file cannot be written (the previous file then stays).
  void save(const DeviceCredentials& credentials) const;
  // Whether there was a file to delete.
  bool clear() const;

 private:
  std::filesystem::path path_;
  security::SecretContext secrets_;
};

struct SessionState {
  bool paired = false;
  bool offline = false;      // a refresh could not reach the store: the old access token is used
  bool needs_login = false;  // no usable credentials
};

// Serialises every refresh of the store credentials in this process: the store may rotate the refresh token at
// each refresh and treat a reused one as a replay that revokes the whole account.
std::mutex& refresh_lock();

// The credentials kept fresh, and store requests made with them.
class StoreAccount {
 public:
  using Operation = std::function<StoreResponse(const std::string& token)>;

  StoreAccount(StoreClient client, CredentialsFile file, std::function<double()> clock = epoch_seconds_now);

  const StoreClient& client() const { return client_; }
  const CredentialsFile& file() const { return file_; }

  std::pair<std::optional<DeviceCredentials>, SessionState> ensure_fresh_credentials() const;
  // The operation with the credential's token; on a 401 of OAuth credentials one forced refresh (or a token
  // another caller refreshed meanwhile) and one retry.
  StoreResponse request_with_auth(const Operation& operation) const;

  // New credentials from a token answer, saved before they are returned; nullopt (nothing saved) when the answer
  // has no access token.
  std::optional<DeviceCredentials> apply_token_response(const DeviceCredentials& previous, const Json& payload) const;

 private:
  bool needs_refresh(const DeviceCredentials& credentials) const;

  StoreClient client_;
  CredentialsFile file_;
  std::function<double()> clock_;
};

}  // namespace quorvia::store
