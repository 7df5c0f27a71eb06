// Orders of the demo business backend that the seeded demo tools call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/db/table.h"

namespace quorvia::db {

// An order of the demo backend; keyed by its given order_id, with no tenant.
struct MockOrder {
  static constexpr std::string_view kTable = "mock_orders";
  static constexpr std::string_view kIdPrefix = "";
  // No initialiser, unlike the generated ids of the other tables: the code creating an order has
  // to supply the key, and it must be unique across the whole table because no tenant column
  // separates orders.
  std::string order_id;
  std::optional<std::string> user_id;
  std::optional<std::string> product_id;
  std::optional<std::string> sku_id;
  std::int64_t quantity = 1;
  // Separate from order_status and payment_status, which start empty. Setting one of the three
  // leaves the others as they are, so code has to choose which one it reads.
  std::string status = "created";
  std::optional<std::string> payment_status;
  std::optional<std::string> order_status;
  std::int64_t signed_days = 0;
  bool refundable = true;
  // Binary floating point, so decimal amounts are approximate: 0.1 + 0.2 isn't exactly 0.3.
  // Compare totals with a tolerance, not with equality.
  double total_amount = 0.0;
  std::string currency = "CNY";
  Json metadata_json = Json::object();
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  template <class V>
  static void columns(V& v) {
    v.column("order_id", &MockOrder::order_id, primary_key);
    v.column("user_id", &MockOrder::user_id, indexed);
    v.column("product_id", &MockOrder::product_id, indexed);
    v.column("sku_id", &MockOrder::sku_id);
    v.column("quantity", &MockOrder::quantity);
    v.column("status", &MockOrder::status, indexed);
    v.column("payment_status", &MockOrder::payment_status);
    v.column("order_status", &MockOrder::order_status);
    v.column("signed_days", &MockOrder::signed_days);
    v.column("refundable", &MockOrder::refundable);
    v.column("total_amount", &MockOrder::total_amount);
    v.column("currency", &MockOrder::currency);
    v.column("metadata_json", &MockOrder::metadata_json);
    v.column("created_at", &MockOrder::created_at);
    v.column("updated_at", &MockOrder::updated_at);
  }
};

}  // namespace quorvia::db
