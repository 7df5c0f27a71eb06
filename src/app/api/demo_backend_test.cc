// The demo business backend over real HTTP: the service-header guard before validation, the order centres,
// purchases and added orders that the order query finds again (also after a restart), price lookups on both
// paths, benefits and reroute plans, and the bodies request validation refuses.
#include "app/api/demo_backend.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/common/text.h"
#include "app/db/models/mock_orders.h"
#include "app/security/internal_service.h"
#include "app/seed/seed_content.h"
#include "app/testing/api_test_support.h"

namespace quorvia::api {
namespace {

using testing::HttpResult;
using testing::TestClient;

// Runs the routes on a live server with its own secret. Tests that count rows rely on starting
// with an empty order table.
class DemoBackendTest : public testing::ApiTest {
 protected:
  DemoBackendTest() : ApiTest("demo-backend-secret") {
    // Uses the same secrets_ from which client() derives its token, and registers the routes
    // before the server starts taking requests.
    register_demo_backend_routes(app_, secrets_);
    start_server();
  }

  // Makes a new client from server_ on each call, so a request sent after a restart goes to the
  // server running then. The valid token is already set.
  TestClient client() const {
    TestClient c = server_->client();
    c.header(std::string(security::kInternalServiceHeader), security::internal_service_token(secrets_));
    return c;
  }

  HttpResult post(const std::string& path, const Json& body) const { return client().post("/api/mock" + path, body); }

  // EXPECT is used because ASSERT cannot return from a function with a result. On a failure the
  // caller gets an empty object, so later checks report missing members instead of parsing an
  // error body.
  Json ok(const std::string& path, const Json& body) const {
    HttpResult r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }

