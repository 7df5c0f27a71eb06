/*
 * Builds ZIP archives that an ordinary writer would not produce, by running small python scripts
 * on files in the test's temporary folder and reading the result back as bytes. make_patched_zip()
 * starts from a normal archive and edits it in place; make_large_zip() lets python create
 * everything.
 */
#include "app/testing/general_skill_packages.h"

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/testing/python.h"
#include "app/testing/zip_fixtures.h"

namespace quorvia::testing {
namespace {

// argv: archive path, understated entry (-1 none), name entry (-1 none), name offset, name byte.
constexpr const char* kPatchZip = R"PY(
import struct, sys
path, understate, name_entry, offset, byte = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = bytearray(open(path, "rb").read())
end = data.rfind(b"PK\x05\x06")
count, = struct.unpack_from("<H", data, end + 10)
at, = struct.unpack_from("<I", data, end + 16)
for i in range(count):
    assert data[at:at + 4] == b"PK\x01\x02"
    n, e, c = struct.unpack_from("<HHH", data, at + 28)
    if i == understate:
        struct.pack_into("<I", data, at + 24, 1)
    if i == name_entry:
        data[at + 46 + offset] = byte
    at += 46 + n + e + c
open(path, "wb").write(bytes(data))
)PY";

// The zero block is allocated once and deflates by roughly a thousand to one, so a small file can
// stand for a very large unpacked size.
constexpr const char* kLargeZip = R"PY(
import sys, zipfile
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = bytes(size)
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("pkg/SKILL.md", "# big\n")
    for i in range(count):
        z.writestr("pkg/f%d.bin" % i, block)
)PY";

// EXPECT is used because gtest's fatal ASSERT needs a void function; on failure the test is marked
// failed and goes on with an empty string.
std::string read_back(const std::string& path) {
  std::optional<std::string> bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << "python wrote no archive";
  return bytes.value_or("");
}

}  // namespace

std::string make_patched_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries,
                             const ZipPatch& patch) {
  const std::string bytes = make_zip(dir, entries);
  const std::string path = dir.write_file("patched-" + uuid4_hex() + ".zip", bytes).string();
  // An index of -1, or one past the last entry, matches nothing and leaves that part unpatched.
  // name_offset must lie inside the name, since the script does not check it. The cast keeps the
  // byte within 0 to 255: a char of '\xff' may be -1, which a python bytearray rejects.
  run_python({"-c", kPatchZip, path,
              patch.understate_entry ? std::to_string(*patch.understate_entry) : std::string("-1"),
              patch.name_entry ? std::to_string(*patch.name_entry) : std::string("-1"),
              std::to_string(patch.name_offset), std::to_string(static_cast<unsigned char>(patch.name_byte))});
  return read_back(path);
}

std::string make_large_zip(const TempDir& dir, std::size_t count, std::size_t entry_bytes) {
  const std::string path = (dir / ("large-" + uuid4_hex() + ".zip")).string();
  run_python({"-c", kLargeZip, path, std::to_string(count), std::to_string(entry_bytes)});
  return read_back(path);
}

}  // namespace quorvia::testing
