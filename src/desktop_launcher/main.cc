// Entry point of the desktop launcher. Until the HTTP application exists it prepares what every start needs
// (settings, the user-data folder, the database) and says so.
#include <exception>
#include <iostream>

#include "app/config/settings.h"
#include "app/db/database.h"
#include "app/paths/paths.h"
#include "app/version.h"

int main() {
  using namespace quorvia;
  try {
    const config::Settings& settings = config::get_settings();
    const auto data_dir = paths::user_data_dir();
    db::Database& database = db::engine();
    db::init_db(database);
    std::cout << settings.app_name << " (Quorvia " << APP_VERSION << ")\n"
              << "  data folder: " << data_dir.string() << "\n"
              << "  database:    " << database.url() << " (ready)\n"
              << "The HTTP server is not part of this build yet; nothing more to start." << std::endl;
    return 0;
  } catch (const config::SettingsError& e) {
    std::cerr << "Quorvia cannot start: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "Quorvia cannot start: " << e.what() << std::endl;
    return 1;
  }
}
