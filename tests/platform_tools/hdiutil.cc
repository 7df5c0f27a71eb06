// Disk images for machines without hdiutil: an "image" is a ZIP archive that attach unpacks into the mount point
// (modes and links from the Unix external attributes, modification times kept) and detach empties again.
//   hdiutil attach -nobrowse -readonly -mountpoint MOUNT IMAGE
//   hdiutil detach MOUNT [-force]
// Entries with an absolute name, a ".." component or a link leading out of the mount point refuse the whole image
// before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // without a trailing slash
  mode_t mode = 0;
  time_t mtime = 0;
};

int fail(const std::string& message) {
  std::cerr << "hdiutil: " << message << "\n";
  return 1;
}

// True when `name` (relative, already split by '/') names a place inside the mount point; ".." steps are
// followed, as a link's target joined to the link's folder is.
bool stays_inside(const stdfs::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  int depth = 0;
  for (const stdfs::path& part : name) {
    const std::string s = part.string();
    if (s == "..") {
      if (--depth < 0) return false;
    } else if (s != "." && !s.empty()) {
      ++depth;
    }
  }
  return true;
}

// True when an entry's name (trailing slashes gone) is relative and has no ".." component at all.
bool plain_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const stdfs::path& part : stdfs::path(name))
    if (part == "..") return false;
  return true;
}

bool read_entry(zip_t* zip, zip_uint64_t index, zip_uint64_t size, std::string& out) {
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (file == nullptr) return false;
  out.assign(size, '\0');
  const zip_int64_t n = size == 0 ? 0 : zip_fread(file, out.data(), size);
  zip_fclose(file);
  return n == static_cast<zip_int64_t>(size);
}

bool write_file(const stdfs::path& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

void set_time(const stdfs::path& p, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int detach(const stdfs::path& mount);

int attach(const stdfs::path& mount, const std::string& image) {
  int error = 0;
  zip_t* zip = zip_open(image.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return fail("cannot open image " + image);
  std::vector<Entry> entries;
  std::vector<std::string> data;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) {
      zip_close(zip);
      return fail("unreadable entry in " + image);
    }
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = st.name;
    const bool dir_name = !e.name.empty() && e.name.back() == '/';
    while (!e.name.empty() && e.name.back() == '/') e.name.pop_back();
    e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    zip_uint16_t stamp_size = 0;
    const zip_uint8_t* stamp = zip_file_extra_field_get_by_id(zip, e.index, 0x5455, 0, &stamp_size, ZIP_FL_CENTRAL);
    if (stamp == nullptr) stamp = zip_file_extra_field_get_by_id(zip, e.index, 0x5455, 0, &stamp_size, ZIP_FL_LOCAL);
    if (stamp != nullptr && stamp_size >= 5 && (stamp[0] & 1)) {
      e.mtime = static_cast<time_t>(stamp[1] | (stamp[2] << 8) | (stamp[3] << 16) | (std::uint32_t{stamp[4]} << 24));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, e.index, 0, &opsys, &attributes);
    e.mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if ((e.mode & S_IFMT) == 0) e.mode |= dir_name ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (!plain_name(e.name)) {
      const std::string raw = st.name;
      zip_close(zip);
      return fail("refusing entry " + raw);
    }
    std::string content;
    if (!S_ISDIR(e.mode) && !read_entry(zip, e.index, st.size, content)) {
      zip_close(zip);
      return fail("cannot read " + e.name);
    }
    if (S_ISLNK(e.mode)) {
      const stdfs::path target = content;
      if (target.is_absolute() || !stays_inside(stdfs::path(e.name).parent_path() / target)) {
        zip_close(zip);
        return fail("refusing link " + e.name + " -> " + content);
      }
    } else if (!S_ISDIR(e.mode) && !S_ISREG(e.mode)) {
      zip_close(zip);
      return fail("refusing special entry " + e.name);
    }
    entries.push_back(e);
    data.push_back(std::move(content));
  }
  zip_close(zip);

  std::error_code ec;
  stdfs::create_directories(mount, ec);
  // Parents first; modes and times of folders are set last so read-only folders can still be filled.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].name < entries[b].name; });
  for (size_t i : order) {
    const Entry& e = entries[i];
    const stdfs::path p = mount / e.name;
    // A link already unpacked must never carry a later entry somewhere else.
    for (stdfs::path up = p.parent_path(); up != mount && !up.empty(); up = up.parent_path()) {
      if (stdfs::is_symlink(up, ec)) return fail("refusing entry below a link: " + e.name);
    }
    stdfs::create_directories(p.parent_path(), ec);
    if (S_ISDIR(e.mode)) {
      stdfs::create_directories(p, ec);
      if (ec) return fail("cannot create " + e.name);
    } else if (S_ISLNK(e.mode)) {
      if (::symlink(data[i].c_str(), p.c_str()) != 0) return fail("cannot create link " + e.name);
    } else {
      if (!write_file(p, data[i])) return fail("cannot write " + e.name);
      ::chmod(p.c_str(), e.mode & 07777);
    }
    if (!S_ISDIR(e.mode)) set_time(p, e.mtime);
  }
  // A chain of links can still lead out although each one looks harmless on its own; ask the kernel.
  const stdfs::path root = stdfs::canonical(mount, ec);
  for (const Entry& e : entries) {
    if (!S_ISLNK(e.mode)) continue;
    const stdfs::path resolved = stdfs::weakly_canonical(mount / e.name, ec);
    const bool inside = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end();
    if (ec || !inside) {
      detach(mount);
      return fail("refusing link " + e.name + " -> " + data[&e - entries.data()]);
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Entry& e = entries[*it];
    if (!S_ISDIR(e.mode)) continue;
    const stdfs::path p = mount / e.name;
    ::chmod(p.c_str(), e.mode & 07777);
    set_time(p, e.mtime);
  }
  return 0;
}

int detach(const stdfs::path& mount) {
  std::error_code ec;
  if (!stdfs::is_directory(mount, ec) || stdfs::is_symlink(mount, ec)) return fail("not mounted: " + mount.string());
  // Read-only folders from the image must be opened up before their contents can go.
  for (auto it = stdfs::recursive_directory_iterator(mount, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink() && it->is_directory()) ::chmod(it->path().c_str(), 0700);
  }
  for (const auto& child : stdfs::directory_iterator(mount, ec)) {
    stdfs::remove_all(child.path(), ec);
    if (ec) return fail("cannot detach " + mount.string());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "attach") {
    if (args[1] != "-nobrowse" || args[2] != "-readonly" || args[3] != "-mountpoint") {
      std::cerr << "bad arguments\n";
      return 2;
    }
    return attach(args[4], args[5]);
  }
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "-force")) && args[0] == "detach") return detach(args[1]);
  std::cerr << "usage: hdiutil attach -nobrowse -readonly -mountpoint MOUNT IMAGE | detach MOUNT [-force]\n";
  return 2;
}
