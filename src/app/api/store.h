// The local store API under /api/store: pairing status, pairing by code, unpairing and the entitlement list
// (router 5), the browser login's start, status and cancel (router 6), and the login's loopback callback and
// done page (router 7, without authentication: the browser's navigation back carries no bearer token; the
// callback's protection is the state check). The front end never sees a store credential: the server calls the
// store on its behalf and passes the store's statuses and bodies through.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/browser.h"
#include "app/common/record.h"
#include "app/security/install_secret.h"
#include "app/store/client.h"
#include "app/store/login.h"

namespace quorvia {
struct ApplicationConfig;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct PairRequest {
  std::string code;
  std::optional<std::string> label;
  bool replace_existing = false;
  template <class V>
  void fields(V& v) {
    v("code", code, rec::required, rec::min_length(1), rec::max_length(32));
    v("label", label, rec::max_length(64));
    v("replace_existing", replace_existing);
  }
};

struct StoreApiOptions {
  std::string store_base_url;  // as store::store_base_url gives it
  security::SecretContext secrets;
  browser::Opener opener = browser::Opener::system();
  std::shared_ptr<store::StoreLogins> logins{};  // the installation's pending login
  std::chrono::milliseconds timeout = store::kRequestTimeout;
  std::function<double()> epoch_clock{};  // empty: the system clock

  // The store URL of the configuration (else QUORVIA_STORE_URL, else the maker's), its secrets and opener, and
  // the one pending-login record of its data folder.
  static StoreApiOptions from_application(const ApplicationConfig& config);
};

// One pending-login record per user-data folder for the life of the process.
std::shared_ptr<store::StoreLogins> installation_logins(const std::filesystem::path& data_dir);

void register_store_routes(http::Router& app, const StoreApiOptions& options);           // router 5
void register_store_login_routes(http::Router& app, const StoreApiOptions& options);     // router 6
void register_store_callback_routes(http::Router& app, const StoreApiOptions& options);  // router 7

}  // namespace quorvia::api
