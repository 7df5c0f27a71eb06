/*
 * Opens a ZIP archive held in memory through libzip, vets its directory once, and then hands out
 * inflated entries under byte limits. The constructor opens the buffer, checks the entry count and
 * the names, and fills a name list and a name-to-position index; a refusal throws, so no reader
 * exists for that archive. Reads go either by name through the index or by position in the list,
 * and inflate block by block. Both ways draw on one running total of inflated bytes, so earlier
 * reads decide how much later ones may still inflate.
 */
#include "app/common/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace quorvia::zip {
namespace {

// zip_discard closes without writing anything back, which fits an archive opened read-only.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

constexpr std::size_t kReadBlock = 64 * 1024;

bool has_control_character(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Little-endian: the highest byte is taken first and shifted up, so 50 4b 01 02 gives 0x02014b50.
// There is no bounds check; the caller must know that `width` bytes stand at `at`.
std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The entry names exactly as the central directory stores them (a NUL included), or nothing when the directory
// cannot be walked this simply (ZIP64, data before the archive): then libzip's names are all there is.
std::vector<std::string> raw_central_directory_names(const std::string& bytes) {
  constexpr std::size_t kEndRecord = 22;
  if (bytes.size() < kEndRecord) return {};
  // The archive comment after the end record holds at most 0xffff bytes, so the search need go no
  // further back: for 100000 bytes, down to offset 34443.
  const std::size_t lowest = bytes.size() > kEndRecord + 0xffff ? bytes.size() - kEndRecord - 0xffff : 0;
  std::size_t end = std::string::npos;
  // Testing before the decrement lets the body see offset 0 without the unsigned counter wrapping;
  // the first offset tried is size - 22.
  for (std::size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;) {
    if (read_le(bytes, at, 4) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return {};
  const std::uint32_t count = read_le(bytes, end + 10, 2);
  std::size_t at = read_le(bytes, end + 16, 4);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The length test comes first, so the signature and the fields below are read only where a
    // whole 46-byte fixed header stands.
    if (at + 46 > bytes.size() || read_le(bytes, at, 4) != 0x02014b50) return {};
    const std::size_t name_length = read_le(bytes, at + 28, 2);
    const std::size_t extra_length = read_le(bytes, at + 30, 2);
    const std::size_t comment_length = read_le(bytes, at + 32, 2);
    if (at + 46 + name_length > bytes.size()) return {};
    names.push_back(bytes.substr(at + 46, name_length));
    // The extra field and comment are stepped over unread; if their lengths lead past the end, the
    // bounds test of the next round catches it.
    at += 46 + name_length + extra_length + comment_length;
  }
  return names;
}

}  // namespace

// Walks the segments between slashes and refuses only one that is exactly "..", so "..data/x"
// passes. A colon in second place is refused whatever letter stands before it.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..." is absolute on Windows
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Kept behind a pointer so that moving a reader leaves `bytes` at its address, which libzip holds.
// `archive` is declared after `bytes` and therefore destroyed before it; keep that order.
struct ZipReader::Impl {
  std::string bytes;  // libzip reads from this buffer for as long as the archive is open
  ZipLimits limits;
  ArchivePtr archive;
  std::vector<std::string> names;
  std::unordered_map<std::string, zip_uint64_t> index;
  std::uint64_t inflated = 0;
};

ZipReader::ZipReader(std::string bytes, ZipLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->bytes = std::move(bytes);
  impl_->limits = limits;
  // libzip takes an empty buffer for a new, empty archive; what came from outside is no archive at all.
  if (impl_->bytes.empty()) throw ZipError(ZipError::Kind::kNotZip, "empty input");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays owned by impl_->bytes.
  zip_source_t* source = zip_source_buffer_create(impl_->bytes.data(), impl_->bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    throw ZipError(ZipError::Kind::kNotZip, "cannot read the archive");
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    // The message is copied before zip_error_fini because its text belongs to the error object.
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(ZipError::Kind::kNotZip, message);
  }
  zip_error_fini(&error);
  // From here on impl_ owns the archive, so the throws below close it too.
  impl_->archive.reset(archive);

  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw ZipError(ZipError::Kind::kNotZip, "cannot read the archive directory");
  if (static_cast<std::uint64_t>(count) > impl_->limits.max_entries) {
    throw ZipError(ZipError::Kind::kTooLarge, "too many entries in the archive");
  }
  impl_->names.reserve(static_cast<std::size_t>(count));
  if (impl_->limits.refuse_control_characters) {
    // This pass has to come before libzip's names are used: a name with a NUL inside would reach
    // the loop below cut short at the NUL and look harmless.
    for (const std::string& raw : raw_central_directory_names(impl_->bytes)) {
      if (has_control_character(raw)) {
        throw ZipError(ZipError::Kind::kUnsafeName, "unsafe entry name", raw);
      }
    }
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) throw ZipError(ZipError::Kind::kNotZip, "unreadable entry name");
    std::string name(raw);
    if (!is_safe_entry_name(name) || (impl_->limits.refuse_control_characters && has_control_character(name))) {
      throw ZipError(ZipError::Kind::kUnsafeName, "unsafe entry name: " + name, name);
    }
    // emplace keeps the position already stored for a repeated name, while the list takes each
    // one. List positions thus equal libzip's entry indexes, which read_at relies on.
    impl_->index.emplace(name, static_cast<zip_uint64_t>(i));
    impl_->names.push_back(std::move(name));
  }
}

ZipReader::~ZipReader() = default;
// A moved-from reader has a null impl_ and may only be destroyed or assigned to.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;

const std::vector<std::string>& ZipReader::names() const { return impl_->names; }

bool ZipReader::contains(std::string_view name) const { return impl_->index.count(std::string(name)) > 0; }

std::uint64_t ZipReader::inflated_bytes() const { return impl_->inflated; }

std::optional<std::string> ZipReader::read(std::string_view name) {
  auto it = impl_->index.find(std::string(name));
  if (it == impl_->index.end()) return std::nullopt;
  // read_at can push the total past the limit before it throws; without the comparison the
  // unsigned subtraction would then wrap to a huge remainder.
  const std::uint64_t remaining =
      impl_->inflated >= impl_->limits.max_total_bytes ? 0 : impl_->limits.max_total_bytes - impl_->inflated;
  const std::uint64_t budget = std::min(remaining, impl_->limits.max_entry_bytes);

  // The declared size only allows an early refusal; the loop below counts what inflating really gives.
  zip_stat_t stat;
  zip_stat_init(&stat);
  // stat.size means something only when its valid bit is set.
  if (zip_stat_index(impl_->archive.get(), it->second, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > budget) {
    throw ZipError(ZipError::Kind::kTooLarge, "entry too large: " + std::string(name));
  }
  FilePtr file(zip_fopen_index(impl_->archive.get(), it->second, 0));
  if (!file) throw ZipError(ZipError::Kind::kCorrupt, "cannot open entry: " + std::string(name));
  std::string out;
  std::string block(kReadBlock, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
    if (n < 0) throw ZipError(ZipError::Kind::kCorrupt, "cannot read entry: " + std::string(name));
    if (n == 0) break;
    // Checked before appending, so `out` never outgrows the budget; an entry of exactly the budget
    // is accepted.
    if (out.size() + static_cast<std::uint64_t>(n) > budget) {
      impl_->inflated += out.size();
      throw ZipError(ZipError::Kind::kTooLarge, "entry too large: " + std::string(name));
    }
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  impl_->inflated += out.size();
  return out;
}

// max_entry_bytes plays no part here: `skip_above` is the cap for the entry, and passing it is an
// ordinary nullopt, whereas passing the total throws.
std::optional<std::string> ZipReader::read_at(std::size_t index, std::uint64_t skip_above) {
  if (index >= impl_->names.size()) throw std::out_of_range("no archive entry at that index");
  const std::string& name = impl_->names[index];
  // An entry whose directory record declares more than the cap is left without inflating a byte of it; one that
  // declares less is still stopped just past the cap, and what a lying entry inflated counts against the budget.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(impl_->archive.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > skip_above) {
    return std::nullopt;
  }
  FilePtr file(zip_fopen_index(impl_->archive.get(), index, 0));
  if (!file) throw ZipError(ZipError::Kind::kCorrupt, "cannot open entry: " + name);
  std::string out;
  std::string block(kReadBlock, '\0');
  for (;;) {
    // Asks for one byte past the cap at most, enough to tell a full entry from an oversized one.
    // With a cap of 2 MiB, 32 full blocks reach it and the next request is for 1 byte.
    const std::uint64_t wanted = std::min<std::uint64_t>(block.size(), skip_above + 1 - out.size());
    const zip_int64_t n = zip_fread(file.get(), block.data(), wanted);
    if (n < 0) throw ZipError(ZipError::Kind::kCorrupt, "cannot read entry: " + name);
    if (n == 0) break;
    // Charged as each block arrives, so an entry given up halfway has still paid for what it
    // inflated.
    impl_->inflated += static_cast<std::uint64_t>(n);
    if (impl_->inflated > impl_->limits.max_total_bytes) {
      throw ZipError(ZipError::Kind::kTooLarge, "archive too large");
    }
    out.append(block.data(), static_cast<std::size_t>(n));
    if (out.size() > skip_above) return std::nullopt;
  }
  return out;
}

}  // namespace quorvia::zip
