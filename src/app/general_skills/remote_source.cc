/*
 * Resolves a source text to downloaded package files, trying a hub slug first, then a full
 * address, then the owner/repo shorthand. Control meets in load_remote, which records the address
 * in the chain, hands GitHub hosts to load_github, and otherwise downloads the address and decides
 * between zip, HTML page and Markdown from the path, the content type and the opening text. A page
 * leads back into load_remote with the link found on it, and the chain is what ends that
 * recursion. Fallbacks between routes react to status 400 errors and let other errors pass. The
 * object holds just its endpoints, so progress lives in locals and in the chain.
 */
#include "app/general_skills/remote_source.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "app/common/encoding.h"
#include "app/common/http_client.h"
#include "app/common/json.h"
#include "app/common/regex.h"
#include "app/common/text.h"
#include "app/common/url.h"
#include "app/config/settings.h"
#include "app/general_skills/package.h"
#include "app/http/errors.h"

namespace quorvia::general_skills {
namespace {

// Marked noreturn so that functions returning a value can end in a call to it without a return
// statement after it.
[[noreturn]] void reject(std::string_view detail) { throw http::HttpError(400, std::string(detail)); }

// A refusal that a fallback may catch: a 400 of this module.
bool is_refusal(const http::HttpError& e) { return e.status() == 400; }

bool is_address(std::string_view text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

// The parts of an address as the rules read them; none without a scheme and a host.
struct UrlParts {
  std::string url;     // curl's form of the whole address
  std::string scheme;  // lower case
  std::string netloc;  // host and port as written, lower case
  std::string path;    // still percent-encoded; "/" at least
  std::string query;
};

std::optional<UrlParts> parse_url(std::string_view text, std::optional<std::string_view> base = std::nullopt) {
  const std::optional<url::Address> address = base ? url::resolve_address(*base, text) : url::parse_address(text);
  if (!address) return std::nullopt;
  return UrlParts{.url = address->text,
                  .scheme = address->scheme,
                  .netloc = address->host_port(),
                  .path = address->path,
                  .query = address->query};
}

// Empty segments are dropped, so "/a//b/" gives {"a", "b"}; callers can count segments without
// caring about doubled or trailing slashes.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string& part : text::split(path, "/")) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}

// `first` must not exceed parts.size(). With {"o", "r", "tree", "main", "skills", "pdf"} and first
// = 4 the result is "skills/pdf"; with first equal to the size there is nothing to join.
std::string join_from(const std::vector<std::string>& parts, std::size_t first) {
  return text::join(std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end()), "/");
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only the configured hosts are lowered here, so `netloc` must already be lower case, as UrlParts
// keeps it. The port takes part in the comparison: "github.com:8443" does not match a configured
// "github.com".
bool host_in(std::string_view netloc, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& host) { return text::ascii_lower(host) == netloc; });
}

// https, or http to the local machine; anything else is refused before a byte is sent.
void check_transport(const std::string& url) {
  const std::optional<UrlParts> parts = parse_url(url);
  const bool allowed = parts && (parts->scheme == "https" || parts->scheme == "http") &&
                       !config::reject_plaintext_remote_http(url).has_value();
  if (!allowed) reject("Remote skill source must use https: " + url);
}

// The limit is tested before the push, so a chain holding 5 addresses refuses a sixth. Repeats are
// found by exact text; a loop whose addresses are spelled differently on each pass is still ended
// by the limit.
void add_to_chain(const std::string& url, std::vector<std::string>& chain) {
  if (std::find(chain.begin(), chain.end(), url) != chain.end()) reject("Remote skill source redirects to itself");
  if (chain.size() >= kRemoteSkillChainLimit) reject("Remote skill source contains too many indirections");
  chain.push_back(url);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Finds absolute addresses anywhere in a page, scripts and plain text included. A match runs up to
// white space, a quote or an angle bracket, so it can pick up sentence punctuation, which
// strip_trailing_punctuation removes later.
const Regex& address_pattern() {
  static const Regex pattern(R"(https?://[^\s"'<>]+)");
  return pattern;
}

// Catches relative links, which address_pattern cannot see. The value lands in group 1 when
// double-quoted and in group 2 when single-quoted; unquoted values do not match.
const Regex& attribute_pattern() {
  static const Regex pattern(R"re(\b(?:href|src)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", Regex::kIgnoreCase);
  return pattern;
}

// HTML character references: numeric ones and the named ones pages use around links.
std::string unescape_html(std::string_view html) {
  // The closing semicolon is optional and the name is matched greedily: "&ampx" yields the name
  // "ampx", which is not in the table and so stays as written.
  static const Regex reference(R"(&(#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);?)");
  static const std::vector<std::pair<std::string_view, std::string_view>> named = {
      {"amp", "&"},    {"lt", "<"},    {"gt", ">"},     {"quot", "\""},  {"apos", "'"},  {"nbsp", "\u00a0"},
      {"sol", "/"},    {"colon", ":"}, {"period", "."}, {"equals", "="}, {"quest", "?"}, {"num", "#"},
      {"comma", ","},  {"semi", ";"},  {"lpar", "("},   {"rpar", ")"},   {"lsqb", "["},  {"rsqb", "]"},
      {"percnt", "%"}, {"plus", "+"},  {"lowbar", "_"}, {"hyphen", "-"}, {"tilde", "~"}, {"commat", "@"}};
  return reference.replace_all(html, [](const RegexMatch& m) -> std::string {
    const std::string name = m.str(1);
    if (name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::string digits = name.substr(hex ? 2 : 1);
      // At most 8 digits reach std::stoul, and both 99999999 and ffffffff fit in 32 bits, so the
      // conversion cannot throw for range. Longer references stay in the text unchanged. Example:
      // "&#x2F;" has the digits "2F", read in base 16 as 47, which is "/".
      if (digits.empty() || digits.size() > 8) return m.str();
      const unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
      // Zero, surrogates and values past the Unicode range are not encodable characters, so they
      // become the replacement character before append_utf8 sees them.
      if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return "\ufffd";
      std::string out;
      text::append_utf8(out, static_cast<char32_t>(cp));
      return out;
    }
    for (const auto& [entity, value] : named) {
      if (name == entity) return std::string(value);
    }
    return m.str();
  });
}

// A downloaded file of the package at `path` (cleaned here) with its text; without a content type the answer
// counts as `fallback_mime`, or as the type mime_guess gives the cleaned path when that is empty.
GeneralSkillFile file_from_download(std::string_view path, const DownloadedData& data, std::string content,
                                    std::string_view fallback_mime) {
  GeneralSkillFile file;
  file.path = clean_package_path(path);
  // The size counts the bytes as downloaded, not the decoded text in `content`, so the two can
  // differ in length.
  file.size = static_cast<std::int64_t>(data.body.size());
  file.content = std::move(content);
  if (!data.content_type.empty()) {
    file.mime_type = data.content_type;
  } else {
    file.mime_type = fallback_mime.empty() ? mime_guess(file.path) : std::string(fallback_mime);
  }
  return file;
}

std::string strip_trailing_punctuation(std::string text) {
  while (!text.empty() && std::string_view(")],.;").find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> RemoteSkillEndpoints::remote_skillhub_hosts() const {
  std::vector<std::string> hosts = clawhub_hosts;
  hosts.insert(hosts.end(), skillhub_hosts.begin(), skillhub_hosts.end());
  return hosts;
}

bool RemoteSkillSource::is_github_host(std::string_view netloc) const {
  return host_in(netloc, endpoints_.github_hosts);
}
bool RemoteSkillSource::is_raw_host(std::string_view netloc) const {
  return netloc == text::ascii_lower(endpoints_.raw_github_host);
}
bool RemoteSkillSource::is_hub_host(std::string_view netloc) const {
  return host_in(netloc, endpoints_.remote_skillhub_hosts());
}

// ---- sources -----------------------------------------------------------------------------------------------------

std::vector<GeneralSkillFile> RemoteSkillSource::load_source(std::string_view source_in) const {
  const std::string source = text::trim(source_in);
  if (source.empty()) reject("General skill source cannot be empty");
  // The slug test comes first, so a bare word without a slash goes to the hub instead of being
  // refused further down. Only a full address is passed on as the fallback, since a bare slug is
  // nothing that could be downloaded by itself.
  if (std::optional<std::string> slug = hub_slug(source)) {
    return load_hub_package(*slug, is_address(source) ? std::optional<std::string>(source) : std::nullopt);
  }
  std::vector<std::string> chain;
  if (is_address(source)) return load_remote(source, chain);
  static const Regex shorthand(R"([A-Za-z0-9_.\-]+/[A-Za-z0-9_.\-]+(?:/.*)?)", Regex::kDotAll);
  // The shorthand becomes a GitHub web address, so "owner/repo/sub" takes the same path through
  // load_remote and load_github as a pasted link. That relies on the host of github_web_base being
  // listed in github_hosts.
  if (shorthand.full_match(source)) return load_remote(endpoints_.github_web_base + "/" + source, chain);
  reject("开源平台来源必须是开源平台 slug、GitHub URL、raw SKILL.md URL、zip URL 或 owner/repo 路径");
}

std::optional<std::string> RemoteSkillSource::hub_slug(std::string_view source_in) const {
  const std::string source = text::trim(source_in);
  std::string candidate;
  if (is_address(source)) {
    const std::optional<UrlParts> parts = parse_url(source);
    if (!parts || !is_hub_host(parts->netloc)) return std::nullopt;
    const std::vector<std::string> segments = path_parts(parts->path);
    if (segments.empty()) return std::nullopt;
    // With two or more segments the second one is the candidate: "/owner/my-skill" gives
    // "my-skill". A single segment is taken itself.
    candidate = segments.size() >= 2 ? segments[1] : segments[0];
  } else if (source.find('/') == std::string::npos) {
    candidate = source;
  } else {
    return std::nullopt;
  }
  candidate = text::trim(candidate);
  // The order of the two cuts matters: "my-skill.md.zip" loses ".zip" and then ".md", leaving
  // "my-skill", while "my-skill.zip.md" loses only ".md".
  if (candidate.ends_with(".zip")) candidate.resize(candidate.size() - 4);
  if (candidate.ends_with(".md")) candidate.resize(candidate.size() - 3);
  // One letter or digit followed by 1 to 127 more characters, so a slug is 2 to 128 long and never
  // starts with a dot, dash or underscore.
  static const Regex slug_pattern(R"([A-Za-z0-9][A-Za-z0-9_.\-]{1,127})");
  if (!slug_pattern.full_match(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> RemoteSkillSource::hub_homepage(std::string_view source_in) const {
  const std::string source = text::trim(source_in);
  if (is_address(source)) {
    const std::optional<UrlParts> parts = parse_url(source);
    // A hub address is its own homepage even when no slug can be read from it, which is why this
    // is tested before hub_slug.
    if (parts && is_hub_host(parts->netloc)) return source;
  }
  if (std::optional<std::string> slug = hub_slug(source)) return endpoints_.hub_homepage_base + "/" + *slug;
  return std::nullopt;
}

std::vector<GeneralSkillFile> RemoteSkillSource::load_hub_package(const std::string& slug,
                                                                  const std::optional<std::string>& fallback) const {
  try {
    // Both attempts start with an empty chain, so addresses used up by the download endpoint do
    // not count against the fallback page.
    std::vector<std::string> chain;
    return load_remote(endpoints_.download_endpoint + "?slug=" + enc::percent_encode(slug), chain);
  } catch (const http::HttpError& first) {
    if (!is_refusal(first) || !fallback) throw;
    try {
      std::vector<std::string> chain;
      return load_remote(*fallback, chain);
    } catch (const http::HttpError& second) {
      if (!is_refusal(second)) throw;
      // When both attempts are refused, the caller gets the reason from the download endpoint. A
      // bare `throw;` here would rethrow `second` instead.
      throw first;
    }
  }
}

// ---- one address -------------------------------------------------------------------------------------------------

std::vector<GeneralSkillFile> RemoteSkillSource::load_remote(std::string_view url_in,
                                                             std::vector<std::string>& chain) const {
  const std::string url = text::trim(url_in);
  const std::optional<UrlParts> parts = parse_url(url);
  if (!parts || !is_address(url)) reject("Remote skill source must be a valid URL");
  // Must come before the download: download expects its first address to be in the chain already,
  // and this entry is also what refuses a page that links back to itself.
  add_to_chain(url, chain);
  if (is_github_host(parts->netloc) || is_raw_host(parts->netloc)) return load_github(url, chain);

  DownloadedData data = download(url, chain, kMaxClawhubPackageBytes);
  const std::string lower_path = text::ascii_lower(parts->path);
  const std::string lower_type = text::ascii_lower(data.content_type);
  // The zip test comes before any decoding because the archive needs its raw bytes. The path
  // tested is that of the requested address, whereas the content type is that of the final answer
  // after redirects.
  if (lower_path.ends_with(".zip") || contains(lower_type, "zip")) return files_from_zip(std::move(data.body));

  std::string page = decode_text(data.body);
  const std::string opening = text::ascii_lower(text::head(text::ltrim(page), 16));
  // HTML is ruled out before the Markdown test, so a web page served under a ".md" path is
  // searched for a link and not imported as a skill. The opening text covers answers with a
  // missing or wrong content type; "<!doctype html" is 14 characters, so 16 are enough.
  if (contains(lower_type, "text/html") || opening.rfind("<!doctype html", 0) == 0 || opening.rfind("<html", 0) == 0) {
    // The address that answered is passed, not the one requested, so relative links resolve
    // correctly after a redirect.
    if (std::optional<std::string> link = extract_skill_source_from_html(page, data.url)) {
      return load_remote(*link, chain);
    }
    reject("开源平台页面没有暴露可下载的技能包或 GitHub 目录。HTML 页面不会被当作 SKILL.md 导入。");
  }
  if (lower_path.ends_with(".md") || lower_path.ends_with("/skill") || contains(lower_type, "text/markdown") ||
      contains(lower_type, "text/plain")) {
    const std::vector<std::string> segments = path_parts(parts->path);
    std::string name = segments.empty() ? std::string(kSkillEntrypoint) : enc::percent_decode(segments.back());
    // A name without a Markdown suffix becomes the entrypoint name: a path ending in "/skill" is
    // stored as kSkillEntrypoint, while "/docs/Guide.MD" keeps "Guide.MD".
    if (name.empty() || !(name.size() >= 3 && text::iequals_ascii(name.substr(name.size() - 3), ".md"))) {
      name = std::string(kSkillEntrypoint);
    }
    return {file_from_download(name, data, std::move(page), kMarkdownMimeType)};
  }
  reject("Remote source must be a zip package, GitHub skill directory, or raw Markdown skill file");
}

DownloadedData RemoteSkillSource::download(const std::string& url) const {
  // The chain is seeded with the address because the overload below records only the redirect
  // targets it moves on to.
  std::vector<std::string> chain = {url};
  return download(url, chain, kMaxClawhubPackageBytes);
}

DownloadedData RemoteSkillSource::download(const std::string& url_in, std::vector<std::string>& chain,
                                           std::uint64_t max_bytes) const {
  std::string url = url_in;
  for (;;) {
    // Runs on every pass of the loop, so a redirect target meets the same transport rule as the
    // first address.
    check_transport(url);
    http_client::Request request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kRemoteSkillUserAgent)}};
    request.connect_timeout = endpoints_.download_timeout;
    request.idle_timeout = endpoints_.download_timeout;
    // Redirects must stay off in the client; otherwise hops would be followed without
    // check_transport or the chain seeing them.
    request.follow_redirects = false;
    request.max_body_bytes = static_cast<std::size_t>(max_bytes);
    http_client::Response response;
    // Client errors are turned into 400 refusals here, which is what lets the hub, branch and
    // archive fallbacks try their next route after a network failure. A timeout while connecting
    // gets the general message, a later one the timed-out message.
    try {
      response = http_client::send(request);
    } catch (const http_client::HttpClientError& e) {
      if (e.kind() == http_client::ErrorKind::kTooLarge) reject(kPackageTooLarge);
      if (e.kind() == http_client::ErrorKind::kTimeout && !e.connect_timed_out()) reject("Download timed out");
      reject(std::string("Download failed: ") + e.what());
    }
    if (is_redirect(response.status)) {
      if (std::optional<std::string> location = response.header("location")) {
        const std::optional<UrlParts> next = parse_url(text::trim(*location), url);
        if (!next) reject("Remote skill source must be a valid URL");
        add_to_chain(next->url, chain);
        url = next->url;
        continue;
      }
    }
    // A redirect status without a Location header also arrives here and, being below 400, is
    // returned as an ordinary answer.
    if (response.status >= 400) reject("Download failed with HTTP " + std::to_string(response.status));
    return DownloadedData{std::move(response.body), response.header("content-type").value_or(""), url};
  }
}

std::optional<std::string> RemoteSkillSource::extract_skill_source_from_html(std::string_view html,
                                                                             std::string_view page_url) const {
  std::string prepared = unescape_html(html);
  // Embedded JSON often writes "/" as an escape. Undoing that first lets address_pattern match a
  // link such as "https:\/\/h\/p.zip".
  for (std::string_view escaped : {"\\/", "\\u002F", "\\u002f"}) prepared = text::replace_all(prepared, escaped, "/");

  std::vector<std::string> candidates;
  for (const RegexMatch& m : address_pattern().find_all(prepared)) candidates.push_back(m.str());
  // These candidates are queued after all absolute addresses, so a qualifying address found by the
  // first pattern wins over a relative link that stands earlier in the page.
  for (const RegexMatch& m : attribute_pattern().find_all(prepared)) {
    const std::string value = m.groups[1] ? m.str(1) : m.str(2);
    if (std::optional<UrlParts> resolved = parse_url(text::trim(value), page_url)) {
      candidates.push_back(resolved->url);
    }
  }

  std::set<std::string> seen;
  for (std::string& raw : candidates) {
    const std::string candidate = strip_trailing_punctuation(text::trim(raw));
    // An absolute link in an attribute is usually found by both patterns; the set keeps it from
    // being examined twice.
    if (candidate.empty() || !seen.insert(candidate).second) continue;
    const std::optional<UrlParts> parts = parse_url(candidate);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) continue;
    std::string lower_path = text::ascii_lower(parts->path);
    std::string trimmed_path = lower_path;
    while (!trimmed_path.empty() && trimmed_path.back() == '/') trimmed_path.pop_back();
    if (is_raw_host(parts->netloc)) return candidate;
    // Accepts a hub-style download link on any host, with or without a trailing slash, provided
    // the query names a slug.
    if (trimmed_path.ends_with("/api/v1/download") && contains(text::ascii_lower(parts->query), "slug=")) {
      return candidate;
    }
    // A link to a bare repository does not qualify; it has to point at a folder, a file or an
    // archive. Pages tend to carry plain repository links that say nothing about where the package
    // is.
    if (is_github_host(parts->netloc) && (contains(lower_path, "/tree/") || contains(lower_path, "/blob/") ||
                                          contains(lower_path, "/archive/") || lower_path.ends_with(".zip"))) {
      return candidate;
    }
    if (lower_path.ends_with(".zip")) return candidate;
  }
  return std::nullopt;
}

// ---- GitHub ------------------------------------------------------------------------------------------------------

GeneralSkillFile RemoteSkillSource::single_file(const std::string& url, std::vector<std::string>& chain) const {
  DownloadedData data = download(url, chain, kMaxClawhubPackageBytes);
  // `url` must parse and have at least one path segment, since both results are used unchecked.
  // load_github ensures this by its segment counts before calling. Only the last segment is kept
  // as the file's path, so the folders above it are dropped.
  const std::vector<std::string> segments = path_parts(parse_url(url)->path);
  return file_from_download(segments.back(), data, decode_text(data.body), kMarkdownMimeType);
}

std::vector<GeneralSkillFile> RemoteSkillSource::load_github(const std::string& url,
                                                             std::vector<std::string>& chain) const {
  const UrlParts parts = *parse_url(url);
  const std::vector<std::string> segments = path_parts(parts.path);
  if (is_raw_host(parts.netloc)) {
    // The path must hold owner, repo, branch and at least one path segment, for example
    // "/o/r/main/SKILL.md".
    if (segments.size() < 4) reject("Raw GitHub source must include owner, repo, branch and path");
    return {single_file(url, chain)};
  }
  if (segments.size() < 2) reject("GitHub source must include owner and repository");
  const std::string& owner = segments[0];
  std::string repo = segments[1];
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);

  if (segments.size() >= 3 && segments[2] == "archive") {
    return files_from_zip(download(url, chain, kMaxClawhubPackageBytes).body);
  }
  if (segments.size() >= 5 && (segments[2] == "raw" || segments[2] == "blob")) {
    // "/o/r/blob/main/a/SKILL.md" becomes "/o/r/main/a/SKILL.md" under raw_github_base, because
    // the blob address itself shows a web page around the file.
    const std::string raw_url =
        endpoints_.raw_github_base + "/" + owner + "/" + repo + "/" + segments[3] + "/" + join_from(segments, 4);
    std::vector<std::string> file_chain = {raw_url};
    return {single_file(raw_url, file_chain)};
  }
  if (segments.size() >= 5 && segments[2] == "tree") {
    return load_github_directory(owner, repo, segments[3], join_from(segments, 4));
  }
  // "/tree/<branch>" alone names the root of that branch.
  if (segments.size() == 4 && segments[2] == "tree") return load_github_directory(owner, repo, segments[3], "");

  // No branch was given, so what follows the repository is read as a folder: "o/r/skills/pdf"
  // gives "skills/pdf". "main" is tried before "master", and only a refusal moves on to the next.
  const std::string folder = segments.size() > 2 ? join_from(segments, 2) : std::string();
  try {
    return load_github_directory(owner, repo, "main", folder);
  } catch (const http::HttpError& e) {
    if (!is_refusal(e)) throw;
  }
  try {
    return load_github_directory(owner, repo, "master", folder);
  } catch (const http::HttpError& e) {
    if (!is_refusal(e)) throw;
  }
  // If the archives are refused here as well, the final message joins the reasons for both
  // branches.
  return load_github_archives(owner, repo, {"main", "master"}, folder);
}

std::vector<GeneralSkillFile> RemoteSkillSource::load_github_directory(const std::string& owner,
                                                                       const std::string& repo,
                                                                       const std::string& branch,
                                                                       const std::string& folder) const {
  try {
    return walk_github_directory(owner, repo, branch, folder);
  } catch (const http::HttpError& walk) {
    if (!is_refusal(walk)) throw;
    try {
      return load_github_archives(owner, repo, {branch}, folder);
    } catch (const http::HttpError& archive) {
      if (!is_refusal(archive)) throw;
      // The refusal from the listing is reported, not the one from the archive that was merely the
      // fallback. It has to be named, as a bare `throw;` would rethrow `archive`.
      throw walk;
    }
  }
}

std::vector<GeneralSkillFile> RemoteSkillSource::walk_github_directory(const std::string& owner,
                                                                       const std::string& repo,
                                                                       const std::string& branch,
                                                                       const std::string& folder_in) const {
  const std::string folder = trim_slashes(folder_in);
  std::vector<GeneralSkillFile> files;
  std::set<std::string> walked;
  const std::string base = endpoints_.github_api_base + "/repos/" + enc::percent_encode(owner, "-._~/") + "/" +
                           enc::percent_encode(repo, "-._~/") + "/contents";

  // A std::function, because the lambda calls itself for subfolders. The shared `files` and
  // `walked` limit the whole walk: it stops at kMaxClawhubFiles and lists no folder twice.
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    if (files.size() >= kMaxClawhubFiles || !walked.insert(path).second) return;
    const std::string url =
        base + (path.empty() ? "" : "/" + enc::percent_encode(path, "-._~/")) + "?ref=" + enc::percent_encode(branch);
    // Listings and files each get a fresh chain; sharing one would refuse the walk after five
    // addresses.
    std::vector<std::string> chain = {url};
    const DownloadedData listing = download(url, chain, kMaxClawhubPackageBytes);
    std::optional<Json> parsed = json::try_parse(listing.body);
    if (!parsed) reject("Remote GitHub API returned invalid JSON");
    // A single object, as the API answers for a path that names a file, is wrapped in an array so
    // that one loop serves both shapes.
    Json entries = parsed->is_array() ? std::move(*parsed) : Json::array({std::move(*parsed)});
    for (const Json& entry : entries) {
      // Checked again for each entry, since a recursive call may have filled the list in the
      // meantime.
      if (files.size() >= kMaxClawhubFiles) return;
      if (!entry.is_object()) continue;
      const std::string entry_path = trim_slashes(json::get_string(entry, "path"));
      if (entry_path.empty() || has_skipped_folder(entry_path)) continue;
      const std::string type = json::get_string(entry, "type");
      if (type == "dir") {
        walk(entry_path);
        continue;
      }
      if (type != "file") continue;
      const Json& size = json::member(entry, "size");
      // Skips an oversized file without fetching it. An entry without a numeric size goes on, and
      // the byte limit given to download applies instead.
      if (size.is_number() && size.get<double>() > static_cast<double>(kMaxClawhubFileBytes)) continue;
      const std::string download_url = json::get_string(entry, "download_url");
      if (download_url.empty()) continue;
      DownloadedData data;
      try {
        std::vector<std::string> file_chain = {download_url};
        data = download(download_url, file_chain, kMaxClawhubFileBytes);
      } catch (const http::HttpError& e) {
        // Matches the text download uses for an exceeded limit, so both must keep using the same
        // constant. One oversized file is left out; any other failure ends the walk, so
        // load_github_directory can turn to the archive.
        if (e.detail() == kPackageTooLarge) continue;
        throw;
      }
      std::string relative = entry_path;
      // Makes paths relative to the requested folder: with "skills/pdf", the entry
      // "skills/pdf/ref/a.md" becomes "ref/a.md". The slash in the prefix keeps a sibling such as
      // "skills/pdf2" from matching.
      if (!folder.empty() && relative.rfind(folder + "/", 0) == 0) relative = relative.substr(folder.size() + 1);
      files.push_back(file_from_download(relative, data, decode_text(data.body), ""));
    }
  };
  walk(folder);

  const bool has_entrypoint = std::any_of(files.begin(), files.end(),
                                          [](const GeneralSkillFile& file) { return is_skill_entrypoint(file.path); });
  // This refusal also sends load_github_directory to the archive of the same branch.
  if (!has_entrypoint) reject("GitHub directory does not contain SKILL.md");
  return files;
}

std::vector<GeneralSkillFile> RemoteSkillSource::load_github_archives(const std::string& owner, const std::string& repo,
                                                                      const std::vector<std::string>& branches,
                                                                      const std::string& folder) const {
  std::vector<std::string> refusals;
  for (const std::string& branch : branches) {
    const std::string url =
        endpoints_.github_web_base + "/" + owner + "/" + repo + "/archive/refs/heads/" + branch + ".zip";
    try {
      std::vector<std::string> chain = {url};
      // The first branch whose archive downloads and unpacks without a refusal wins. Refusals from
      // either step are collected, and later branches are still tried.
      return files_from_zip(download(url, chain, kMaxClawhubPackageBytes).body, folder);
    } catch (const http::HttpError& e) {
      if (!is_refusal(e)) throw;
      refusals.push_back(e.detail());
    }
  }
  reject("Unable to download GitHub skill package: " + text::join(refusals, "; "));
}

}  // namespace quorvia::general_skills
