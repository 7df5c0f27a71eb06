// POST /okf/import of the knowledge API: an OKF bundle (a ZIP of pages) or a single Markdown page, sent as base64
// inside JSON, becomes one document of type "okf" in the target base's writable version (a new base when none is
// named), its pages, and the buckets and chunks that make them searchable.
#pragma once

#include "app/common/json.h"
#include "app/knowledge/knowledge_schema.h"

namespace quorvia::http {
class RequestContext;
class Router;
}  // namespace quorvia::http

namespace quorvia::api {

// The route's handler: {status "imported", knowledge_base_id, knowledge_base_version_id, version, document_id,
// concept_count}. A bundle that cannot be decoded or read is a 400 "OKF import failed: <reason>" and one without
// pages a 400 "OKF bundle does not contain concept markdown files"; neither stores anything.
Json import_okf_bundle(http::RequestContext& ctx, knowledge::KnowledgeOkfImportRequest& body);

// Adds POST "/okf/import" to the router of the knowledge API (prefix /api/enterprise/knowledge, bearer user
// required by its defaults).
void register_okf_import_route(http::Router& knowledge_router);

}  // namespace quorvia::api
