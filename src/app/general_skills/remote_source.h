// Turning a text that names where a general skill lives (a skill hub's slug or page, a GitHub repository, folder,
// file or archive, an owner/repo shorthand, or any address of a ZIP package, a Markdown file or a page linking to
// one) into the package files that the import then normalises. Downloads are anonymous GETs.
//
// Every address fetched (the source, a page link, each redirect hop, a listing's download_url) must be https, or
// http to the local machine: a package steers model-written code, so it never travels in the clear. Redirects are
// followed here, one hop at a time, and count in the same chain of at most 5 addresses as page links.
//
// Every refusal is an http::HttpError 400 with the text the workbench shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/general_skills/schema.h"

namespace quorvia::general_skills {

inline constexpr std::string_view kRemoteSkillUserAgent = "Quorvia-GeneralSkillImporter/1.0";
inline constexpr std::chrono::seconds kRemoteSkillDownloadTimeoutSeconds{120};
inline constexpr std::size_t kRemoteSkillChainLimit = 5;

// The outside services by role. Hosts are compared with the address's host and port as written (lower case), so
// tests point each role at a loopback fake "127.0.0.1:<port>".
struct RemoteSkillEndpoints {
  std::string github_web_base = "https://github.com";  // its host is one of github_hosts
  std::vector<std::string> github_hosts = {"github.com", "www.github.com"};
  std::string raw_github_base = "https://raw.githubusercontent.com";
  std::string raw_github_host = "raw.githubusercontent.com";
  std::string github_api_base = "https://api.github.com";
  std::vector<std::string> clawhub_hosts = {"clawhub.ai", "www.clawhub.ai"};
  std::vector<std::string> skillhub_hosts = {"skillhub.club", "www.skillhub.club"};
  std::string hub_homepage_base = "https://skillhub.club";  // a hub skill's homepage is this, "/" and the slug
  std::string download_endpoint = "https://clawhub.ai/api/v1/download";
  std::chrono::seconds download_timeout = kRemoteSkillDownloadTimeoutSeconds;  // connect, and each wait for data

  std::vector<std::string> remote_skillhub_hosts() const;  // both hub families
};

struct DownloadedData {
  std::string body;
  std::string content_type;  // "" when the answer had none
  std::string url;           // the address that answered, after redirects
};

class RemoteSkillSource {
 public:
  explicit RemoteSkillSource(RemoteSkillEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

  // The package files of a source text, not yet normalised (`_load_clawhub_source`).
  std::vector<GeneralSkillFile> load_source(std::string_view source) const;
  // The hub slug a source names, or none.
  std::optional<std::string> hub_slug(std::string_view source) const;
  // The hub homepage of a source: the hub page itself, else the homepage of its hub slug, else none.
  std::optional<std::string> hub_homepage(std::string_view source) const;

  // The package files behind an address, within a chain of addresses already followed.
  std::vector<GeneralSkillFile> load_remote(std::string_view url, std::vector<std::string>& chain) const;
  // One GET (redirects followed hop by hop within `chain`), at most `max_bytes` read.
  DownloadedData download(const std::string& url, std::vector<std::string>& chain, std::uint64_t max_bytes) const;
  DownloadedData download(const std::string& url) const;

  // The first package link of an HTML page at `page_url`, or none.
  std::optional<std::string> extract_skill_source_from_html(std::string_view html, std::string_view page_url) const;

 private:
  std::vector<GeneralSkillFile> load_hub_package(const std::string& slug,
                                                 const std::optional<std::string>& fallback) const;
  std::vector<GeneralSkillFile> load_github(const std::string& url, std::vector<std::string>& chain) const;
  std::vector<GeneralSkillFile> load_github_directory(const std::string& owner, const std::string& repo,
                                                      const std::string& branch, const std::string& folder) const;
  std::vector<GeneralSkillFile> walk_github_directory(const std::string& owner, const std::string& repo,
                                                      const std::string& branch, const std::string& folder) const;
  std::vector<GeneralSkillFile> load_github_archives(const std::string& owner, const std::string& repo,
                                                     const std::vector<std::string>& branches,
                                                     const std::string& folder) const;
  GeneralSkillFile single_file(const std::string& url, std::vector<std::string>& chain) const;
  bool is_github_host(std::string_view netloc) const;
  bool is_raw_host(std::string_view netloc) const;
  bool is_hub_host(std::string_view netloc) const;

  RemoteSkillEndpoints endpoints_;
};

}  // namespace quorvia::general_skills