  // Counts through a database session of its own, not through a route, so it shows what was really
  // committed.
  std::size_t stored_orders() {
    db::Session s = database_.db.session();
    return s.query<db::MockOrder>().all().size();
  }
};

TEST_F(DemoBackendTest, HeaderIsCheckedBeforeTheBody) {
  struct Case {
    const char* what;
    // Tells a header that is not sent apart from one sent with a wrong token; the token is ignored
    // when this is false.
    bool send_header;
    std::string token;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no header, bad body", false, "", "{not json"},
      {"no header, missing field", false, "", "{}"},
      {"wrong token, good body", true, "0000", R"({"order_id": "ORDER-1001"})"},
      {"wrong token, quantity out of range", true, "abc", R"({"product_id": "a3", "quantity": 100})"},
  };
  for (const Case& c : cases) {
    // Starts from the bare server client, because the fixture's client() would add a valid token.
    TestClient cl = server_->client();
    if (c.send_header) cl.header(std::string(security::kInternalServiceHeader), c.token);
    // Sends the body as raw text, which lets "{not json" reach the server unchanged.
    HttpResult r = cl.send("POST", "/api/mock/order/query", c.body, "application/json");
    // Bodies that would fail validation still get 401 and not 422, which shows that the guard runs
    // first.
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.json()["detail"], "Internal service authentication required") << c.what;
  }
}

TEST_F(DemoBackendTest, OrderCentres) {
  // Blanks and lower case go in, and the normalized id comes back.
  Json hit = ok("/order/query", {{"order_id", " order-1001 "}});
  // Comparing the whole object also catches a member that was added by mistake.
  EXPECT_EQ(hit, Json({{"order_id", "ORDER-1001"},
                       {"found", true},
                       {"source", "primary_order_center"},
                       {"status", "signed"},
                       {"signed_days", 3},
                       {"refundable", true}}));
  EXPECT_EQ(ok("/order/query", {{"order_id", "ORDER-1002"}})["refundable"], false);

  // The same id is asked of both centres: the primary one misses without falling back to the
  // archive, then the archive query finds it.
  Json miss = ok("/order/query", {{"order_id", "archive-1001"}});
  EXPECT_EQ(miss, Json({{"order_id", "ARCHIVE-1001"},
                        {"found", false},
                        {"source", "primary_order_center"},
                        {"results", Json::array()},
                        {"miss_reason", "source_miss"},
                        {"hint", "当前订单中心未命中，可尝试其他已配置的订单查询工具。"}}));
  Json archived = ok("/order/archive-query", {{"order_id", "archive-1001"}});
  EXPECT_EQ(archived["found"], true);
  EXPECT_EQ(archived["source"], "archive_order_center");
  EXPECT_EQ(archived["signed_days"], 4);
  EXPECT_EQ(archived["archive_reason"], "订单已归档到历史订单中心");
  EXPECT_EQ(ok("/order/archive-query", {{"order_id", "ORDER-1001"}})["miss_reason"], "source_miss");
}

TEST_F(DemoBackendTest, PurchaseIsFoundByTheOrderQueryAfterARestart) {
  // The lower-case name key "a3" is sent as the product id, and the answer carries the catalogue's
  // "A3".
  Json bought = ok("/product/purchase", {{"product_id", "a3"}, {"quantity", 3}});
  EXPECT_EQ(bought["found"], true);
  EXPECT_EQ(bought["product_id"], "A3");
  EXPECT_EQ(bought["display_name"], "A3 高阶商品");
  EXPECT_EQ(bought["user_id"], "user_demo");
  EXPECT_EQ(bought["payment_method"], "mock_balance");
  EXPECT_EQ(bought["sku_id"], nullptr);
  // The dumped text is compared because a numeric comparison would also accept an integer 239; the
  // answer must be written as a decimal.
  EXPECT_EQ(bought["unit_price"].dump(), "239.0");
  // 3 x 23900 = 71700 cents.
  EXPECT_EQ(bought["total_amount"].dump(), "717.0");
  const std::string order_id = bought["order_id"];
  // Four letters of "MOCK" plus ten hex digits. A wrong length ends the test before the id is cut
  // up and reused.
  ASSERT_EQ(order_id.size(), 14u);
  EXPECT_EQ(order_id.substr(0, 4), "MOCK");
  EXPECT_EQ(order_id, text::ascii_upper(order_id));
  const std::string purchase_id = bought["purchase_id"];
  EXPECT_EQ(purchase_id.substr(0, 3), "PUR");

  // After the restart the order can only come from the database, not from anything the first
  // server held in memory.
  server_->stop();
  start_server();
  // Asked in lower case to show that the lookup normalizes the id in the same way as the store.
  Json found = ok("/order/query", {{"order_id", text::ascii_lower(order_id)}});
  EXPECT_EQ(found["order_id"], order_id);
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["status"], "paid");
  EXPECT_EQ(found["payment_status"], "paid");
  EXPECT_EQ(found["order_status"], "paid");
  EXPECT_EQ(found["signed_days"], 0);
  EXPECT_EQ(found["refundable"], true);
  EXPECT_EQ(found["quantity"], 3);
  EXPECT_EQ(found["total_amount"].dump(), "717.0");
  // Comes back from the row's metadata, merged into the top level of the answer.
  EXPECT_EQ(found["purchase_id"], purchase_id);
  EXPECT_EQ(found["payment_method"], "mock_balance");
  EXPECT_EQ(found["recommendation"], "该订单已在 mock 订单中心创建，可继续进行订单查询、取消或售后流程。");
  EXPECT_TRUE(found["created_at"].is_string());
}

TEST_F(DemoBackendTest, AddedOrderShadowsTheFixedOneAndKeepsItsCreationTime) {
  // Takes the id of a fixed order on purpose. The total is 2 x 459900 = 919800 cents, answered as
  // 9198.0.
  Json added = ok("/order/add", {{"order_id", " order-1001"}, {"product_id", "iphone 15"}, {"quantity", 2}});
  EXPECT_EQ(added["order_id"], "ORDER-1001");
  EXPECT_EQ(added["status"], "created");
  EXPECT_EQ(added["total_amount"].dump(), "9198.0");
  Json found = ok("/order/query", {{"order_id", "order-1001"}});
  EXPECT_EQ(found["status"], "created");
  // The fixed order has 3 signed days, so 0 proves that the stored row is the one answering.
  EXPECT_EQ(found["signed_days"], 0);
  EXPECT_EQ(found["payment_status"], nullptr);
  EXPECT_EQ(found["product_id"], "PHONE-IP15");

  // A second add with the same id must update the row; the product and status change, and the
  // quantity falls back to 1.
  ok("/order/add", {{"order_id", "ORDER-1001"}, {"product_id", "A1"}, {"status", "cancelled"}});
  Json again = ok("/order/query", {{"order_id", "ORDER-1001"}});
  EXPECT_EQ(again["status"], "cancelled");
  // Both values are read from the stored row through the order query. The add answer's created_at
  // is a separate clock reading and would not be a reliable thing to compare.
  EXPECT_EQ(again["created_at"], found["created_at"]);
  EXPECT_EQ(stored_orders(), 1u);

  // An empty id counts as none, so a new "ADD" id is generated and a second row appears.
  Json generated = ok("/order/add", {{"order_id", ""}, {"product_id", "SKU-002"}});
  EXPECT_EQ(generated["order_id"].get<std::string>().substr(0, 3), "ADD");
  EXPECT_EQ(stored_orders(), 2u);
}

TEST_F(DemoBackendTest, UnknownProductsAreMissesThatStoreNothing) {
  // One expected answer serves the three routes that look up a product.
  const Json miss = {
      {"product_name", "nothing-here"},
      {"found", false},
      {"results", Json::array()},
      {"miss_reason", "product_not_found"},
      {"hint", "可尝试使用 iPhone 15、三星S24、小米14、A1、A3 或 SKU-001/SKU-002/SKU-003 作为 mock 商品名。"}};
  EXPECT_EQ(ok("/product/purchase", {{"product_id", "nothing-here"}}), miss);
  EXPECT_EQ(ok("/order/add", {{"product_id", "nothing-here"}}), miss);
  // The blanks around the name are absent from the echo because the price query trims before it
  // looks up; the other two routes echo the text as sent.
  EXPECT_EQ(ok("/product/price-query", {{"product_name", "  nothing-here "}}), miss);
  EXPECT_EQ(stored_orders(), 0u);
}

// Calls the lookup directly and covers its stages: an id key ("sku-001"), a name key ("iPhone
// 15"), a product id ("PHONE-IP15") and a display name ("三星 Galaxy S24").
TEST_F(DemoBackendTest, ProductLookup) {
  struct Case {
    const char* value;
    const char* product_id;
  };
  const std::vector<Case> cases = {
      {"sku-001", "SKU-001"},
      {"iPhone 15", "PHONE-IP15"},
      {"三星S24", "PHONE-S24"},
      {"PHONE-IP15", "PHONE-IP15"},
      {"三星 Galaxy S24", "PHONE-S24"},
      {" 小米14 ", "PHONE-MI14"},
      {"a1", "A1"},
      {"A3 高阶商品", "A3"},
  };
  for (const Case& c : cases) {
    const MockProduct* p = find_mock_product(c.value);
    // Must stop the test on null, since the next line reads through the pointer.
    ASSERT_NE(p, nullptr) << c.value;
    EXPECT_EQ(p->product_id, c.product_id) << c.value;
  }
  // Part of a name is not enough for a match.
  EXPECT_EQ(find_mock_product("iphone"), nullptr);
}

TEST_F(DemoBackendTest, PriceQueryOnBothPaths) {
  Json dash = ok("/product/price-query", {{"product_name", "  iPhone   15 "}});
  // Outer blanks are gone but the three inner ones remain, although the lookup itself matched on
  // "iphone 15".
  EXPECT_EQ(dash["product_name"], "iPhone   15");
  EXPECT_EQ(dash["found"], true);
  EXPECT_EQ(dash["source"], "mock_product_price_catalog");
  EXPECT_EQ(dash["product_id"], "PHONE-IP15");
  EXPECT_EQ(dash["brand"], "Apple");
  EXPECT_EQ(dash["price"].dump(), "4599.0");
  EXPECT_EQ(dash["spec"], "128GB");
  // The seeded price tool describes exactly the members of the answer.
  std::set<std::string> described;
  for (const Json& tool : seed::demo_seed_content()["tools"]) {
    if (tool["name"] != "product.price_query") continue;
    for (const auto& item : tool["output_schema"]["properties"].items()) described.insert(item.key());
  }
  std::set<std::string> answered;
  for (const auto& item : dash.items()) answered.insert(item.key());
  // Fails in both directions, so a member added to or dropped from the price answer needs the same
  // change in the seeded schema. It also fails if no tool has that name, because the described set
  // is then empty.
  EXPECT_EQ(answered, described);
  Json underscore = ok("/product/price_query", {{"product_name", "  iPhone   15 "}});
  // Each answer is stamped with its own request time, so the stamp is removed before comparing.
  // This has to follow the member check above, which still needs it.
  dash.erase("updated_at");
  underscore.erase("updated_at");
  EXPECT_EQ(dash, underscore);
}

TEST_F(DemoBackendTest, BenefitReconcile) {
  // Sends no benefit type, so "coupon" is used and the id becomes "coupon_vip_shipping_delay". The
  // level matches despite its blanks and capitals, yet is echoed untouched.
  Json vip =
      ok("/member/benefit-reconcile", {{"user_id", "u1"}, {"order_id", "order-9"}, {"member_level", "  VIP_Black "}});
  EXPECT_EQ(vip["order_id"], "ORDER-9");
  EXPECT_EQ(vip["member_level"], "  VIP_Black ");
  EXPECT_EQ(vip["eligible"], true);
  EXPECT_EQ(vip["delivered_benefits"], Json::array());
  // Ends the test when the list is empty, before index 0 is read.
  ASSERT_EQ(vip["missing_benefits"].size(), 1u);
  EXPECT_EQ(vip["missing_benefits"][0], Json({{"benefit_id", "coupon_vip_shipping_delay"},
                                              {"benefit_type", "coupon"},
                                              {"display_name", "会员履约保障券"},
                                              {"amount", 30},
                                              {"currency", "CNY"}}));
  EXPECT_EQ(vip["recommended_action"], "auto_reissue");
  EXPECT_EQ(vip["difference_reason"], "benefit_delivery_task_failed");
  EXPECT_EQ(vip["can_auto_compensate"], true);

  // "gold" is not a premium level, so the expected benefit is listed as delivered and none is
  // missing. The type " Points " is trimmed and lower-cased before it enters the id.
  Json plain = ok("/member/benefit-reconcile",
                  {{"user_id", "u1"}, {"order_id", "o"}, {"member_level", "gold"}, {"benefit_type", " Points "}});
  EXPECT_EQ(plain["eligible"], false);
  EXPECT_EQ(plain["missing_benefits"], Json::array());
  EXPECT_EQ(plain["delivered_benefits"][0]["benefit_id"], "points_vip_shipping_delay");
  EXPECT_EQ(plain["recommended_action"], "explain_ineligible");
  EXPECT_EQ(plain["difference_reason"], "member_level_not_eligible");
}

TEST_F(DemoBackendTest, ReroutePlan) {
  // A blocked carrier alone does not make an order reroutable; with no address, time or premium
  // level there are no plans.
  Json none = ok("/fulfillment/reroute-plan", {{"order_id", "o-1"}, {"blocked_carriers", {"x"}}});
  EXPECT_EQ(none["reroutable"], false);
  EXPECT_EQ(none["plans"], Json::array());
  EXPECT_EQ(none["recommended_plan_id"], nullptr);
  EXPECT_EQ(none["requires_confirmation"], false);
  EXPECT_EQ(none["failure_reason"], "order_not_in_reroute_window");
  EXPECT_EQ(none["user_id"], nullptr);

  // A delivery time alone is enough. It becomes the first plan's estimate, and the split-package
  // wish affects that plan only.
  Json timed =
      ok("/fulfillment/reroute-plan",
         {{"order_id", "o-1"}, {"expected_delivery_time", "2026-06-03T10:00:00+08:00"}, {"allow_split_package", true}});
  EXPECT_EQ(timed["reroutable"], true);
  ASSERT_EQ(timed["plans"].size(), 2u);
  EXPECT_EQ(timed["plans"][0]["estimated_delivery_time"], "2026-06-03T10:00:00+08:00");
  EXPECT_EQ(timed["plans"][0]["requires_split_package"], true);
  EXPECT_EQ(timed["plans"][1]["plan_id"], "keep_current_route");
  EXPECT_EQ(timed["plans"][1]["requires_split_package"], false);
  EXPECT_EQ(timed["recommended_plan_id"], "same_city_priority");
  EXPECT_EQ(timed["failure_reason"], nullptr);
  EXPECT_EQ(timed["current_route"]["warehouse"], "mock_east_warehouse");

  // A premium level alone also opens the reroute; with no time requested, the first plan falls
  // back to its fixed estimate.
  Json premium = ok("/fulfillment/reroute-plan", {{"order_id", "o-1"}, {"member_level", "黑金"}});
  EXPECT_EQ(premium["plans"][0]["estimated_delivery_time"], "2026-06-04T21:00:00+08:00");
}

TEST_F(DemoBackendTest, InvalidBodiesAre422) {
  struct Case {
    const char* path;
    Json body;
  };
  // The quantities 100 and 0 lie just outside the allowed 1..99. The other bodies leave out a
  // required order_id or send a value of the wrong type.
  const std::vector<Case> cases = {
      {"/product/purchase", {{"product_id", "a3"}, {"quantity", 100}}},
      {"/product/purchase", {{"product_id", "a3"}, {"quantity", 0}}},
      {"/order/add", {{"product_id", "a3"}, {"quantity", "many"}}},
      {"/order/query", Json::object()},
      {"/member/benefit-reconcile", {{"user_id", "u"}}},
      {"/fulfillment/reroute-plan", {{"order_id", "o"}, {"allow_split_package", "maybe"}}},
      {"/product/price_query", {{"product_name", 5}}},
  };
  for (const Case& c : cases) {
    // post() sends a valid token, so the refusal comes from body validation and not from the
    // guard.
    HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body.dump();
  }
  // The refused purchases and adds must not have left a row behind.
  EXPECT_EQ(stored_orders(), 0u);
}

}  // namespace
}  // namespace quorvia::api
