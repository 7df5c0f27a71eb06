/*
 * Keeps one set of store credentials on disk and renews OAuth access tokens, both shortly before
 * they expire and after the store has refused one. The account caches no credentials in memory:
 * each request loads the file, refreshes if needed, and saves the new set before using it. A
 * refresh runs under one process-wide lock, and the file is read again once the lock is held,
 * because a refresh token may work only once. During a refresh only an invalid_grant answer
 * deletes the file; other refusals keep the old tokens for a later try.
 */
#include "app/store/credentials.h"

#include <cmath>
#include <exception>
#include <system_error>

#include "app/common/fs.h"
#include "app/common/time.h"
#include "app/runtime_logging/logger.h"
#include "app/security/encryption.h"

namespace quorvia::store {

namespace {

const logging::Logger& cred_log() {
  static const logging::Logger logger("tavrin.store");
  return logger;
}

// Whole seconds are written as whole numbers; a fraction is kept.
Json optional_number(const std::optional<double>& value) {
  if (!value) return nullptr;
  double whole = 0;
  // Doubles hold whole numbers exactly up to about 9.007e15, so below this limit the cast loses
  // nothing: 1999999999.0 is written as 1999999999, while 1010.5, infinity and NaN fall through.
  if (std::modf(*value, &whole) == 0.0 && std::fabs(whole) < 9.0e15) return static_cast<std::int64_t>(whole);
  return *value;
}

std::optional<std::string> read_text(const Json& object, const char* key) {
  const Json& value = json::member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<double> read_number(const Json& object, const char* key) {
  const Json& value = json::member(object, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::string failure_text(const std::exception& e) { return e.what(); }

}  // namespace

// With now = 1000, an expires_in of 10 gives 1010, but an expires_at of 5000 beside it wins. A
// number sent as text, such as "10", is ignored and leaves no expiry, which makes OAuth
// credentials due for refresh at the next use.
std::optional<TokenPayload> parse_token_payload(const Json& payload, double now) {
  const Json& access = json::member(payload, "access_token");
  if (!access.is_string() || access.get<std::string>().empty()) return std::nullopt;
  TokenPayload parsed{access.get<std::string>(), std::nullopt};
  const Json& expires_at = json::member(payload, "expires_at");
  const Json& expires_in = json::member(payload, "expires_in");
  if (expires_at.is_number()) {
    parsed.expires_at = expires_at.get<double>();
  } else if (expires_in.is_number()) {
    parsed.expires_at = now + expires_in.get<double>();
  }
  return parsed;
}

// Wall-clock time, because the values are saved and compared again after a restart, where a steady
// clock would mean nothing.
double epoch_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_now_iso_with_offset() { return timefmt::to_iso(utc_now()) + "+00:00"; }

CredentialsFile::CredentialsFile(std::filesystem::path data_dir, security::SecretContext secrets)
    : path_(std::move(data_dir) / kCredentialsFileName), secrets_(std::move(secrets)) {}

std::optional<DeviceCredentials> CredentialsFile::load() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return std::nullopt;
  DeviceCredentials credentials;
  Json object;
  try {
    std::optional<std::string> content = fs::read_file(path_);
    if (!content) throw std::runtime_error("無法讀取檔案");
    object = json::parse(*content);
    if (!object.is_object()) throw std::runtime_error("內容不是 JSON 物件");
    const Json& token = json::member(object, "token_encrypted");
    if (!token.is_string()) throw std::runtime_error("缺少 token_encrypted");
    credentials.token = security::decrypt_secret(token.get<std::string>(), secrets_);
    if (credentials.token.empty()) throw std::runtime_error("token_encrypted 為空");
  } catch (const std::exception& e) {
    cred_log().warning("裝置憑證讀取失敗,視為未配對:" + failure_text(e));
    return std::nullopt;
  }
  // The fields from here on are optional: a missing key or a wrong type reads as none and does not
  // cost the user the pairing.
  credentials.device_id = read_text(object, "device_id");
  credentials.store_url = read_text(object, "store_url");
  credentials.paired_at = read_text(object, "paired_at");
  credentials.access_expires_at = read_number(object, "access_expires_at");
  credentials.refresh_expires_at = read_number(object, "refresh_expires_at");
  credentials.last_refresh = read_number(object, "last_refresh");
  if (std::optional<std::string> refresh = read_text(object, "refresh_token_encrypted"); refresh && !refresh->empty()) {
    try {
      // If this throws, refresh_token stays unset, so is_oauth() is false and the access token is
      // used without renewal until the store refuses it.
      credentials.refresh_token = security::decrypt_secret(*refresh, secrets_);
    } catch (const std::exception& e) {
      cred_log().warning("refresh token 解密失敗,將無法自動續期:" + failure_text(e));
    }
  }
  return credentials;
}

void CredentialsFile::save(const DeviceCredentials& credentials) const {
  Json object;
  object["device_id"] = json::text_or_null(credentials.device_id);
  object["store_url"] = json::text_or_null(credentials.store_url);
  object["paired_at"] = json::text_or_null(credentials.paired_at);
  object["access_expires_at"] = optional_number(credentials.access_expires_at);
  object["refresh_expires_at"] = optional_number(credentials.refresh_expires_at);
  object["last_refresh"] = optional_number(credentials.last_refresh);
  object["token_encrypted"] = security::encrypt_secret(credentials.token, secrets_);
  if (credentials.refresh_token && !credentials.refresh_token->empty()) {
    object["refresh_token_encrypted"] = security::encrypt_secret(*credentials.refresh_token, secrets_);
  }
  fs::ensure_dir(path_.parent_path());
  fs::write_file_atomic(path_, json::dump_pretty(object, 2), 0600);
}

bool CredentialsFile::clear() const {
  std::error_code ec;
  return std::filesystem::remove(path_, ec);
}

// One mutex for all StoreAccount objects, made on first use. It is not recursive: code that holds
// it must not call ensure_fresh_credentials, which may take it again.
std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

StoreAccount::StoreAccount(StoreClient client, CredentialsFile file, std::function<double()> clock)
    : client_(std::move(client)), file_(std::move(file)), clock_(std::move(clock)) {}

bool StoreAccount::needs_refresh(const DeviceCredentials& credentials) const {
  if (!credentials.is_oauth()) return false;
  // An unknown expiry counts as due. The comparison is strict: 299 seconds left refreshes, exactly
  // 300 does not, and a past expiry gives a negative number and refreshes.
  return !credentials.access_expires_at || *credentials.access_expires_at - clock_() < kRefreshThresholdSeconds;
}

std::optional<DeviceCredentials> StoreAccount::apply_token_response(const DeviceCredentials& previous,
                                                                    const Json& payload) const {
  const double now = clock_();
  std::optional<TokenPayload> parsed = parse_token_payload(payload, now);
  if (!parsed) return std::nullopt;
  DeviceCredentials next;
  next.token = parsed->access_token;
  next.access_expires_at = parsed->expires_at;
  next.last_refresh = now;
  const Json& rotated = json::member(payload, "refresh_token");
  if (rotated.is_string() && !rotated.get<std::string>().empty()) {
    next.refresh_token = rotated.get<std::string>();
  } else {
    // An answer may omit the refresh token, which means the old one stays in use; dropping it here
    // would leave a login that cannot renew.
    next.refresh_token = previous.refresh_token;
  }
  next.device_id = previous.device_id;
  next.paired_at = previous.paired_at ? previous.paired_at : std::optional<std::string>(utc_now_iso_with_offset());
  next.refresh_expires_at = previous.refresh_expires_at;
  next.store_url = client_.base_url();
  // Saving comes before returning: the store may already have retired the old refresh token, so if
  // this throws, the caller gets no credentials that exist only in memory.
  file_.save(next);
  return next;
}

std::pair<std::optional<DeviceCredentials>, SessionState> StoreAccount::ensure_fresh_credentials() const {
  std::optional<DeviceCredentials> credentials = file_.load();
  if (!credentials) return {std::nullopt, SessionState{.needs_login = true}};
  if (!needs_refresh(*credentials)) return {credentials, SessionState{.paired = true}};

  // Held across the network call, so callers that waited find the saved result at the second load
  // and skip their own refresh.
  std::lock_guard<std::mutex> hold(refresh_lock());
  credentials = file_.load();  // another request may have refreshed them meanwhile
  if (!credentials) return {std::nullopt, SessionState{.needs_login = true}};
  if (!needs_refresh(*credentials)) return {credentials, SessionState{.paired = true}};

  // needs_refresh was true, which requires is_oauth(), so the refresh token is present here.
  const StoreResponse answer = client_.refresh_access_token(*credentials->refresh_token);
  if (answer.ok()) {
    if (std::optional<DeviceCredentials> next = apply_token_response(*credentials, answer.payload)) {
      return {next, SessionState{.paired = true}};
    }
    cred_log().error("token 回應缺少 access_token");
    return {credentials, SessionState{.paired = true, .offline = true}};
  }
  // The payload may be any JSON value, hence the object test. The error text decides, not the
  // status: a 401 page from a proxy or an invalid_client answer keeps the file.
  if (answer.payload.is_object() && json::member(answer.payload, "error") == Json("invalid_grant")) {
    cred_log().warning("憑證已失效,清除並要求重新登入(status=" + std::to_string(answer.status) + ")");
    file_.clear();
    return {std::nullopt, SessionState{.needs_login = true}};
  }
  cred_log().info("續期暫時失敗,保留憑證(status=" + std::to_string(answer.status) + ")");
  return {credentials, SessionState{.paired = true, .offline = true}};
}

StoreResponse StoreAccount::request_with_auth(const Operation& operation) const {
  const auto needs_login = [](const char* text) {
    return StoreResponse{401, Json{{"error", text}, {"needsLogin", true}}};
  };
  auto [credentials, state] = ensure_fresh_credentials();
  if (!credentials) return needs_login("尚未登入或授權已失效,請重新登入");
  const std::string used_token = credentials->token;
  StoreResponse first = operation(used_token);
  if (first.status != 401 || !credentials->is_oauth()) return first;

  std::optional<DeviceCredentials> refreshed;
  {
    std::lock_guard<std::mutex> hold(refresh_lock());
    std::optional<DeviceCredentials> current = file_.load();
    if (!current) return needs_login("授權已失效,請重新登入");
    // The operation runs with the lock held here, so it must not ask for fresh credentials itself.
    if (current->token != used_token) return operation(current->token);  // refreshed by another request
    if (!current->is_oauth()) return first;
    // Refreshes whatever the recorded expiry says, since the store has just refused this token.
    const StoreResponse answer = client_.refresh_access_token(*current->refresh_token);
    if (!answer.ok()) {
      if (answer.payload.is_object() && json::member(answer.payload, "error") == Json("invalid_grant")) {
        cred_log().warning("憑證已失效,清除並要求重新登入(status=" + std::to_string(answer.status) + ")");
        file_.clear();
        return needs_login("授權已失效,請重新登入");
      }
      return first;
    }
    refreshed = apply_token_response(*current, answer.payload);
    if (!refreshed) cred_log().error("token 回應缺少 access_token");
  }
  if (!refreshed) return first;
  // The lock is released by now, and a second 401 is returned as it is, so there is no loop.
  return operation(refreshed->token);
}

}  // namespace quorvia::store
