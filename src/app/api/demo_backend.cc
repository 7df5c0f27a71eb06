/*
 * Answers mock shop requests with JSON built from fixed product tables, fixed order maps and a
 * stored order table. Purchases and added orders resolve a product, work out the total in cents
 * and pass through store_order, which commits the row. The order query reads that table before the
 * fixed orders, so a stored row shadows a fixed one with the same id. Ids are normalized both when
 * written and when looked up, and the two sides must stay in step for a query to hit. The archive,
 * price, benefit and reroute handlers take no session and compute their answers from the request
 * and constants alone.
 */
#include "app/api/demo_backend.h"

#include <array>
#include <optional>
#include <utility>

#include "app/common/ids.h"
#include "app/common/text.h"
#include "app/common/time.h"
#include "app/db/models/mock_orders.h"
#include "app/db/session.h"
#include "app/http/router.h"
#include "app/security/internal_service.h"

namespace quorvia::api {
namespace {

// Keys must already be in the form normalize_mock_id gives, since the first pass of
// find_mock_product compares them with the normalized id as they stand. Prices are cents: 9900 is
// answered as 99.0.
constexpr std::array<std::pair<std::string_view, MockProduct>, 3> kProductCatalog{{
    {"SKU-001", {"SKU-001", "SKU-001", "Mock", 9900, "standard"}},
    {"SKU-002", {"SKU-002", "SKU-002", "Mock", 19900, "standard"}},
    {"SKU-003", {"SKU-003", "SKU-003", "Mock", 29900, "standard"}},
}};

// Keys here must be in normalize_mock_name form, lower case with single blanks; a key spelled
// "iPhone 15" would not match in the key pass. The display name is free of that rule because it is
// normalized when compared.
constexpr std::array<std::pair<std::string_view, MockProduct>, 5> kProductNameCatalog{{
    {"iphone 15", {"PHONE-IP15", "iPhone 15", "Apple", 459900, "128GB"}},
    {"三星s24", {"PHONE-S24", "三星 Galaxy S24", "Samsung", 399900, "256GB"}},
    {"小米14", {"PHONE-MI14", "小米 14", "Xiaomi", 329900, "256GB"}},
    {"a1", {"A1", "A1 标准商品", "Mock", 12900, "standard"}},
    {"a3", {"A3", "A3 高阶商品", "Mock", 23900, "pro"}},
}};

// These labels go out in the "source" member and tell a caller which order centre answered, on a
// miss as well as on a hit.
constexpr const char* kPrimarySource = "primary_order_center";
constexpr const char* kArchiveSource = "archive_order_center";

// Built once on the first call and shared by reference afterwards. Keys must be upper case,
// because lookups use the normalized id.
const Json& primary_order_center() {
  static const Json orders = {
      {"ORDER-1001", {{"status", "signed"}, {"signed_days", 3}, {"refundable", true}}},
      {"ORDER-1002", {{"status", "signed"}, {"signed_days", 16}, {"refundable", false}}},
  };
  return orders;
}

// Holds its own "recommendation" and "archive_reason" texts, which order_hit copies to the top
// level of the answer.
const Json& archive_order_center() {
  static const Json orders = {
      {"ARCHIVE-1001",
       {{"status", "signed"},
        {"signed_days", 4},
        {"refundable", true},
        {"archive_reason", "订单已归档到历史订单中心"},
        {"recommendation", "该历史订单签收 4 天，当前可继续发起售后退款审核。"}}},
  };
  return orders;
}

// Applied after multiplying, so the sum itself is done in whole cents: 3 x 23900 = 71700, then
// 717.0.
double to_amount(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

std::string now_iso() { return timefmt::to_iso(utc_now()); }

// Keeps the member present as null when there is no value; an empty string stays an empty string.
Json json_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// An absent level is not premium. Trimming and lower-casing first lets "  VIP_Black " match
// "vip_black".
bool is_premium_level(const std::optional<std::string>& level) {
  if (!level) return false;
  const std::string key = text::to_lower(text::trim(*level));
  return key == "black" || key == "vip_black" || key == "black_card" || key == "黑金";
}

// Looks at emptiness without trimming, so a string of blanks counts as filled.
bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

// "PREFIX" followed by the first ten hex digits of a new UUID, upper-cased.
std::string mock_code(std::string_view prefix) {
  // Upper-casing makes the code equal to its own normalized form, so the id given to the caller is
  // the one store_order saves. Prefixes must be upper case already.
  return std::string(prefix) + text::ascii_upper(uuid4_hex().substr(0, 10));
}

// Echoes the text exactly as passed in. A miss is returned as an ordinary answer, not raised as an
// error.
Json product_miss(std::string_view looked_for) {
  return {{"product_name", looked_for},
          {"found", false},
          {"results", Json::array()},
          {"miss_reason", "product_not_found"},
          {"hint", "可尝试使用 iPhone 15、三星S24、小米14、A1、A3 或 SKU-001/SKU-002/SKU-003 作为 mock 商品名。"}};
}

Json order_hit(const std::string& order_id, const char* source, const Json& record) {
  Json out = {{"order_id", order_id}, {"found", true}, {"source", source}};
  // Record members are written after the three set above, so a record that carried "order_id",
  // "found" or "source" would replace them.
  for (const auto& [key, value] : record.items()) out[key] = value;
  return out;
}

Json order_miss(const std::string& order_id, const char* source) {
  return {{"order_id", order_id},
          {"found", false},
          {"source", source},
          {"results", Json::array()},
          {"miss_reason", "source_miss"},
          {"hint", "当前订单中心未命中，可尝试其他已配置的订单查询工具。"}};
}

// The values a handler chooses for an order. store_order fills in the rest itself: signed days,
// refundable, currency and the time stamps.
struct StoredOrder {
  std::string user_id;
  std::string product_id;
  std::optional<std::string> sku_id;
  std::int64_t quantity = 1;
  std::string status;
  // Left unset by mock_order_add, which makes the order query answer null for it.
  std::optional<std::string> payment_status;
  std::string order_status;
  std::int64_t total_cents = 0;
  // Starts as an object because stored_order_record merges only objects; an empty one adds nothing
  // to the answer.
  Json metadata = Json::object();
};

// Overwrites a row of the same id (keeping when it was created) or makes a new one, and commits.
void store_order(db::Session& session, std::string_view order_id, const StoredOrder& order) {
  const std::string id = normalize_mock_id(order_id);
  // One reading of the clock serves both stamps, so a new row starts with created_at equal to
  // updated_at.
  const Timestamp now = utc_now();
  std::optional<db::MockOrder> existing = session.find<db::MockOrder>(id);
  // The row is built afresh, not patched, so an overwrite carries over created_at and nothing else
  // from the old one. Re-adding a purchased id, for example, sets payment_status to null and drops
  // the purchase_id held in the metadata.
  db::MockOrder row;
  row.order_id = id;
  row.created_at = existing ? existing->created_at : now;
  row.user_id = order.user_id;
  row.product_id = order.product_id;
  row.sku_id = order.sku_id;
  row.quantity = order.quantity;
  row.status = order.status;
  row.payment_status = order.payment_status;
  row.order_status = order.order_status;
  row.signed_days = 0;
  row.refundable = true;
  row.total_amount = to_amount(order.total_cents);
  row.currency = "CNY";
  row.metadata_json = order.metadata;
  row.updated_at = now;
  // The choice rests on the find above, which used the same normalized id.
  if (existing) {
    session.update(row);
  } else {
    session.insert(row);
  }
  session.commit();
}

// Gives a stored row the flat shape of a fixed record, so order_hit can treat both alike; the id,
// found flag and source are added there.
Json stored_order_record(const db::MockOrder& row) {
  Json record = {{"status", row.status},
                 {"signed_days", row.signed_days},
                 {"refundable", row.refundable},
                 {"user_id", json_or_null(row.user_id)},
                 {"product_id", json_or_null(row.product_id)},
                 {"sku_id", json_or_null(row.sku_id)},
                 {"quantity", row.quantity},
                 {"payment_status", json_or_null(row.payment_status)},
                 {"order_status", json_or_null(row.order_status)},
                 {"total_amount", row.total_amount},
                 {"currency", row.currency},
                 {"created_at", timefmt::to_iso(row.created_at)},
                 {"recommendation", "该订单已在 mock 订单中心创建，可继续进行订单查询、取消或售后流程。"}};
  // Merged last, so purchase_id and payment_method appear as top-level members, and a metadata key
  // named like a column would win over the column. Anything but an object is skipped.
  if (row.metadata_json.is_object()) {
    for (const auto& [key, value] : row.metadata_json.items()) record[key] = value;
  }
  return record;
}

}  // namespace

std::string normalize_mock_id(std::string_view value) { return text::to_upper(text::trim(value)); }

std::string normalize_mock_name(std::string_view value) { return text::to_lower(text::collapse_whitespace(value)); }

// Tries exact keys in both tables before comparing product fields. The returned pointer refers to
// a static table, so it stays valid and the caller must not free it.
const MockProduct* find_mock_product(std::string_view value) {
  const std::string id = normalize_mock_id(value);
  const std::string name = normalize_mock_name(value);
  // The binding has to be a reference: with a copy, the returned address would point at a loop
  // variable that is gone.
  for (const auto& [key, product] : kProductCatalog) {
    if (key == id) return &product;
  }
  for (const auto& [key, product] : kProductNameCatalog) {
    if (key == name) return &product;
  }
  // Catches values that are not keys: "PHONE-IP15" matches a product id, "三星 Galaxy S24" a display
  // name. Both sides are normalized here, unlike in the key passes.
  const auto matches = [&](const MockProduct& p) {
    return normalize_mock_id(p.product_id) == id || normalize_mock_name(p.display_name) == name;
  };
  for (const auto& [key, product] : kProductCatalog) {
    if (matches(product)) return &product;
  }
  for (const auto& [key, product] : kProductNameCatalog) {
    if (matches(product)) return &product;
  }
  // Whole values are compared, so "iphone" finds nothing. Callers turn the null into product_miss
  // before touching the product.
  return nullptr;
}

Json mock_order_query(db::Session& session, const MockOrderQueryRequest& request) {
  const std::string id = normalize_mock_id(request.order_id);
  // The stored row is tried first; that is how an added ORDER-1001 hides the fixed one.
  if (std::optional<db::MockOrder> row = session.find<db::MockOrder>(id)) {
    return order_hit(id, kPrimarySource, stored_order_record(*row));
  }
  const Json& fixed = primary_order_center();
  if (auto it = fixed.find(id); it != fixed.end()) return order_hit(id, kPrimarySource, *it);
  // The archive is not tried from here. ARCHIVE-1001 is a miss in this centre, and the hint sends
  // the caller to another query tool.
  return order_miss(id, kPrimarySource);
}

// Sees only the fixed archive map, so purchased and added orders are misses here unless their id
// is also in that map.
Json mock_order_archive_query(const MockOrderQueryRequest& request) {
  const std::string id = normalize_mock_id(request.order_id);
  const Json& fixed = archive_order_center();
  if (auto it = fixed.find(id); it != fixed.end()) return order_hit(id, kArchiveSource, *it);
  return order_miss(id, kArchiveSource);
}

Json mock_product_purchase(db::Session& session, const MockProductPurchaseRequest& request) {
  const MockProduct* product = find_mock_product(request.product_id);
  // Leaves before anything is stored, so an unknown product creates no order.
  if (product == nullptr) return product_miss(request.product_id);
  // Request validation holds the quantity to 1..99, so the largest total is 459900 x 99 = 45530100
  // cents, far inside 64 bits. A direct caller has to keep to that range.
  const std::int64_t total = product->price_cents * request.quantity;
  // A fresh id for each purchase means that repeating a request adds another order instead of
  // replacing the first.
  const std::string order_id = mock_code("MOCK");
  const std::string purchase_id = mock_code("PUR");
  Json out = {{"found", true},
              {"order_id", order_id},
              {"purchase_id", purchase_id},
              {"user_id", request.user_id},
              {"product_id", product->product_id},
              {"display_name", product->display_name},
              {"sku_id", json_or_null(request.sku_id)},
              {"quantity", request.quantity},
              {"unit_price", to_amount(product->price_cents)},
              {"total_amount", to_amount(total)},
              {"currency", "CNY"},
              {"payment_method", request.payment_method},
              {"payment_status", "paid"},
              {"order_status", "paid"},
              {"created_at", now_iso()}};
  StoredOrder order;
  order.user_id = request.user_id;
  // Stores the catalogue's id, not the text sent: "a3" is saved as "A3". The view is copied
  // because StoredOrder owns its strings.
  order.product_id = std::string(product->product_id);
  order.sku_id = request.sku_id;
  order.quantity = request.quantity;
  order.status = "paid";
  order.payment_status = "paid";
  order.order_status = "paid";
  order.total_cents = total;
  // These have no columns in the stored row, so the metadata is what brings them back in a later
  // order query.
  order.metadata = {{"purchase_id", purchase_id}, {"payment_method", request.payment_method}};
  store_order(session, order_id, order);
  return out;
}

Json mock_order_add(db::Session& session, const MockOrderAddRequest& request) {
  const MockProduct* product = find_mock_product(request.product_id);
  if (product == nullptr) return product_miss(request.product_id);
  const std::int64_t total = product->price_cents * request.quantity;
  // An absent, empty or blank id ends up empty here and gets a generated one below. A given id
  // that is already stored overwrites that order.
  std::string order_id = request.order_id ? normalize_mock_id(*request.order_id) : std::string();
  if (order_id.empty()) order_id = mock_code("ADD");
  Json out = {{"found", true},
              {"order_id", order_id},
              {"user_id", request.user_id},
              {"product_id", product->product_id},
              {"display_name", product->display_name},
              {"sku_id", json_or_null(request.sku_id)},
              {"quantity", request.quantity},
              {"unit_price", to_amount(product->price_cents)},
              {"total_amount", to_amount(total)},
              {"currency", "CNY"},
              {"status", request.status},
              {"created_at", now_iso()}};
  StoredOrder order;
  order.user_id = request.user_id;
  order.product_id = std::string(product->product_id);
  order.sku_id = request.sku_id;
  order.quantity = request.quantity;
  // The one requested status fills both status columns; payment_status and the metadata keep their
  // defaults.
  order.status = request.status;
  order.order_status = request.status;
  order.total_cents = total;
  store_order(session, order_id, order);
  return out;
}

Json mock_product_price_query(const MockProductPriceQueryRequest& request) {
  // The trimmed name is what the answer echoes. Inner blanks survive in it, though the lookup
  // collapses them: "  iPhone   15 " is answered as "iPhone   15".
  const std::string name = text::trim(request.product_name);
  const MockProduct* product = find_mock_product(name);
  if (product == nullptr) return product_miss(name);
  return {{"product_name", name},
          {"found", true},
          {"source", "mock_product_price_catalog"},
          {"product_id", product->product_id},
          {"display_name", product->display_name},
          {"brand", product->brand},
          {"price", to_amount(product->price_cents)},
          {"currency", "CNY"},
          {"spec", product->spec},
          {"updated_at", now_iso()}};
}

Json mock_member_benefit_reconcile(const MockBenefitReconcileRequest& request) {
  const std::string order_id = normalize_mock_id(request.order_id);
  std::string benefit_type = request.benefit_type ? *request.benefit_type : std::string();
  // The default is set before trimming and covers an absent or an empty type. A given " Points "
  // becomes "points", and the benefit id "points_vip_shipping_delay".
  if (benefit_type.empty()) benefit_type = "coupon";
  benefit_type = text::to_lower(text::trim(benefit_type));
  // This flag alone decides the outcome. Eligible: nothing delivered, the expected benefit
  // missing, "auto_reissue". Not eligible: the expected benefit listed as delivered, none missing,
  // "explain_ineligible".
  const bool eligible = is_premium_level(request.member_level);
  const Json expected = Json::array({{{"benefit_id", benefit_type + "_vip_shipping_delay"},
                                      {"benefit_type", benefit_type},
                                      {"display_name", "会员履约保障券"},
                                      {"amount", 30},
                                      {"currency", "CNY"}}});
  return {{"found", true},
          {"source", "mock_member_benefit_reconcile"},
          {"user_id", request.user_id},
          {"order_id", order_id},
          {"member_level", json_or_null(request.member_level)},
          {"benefit_campaign_id", json_or_null(request.benefit_campaign_id)},
          {"eligible", eligible},
          {"expected_benefits", expected},
          {"delivered_benefits", eligible ? Json::array() : expected},
          {"missing_benefits", eligible ? expected : Json::array()},
          {"difference_reason", eligible ? "benefit_delivery_task_failed" : "member_level_not_eligible"},
          {"recommended_action", eligible ? "auto_reissue" : "explain_ineligible"},
          {"can_auto_compensate", eligible},
          {"checked_at", now_iso()}};
}

Json mock_fulfillment_reroute_plan(const MockFulfillmentReroutePlanRequest& request) {
  const std::string order_id = normalize_mock_id(request.order_id);
  // Any one of the three is enough. The address is tested for presence only and does not appear in
  // the answer.
  const bool reroutable = filled(request.target_address) || filled(request.expected_delivery_time) ||
                          is_premium_level(request.member_level);
  Json plans = Json::array();
  if (reroutable) {
    // This plan must stay first, since the recommendation is taken from index 0. A requested
    // delivery time is passed through as text, without parsing.
    plans.push_back(
        {{"plan_id", "same_city_priority"},
         {"plan_type", "upgrade_priority"},
         {"carrier", "mock_same_city"},
         {"estimated_delivery_time", filled(request.expected_delivery_time) ? *request.expected_delivery_time
                                                                            : std::string("2026-06-04T21:00:00+08:00")},
         {"risk", "可能受同城仓库存和骑手排班影响"},
         {"extra_fee", 0},
         {"requires_split_package", request.allow_split_package}});
    plans.push_back({{"plan_id", "keep_current_route"},
                     {"plan_type", "keep_route_with_urge"},
                     {"carrier", "mock_standard"},
                     {"estimated_delivery_time", "2026-06-05T12:00:00+08:00"},
                     {"risk", "无需改仓，时效较慢但稳定"},
                     {"extra_fee", 0},
                     {"requires_split_package", false}});
  }
  // The empty check has to come before the index, as an order that cannot be rerouted has no first
  // plan; its recommendation is null.
  const Json recommended = plans.empty() ? Json(nullptr) : plans[0]["plan_id"];
  return {
      {"found", true},
      {"source", "mock_fulfillment_reroute_plan"},
      {"order_id", order_id},
      {"user_id", json_or_null(request.user_id)},
      {"reroutable", reroutable},
      {"current_route", {{"warehouse", "mock_east_warehouse"}, {"carrier", "mock_standard"}, {"status", "allocated"}}},
      {"plans", plans},
      {"recommended_plan_id", recommended},
      {"requires_confirmation", reroutable},
      {"failure_reason", reroutable ? Json(nullptr) : Json("order_not_in_reroute_window")},
      {"checked_at", now_iso()}};
}

void register_demo_backend_routes(http::Router& app, const security::SecretContext& secrets) {
  http::RouteOptions defaults;
  // The secrets are captured by value because the guard runs for requests that arrive after this
  // function has returned. Set as a router default, it covers the routes below without being
  // repeated on each.
  defaults.guard([secrets](http::RequestContext& ctx) {
    security::require_internal_service(ctx.header(security::kInternalServiceHeader), secrets);
  });
  http::Router router("/api/mock", defaults);
  router.post<MockOrderQueryRequest>("/order/query", {}, [](http::RequestContext& ctx, MockOrderQueryRequest& body) {
    return mock_order_query(ctx.session(), body);
  });
  router.post<MockOrderQueryRequest>(
      "/order/archive-query", {},
      [](http::RequestContext&, MockOrderQueryRequest& body) { return mock_order_archive_query(body); });
  router.post<MockProductPurchaseRequest>("/product/purchase", {},
                                          [](http::RequestContext& ctx, MockProductPurchaseRequest& body) {
                                            return mock_product_purchase(ctx.session(), body);
                                          });
  router.post<MockBenefitReconcileRequest>(
      "/member/benefit-reconcile", {},
      [](http::RequestContext&, MockBenefitReconcileRequest& body) { return mock_member_benefit_reconcile(body); });
  router.post<MockFulfillmentReroutePlanRequest>("/fulfillment/reroute-plan", {},
                                                 [](http::RequestContext&, MockFulfillmentReroutePlanRequest& body) {
                                                   return mock_fulfillment_reroute_plan(body);
                                                 });
  // One handler serves the dash and the underscore path, so the two cannot drift apart.
  const auto price_query = [](http::RequestContext&, MockProductPriceQueryRequest& body) {
    return mock_product_price_query(body);
  };
  router.post<MockProductPriceQueryRequest>("/product/price-query", {}, price_query);
  router.post<MockProductPriceQueryRequest>("/product/price_query", {}, price_query);
  router.post<MockOrderAddRequest>("/order/add", {}, [](http::RequestContext& ctx, MockOrderAddRequest& body) {
    return mock_order_add(ctx.session(), body);
  });
  // Nothing reaches the app before this call; the routes are first gathered on the local router.
  app.include(router);
}

}  // namespace quorvia::api
