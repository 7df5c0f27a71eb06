// The demo business backend under /api/mock: a small imitation of a shop's back office (order centres, purchases,
// price lookups, member benefits, delivery reroutes) that the seeded demo HTTP tools call. Every route needs the
// internal-service header, checked before the body is validated; misses are answers with found false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/common/record.h"
#include "app/security/install_secret.h"

namespace quorvia::db {
class Session;
}
namespace quorvia::http {
class Router;
}

namespace quorvia::api {

struct MockOrderQueryRequest {
  std::string order_id;
  template <class V>
  void fields(V& v) {
    v("order_id", order_id, rec::required);
  }
};

struct MockProductPurchaseRequest {
  std::string user_id = "user_demo";
  std::string product_id;
  std::optional<std::string> sku_id;
  std::int64_t quantity = 1;
  std::string payment_method = "mock_balance";
  template <class V>
  void fields(V& v) {
    v("user_id", user_id);
    v("product_id", product_id, rec::required);
    v("sku_id", sku_id);
    v("quantity", quantity, rec::range(1, 99));
    v("payment_method", payment_method);
  }
};

struct MockProductPriceQueryRequest {
  std::string product_name;
  template <class V>
  void fields(V& v) {
    v("product_name", product_name, rec::required);
  }
};

struct MockOrderAddRequest {
  std::string user_id = "user_demo";
  std::optional<std::string> order_id;
  std::string product_id;
  std::optional<std::string> sku_id;
  std::int64_t quantity = 1;
  std::string status = "created";
  template <class V>
  void fields(V& v) {
    v("user_id", user_id);
    v("order_id", order_id);
    v("product_id", product_id, rec::required);
    v("sku_id", sku_id);
    v("quantity", quantity, rec::range(1, 99));
    v("status", status);
  }
};

struct MockBenefitReconcileRequest {
  std::string user_id;
  std::string order_id;
  std::optional<std::string> member_level;
  std::optional<std::string> benefit_type;
  std::optional<std::string> benefit_campaign_id;
  template <class V>
  void fields(V& v) {
    v("user_id", user_id, rec::required);
    v("order_id", order_id, rec::required);
    v("member_level", member_level);
    v("benefit_type", benefit_type);
    v("benefit_campaign_id", benefit_campaign_id);
  }
};

struct MockFulfillmentReroutePlanRequest {
  std::string order_id;
  std::optional<std::string> user_id;
  std::optional<std::string> target_address;
  std::optional<std::string> expected_delivery_time;
  bool allow_split_package = false;
  std::vector<std::string> blocked_carriers;  // accepted, not used
  std::optional<std::string> member_level;
  template <class V>
  void fields(V& v) {
    v("order_id", order_id, rec::required);
    v("user_id", user_id);
    v("target_address", target_address);
    v("expected_delivery_time", expected_delivery_time);
    v("allow_split_package", allow_split_package);
    v("blocked_carriers", blocked_carriers);
    v("member_level", member_level);
  }
};

// A catalogue product; the price is kept in whole cents so totals stay exact.
struct MockProduct {
  std::string_view product_id;
  std::string_view display_name;
  std::string_view brand;
  std::int64_t price_cents;
  std::string_view spec;  // 规格 (storage, colour and the like)
};

// Trimmed and upper-cased.
std::string normalize_mock_id(std::string_view value);
// Trimmed, lower-cased, inner runs of white space as one blank.
std::string normalize_mock_name(std::string_view value);
// By catalogue id, then by name key, then by any product's id or display name; nullptr when none.
const MockProduct* find_mock_product(std::string_view value);

// The handlers; those that store an order commit the session.
Json mock_order_query(db::Session& session, const MockOrderQueryRequest& request);
Json mock_order_archive_query(const MockOrderQueryRequest& request);
Json mock_product_purchase(db::Session& session, const MockProductPurchaseRequest& request);
Json mock_order_add(db::Session& session, const MockOrderAddRequest& request);
Json mock_product_price_query(const MockProductPriceQueryRequest& request);
Json mock_member_benefit_reconcile(const MockBenefitReconcileRequest& request);
Json mock_fulfillment_reroute_plan(const MockFulfillmentReroutePlanRequest& request);

// POST routes under /api/mock, guarded by the internal-service token of `secrets`.
void register_demo_backend_routes(http::Router& app, const security::SecretContext& secrets);

}  // namespace quorvia::api
