// The admin-gallery seed: a curated set of staff (人事, 法务, 行政, 财务, IT) and the skills, general skills, tools and
// knowledge they use, read from a JSON fixture of rows keyed by table name, owned by the tenant's administrator and
// published to the open gallery. Rows it made before are found again (by the fixture's ids and the seed marks) and
// rewritten from the fixture; rows that others made are left alone, and a user's row holding a seeded row's
// natural key makes that fixture row, and everything hanging on it, skipped. Without the fixture it does nothing.
#pragma once

#include <filesystem>

#include "app/common/json.h"

namespace quorvia::db {
class Session;
}  // namespace quorvia::db

namespace quorvia::seed {

inline constexpr const char* kGallerySeedSource = "tavrin_admin_gallery_seed";

// One run in the caller's session: flushes, never commits. A fixture that is missing or not JSON seeds nothing;
// one that exists but cannot be read (and any database error) throws.
void seed_tavrin_admin_gallery(db::Session& session, const std::filesystem::path& fixture);

}  // namespace quorvia::seed
