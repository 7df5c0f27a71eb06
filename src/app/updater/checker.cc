/*
 * Asks the update feed for its manifest and turns it into an offer for the running version.
 * check_for_update goes through throttling, fetching, validation and saving, and ends in
 * offer_from_manifest. get_status builds the same kind of result from the saved manifest without
 * using the network. A failed fetch is reported to the caller only in a forced check; a background
 * check logs it and notes the time.
 */
#include "app/updater/checker.h"

#include <chrono>

#include "app/common/http_client.h"
#include "app/config/settings.h"
#include "app/runtime_logging/logger.h"
#include "app/updater/manifest_schema.h"
#include "app/updater/state.h"
#include "app/updater/version_scheme.h"
#include "app/version.h"

namespace quorvia::updater {
namespace {

const logging::Logger& checker_log() {
  static const logging::Logger logger("tavrin.updater");
  return logger;
}

class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The feed's manifest is unsigned: its digests are only as trustworthy as the transport that brought them.
void refuse_plaintext_feed(const std::string& url) {
  if (config::reject_plaintext_remote_http(url)) {
    throw FetchError("更新來源使用未加密的 http 連線到遠端主機,無法確保更新檔完整性,已拒絕:" + url);
  }
}

Json fetch_manifest(const UpdaterContext& ctx) {
  const std::string url = ctx.feed_base() + kManifestPath;
  refuse_plaintext_feed(url);
  http_client::Request request;
  request.url = url;
  request.headers = {{"accept", "application/json"}, {"user-agent", "Quorvia/" + ctx.app_version}};
  request.connect_timeout = ctx.fetch_timeout;
  request.total_timeout = ctx.fetch_timeout;
  // Only this URL passed the plaintext check, so a redirect is not followed; its 3xx status
  // becomes an error below.
  request.follow_redirects = false;
  request.max_body_bytes = 1 << 20;
  const http_client::Response response = http_client::send(request);
  if (response.status < 200 || response.status >= 300) {
    throw FetchError("HTTP " + std::to_string(response.status) + " " + response.reason);
  }
  std::optional<Json> parsed = json::try_parse(response.body);
  if (!parsed) throw FetchError("manifest 回應不是合法 JSON");
  if (!parsed->is_object()) throw FetchError("manifest 回應不是 JSON object");
  return std::move(*parsed);
}

// A missing, non-text or unparsable generated_at counts as not stale, so the flag is raised only
// on a date that could be read.
bool is_stale(const Json& manifest, Timestamp now) {
  const Json& generated = json::member(manifest, "generated_at");
  if (!generated.is_string()) return false;
  const std::optional<Timestamp> at = timefmt::parse(generated.get<std::string>());
  if (!at) return false;
  return now - *at > std::chrono::hours(24 * kStaleManifestDays);
}

}  // namespace

// Works without network or state access. A paused manifest or an unreadable version leaves latest
// empty, but stale is still filled in before the early return. Prereleases and versions not above
// the current one are never offered.
UpdateCheckResult offer_from_manifest(const UpdaterContext& ctx, const std::optional<Json>& manifest,
                                      const std::optional<std::string>& dismissed_version) {
  UpdateCheckResult result;
  if (!manifest || !manifest->is_object()) return result;
  const std::optional<ReleaseVersion> current = parse_version(ctx.app_version);
  if (!current) return result;
  std::optional<ReleaseVersion> latest;
  const Json& version = json::member(*manifest, "version");
  if (!json::is_true(*manifest, "paused") && version.is_string() && !version.get<std::string>().empty()) {
    latest = parse_version(version.get<std::string>());
    if (!latest) checker_log().warning("manifest 版本號無法解析,視為無更新:" + version.get<std::string>());
  }
  result.stale = is_stale(*manifest, ctx.now());
  if (!latest || latest->is_prerelease() || compare_versions(*latest, *current) <= 0) return result;
  result.available = true;
  result.version = latest->normal_form();
  if (const Json& notes = json::member(*manifest, "notes"); notes.is_string()) result.notes = notes.get<std::string>();
  if (dismissed_version) {
    const std::optional<ReleaseVersion> dismissed = parse_version(*dismissed_version);
    // Compares parsed versions and not text. Dismissing one version does not hide a later one,
    // because only equality counts.
    result.dismissed = dismissed && compare_versions(*dismissed, *latest) == 0;
  }
  return result;
}

bool is_throttled(const std::optional<std::string>& last_checked_at, Timestamp now) {
  if (!last_checked_at) return false;
  const std::optional<Timestamp> at = timefmt::parse(*last_checked_at);
  // An unreadable time or one in the future does not throttle; otherwise a clock that was set back
  // could block checks for a long time.
  if (!at || *at > now) return false;
  return now - *at < std::chrono::seconds(kThrottleSeconds);
}

UpdateCheckResult get_status(const UpdaterContext& ctx) {
  if (is_dev_version(ctx.app_version)) return {};
  const UpdateState state = load_state(ctx);
  return offer_from_manifest(ctx, state.last_manifest, state.dismissed_version);
}

UpdateCheckResult check_for_update(const UpdaterContext& ctx, bool force) {
  if (is_dev_version(ctx.app_version)) return {};
  const UpdateState before = load_state(ctx);
  const Timestamp now = ctx.now();
  if (!force && is_throttled(before.last_checked_at, now)) {
    return offer_from_manifest(ctx, before.last_manifest, before.dismissed_version);
  }
  Json manifest;
  try {
    manifest = fetch_manifest(ctx);
  } catch (const std::exception& e) {
    // A forced check that fails returns the message and leaves last_checked_at alone, so it does
    // not delay the next background check.
    if (force) {
      checker_log().warning(std::string("更新檢查失敗:") + e.what());
      UpdateCheckResult failed;
      failed.error = std::string("更新檢查失敗:") + e.what();
      return failed;
    }
    checker_log().info("背景更新檢查失敗(靜默," + ctx.feed_base() + "):" + e.what());
    // A background failure still counts as a check, so an unreachable feed is not asked again
    // within the throttle period.
    update_state(ctx, [&](UpdateState& s) { s.last_checked_at = state_time(now); });
    return {};
  }
  // A rejected manifest is not saved; the previously stored one stays available to get_status.
  if (auto problem = validate_manifest(manifest)) {
    checker_log().warning("manifest 結構驗證未過,整份丟棄(視為無更新):" + *problem);
    update_state(ctx, [&](UpdateState& s) { s.last_checked_at = state_time(now); });
    return {};
  }
  UpdateState saved;
  update_state(ctx, [&](UpdateState& s) {
    s.last_checked_at = state_time(now);
    s.last_manifest = manifest;
    // Copies the state as it stands inside the update, so the dismissal used below is the stored
    // one and not that read before the fetch.
    saved = s;
  });
  if (force) clear_download_failures(ctx);
  // A forced check passes no dismissed version, so a user who asks explicitly sees the offer even
  // after dismissing it.
  return offer_from_manifest(ctx, manifest, force ? std::nullopt : saved.dismissed_version);
}

}  // namespace quorvia::updater
