/*
 * Produces PDF bytes for reader tests, along with oversized content streams and a gauge of peak
 * memory. Two makers run reportlab in Python and read the file back; the others assemble the
 * document by hand. In those, helvetica_pages numbers the objects and asks a callback for each
 * content stream, and pdf_of_objects joins the objects and computes the cross-reference table. The
 * encrypted variants differ only in that callback, one extra object and the trailer keys, so
 * numbering and encryption have to agree.
 */
#include "app/testing/pdf_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/common/json.h"
#include "app/testing/python.h"

namespace quorvia::testing {
namespace {

// argv: output path, password ("" for none, "owner-only:<key bits>" for an owner password alone), then the page
// texts.
constexpr const char* kMakePdf = R"PY(
import sys
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
pdfmetrics.registerFont(TTFont("Zen", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
from reportlab.lib.pdfencrypt import StandardEncryption
password = sys.argv[2]
if password.startswith("owner-only:"):
    password = StandardEncryption("", ownerPassword="owner", canCopy=0, strength=int(password.split(":")[1]))
c = canvas.Canvas(sys.argv[1], encrypt=password or None)
for text in sys.argv[3:]:
    if text:
        c.setFont("Zen", 14)
        c.drawString(72, 720, text)
    c.showPage()
c.save()
)PY";

// argv: output path, then the pages as JSON: a list of pages, each a list of columns, each a list of lines.
constexpr const char* kMakeColumnPdf = R"PY(
import json, sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1])
for columns in json.loads(sys.argv[2]):
    c.setFont("Helvetica", 11)
    for k, lines in enumerate(columns):
        for i, line in enumerate(lines):
            c.drawString(72 + 248 * k, 720 - 14 * i, line)
    c.showPage()
c.save()
)PY";

}  // namespace

// An empty page text still yields a page, only a blank one. If Python wrote no file, the test is
// marked as failed and an empty string comes back; EXPECT is used because the ASSERT macros need a
// function returning void.
std::string make_pdf(const TempDir& dir, const std::vector<std::string>& pages,
                     const std::optional<std::string>& password) {
  const std::string path = (dir / ("fixture-" + uuid4_hex() + ".pdf")).string();
  std::vector<std::string> args = {"-c", kMakePdf, path, password.value_or("")};
  args.insert(args.end(), pages.begin(), pages.end());
  run_python(args);
  std::optional<std::string> bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << "reportlab wrote no PDF; are python3-reportlab and fonts-wqy-zenhei installed?";
  return bytes.value_or("");
}

// The nested pages travel as a single JSON argument. Column k starts at x = 72 + 248k and line i
// at y = 720 - 14i, so the second line of the second column lands at (320, 706).
std::string make_column_pdf(const TempDir& dir, const std::vector<std::vector<std::vector<std::string>>>& pages) {
  const std::string path = (dir / ("fixture-" + uuid4_hex() + ".pdf")).string();
  run_python({"-c", kMakeColumnPdf, path, json::dump_compact(Json(pages))});
  std::optional<std::string> bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << "reportlab wrote no PDF; is python3-reportlab installed?";
  return bytes.value_or("");
}

// The key size rides in the password argument: 128 becomes "owner-only:128", which the script
// splits at the colon. The user password stays empty, so the file opens without one while copying
// is denied.
std::string make_owner_locked_pdf(const TempDir& dir, const std::vector<std::string>& pages, int key_bits) {
  return make_pdf(dir, pages, "owner-only:" + std::to_string(key_bits));
}

std::string pdf_stream(std::string_view data, bool compress, std::string_view extra_keys) {
  std::string body(data);
  std::string keys(extra_keys);
  if (compress) {
    // compressBound gives the worst-case size for the buffer; compress2 then overwrites it with
    // the real size, and the body is cut to that so /Length counts just the compressed bytes.
    uLongf size = compressBound(data.size());
    body.assign(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(body.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 9),
              Z_OK);
    body.resize(size);
    keys += " /Filter /FlateDecode";
  }
  return "<< /Length " + std::to_string(body.size()) + keys + " >>\nstream\n" + body + "\nendstream";
}

// Objects are numbered from 1 in the order given, and the trailer names object 1 as the root, so
// the catalog must come first.
std::string pdf_of_objects(const std::vector<std::string>& objects, std::string_view trailer_keys) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object's header is appended. The first object always sits at
    // 9, the length of the "%PDF-1.4" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    // Cross-reference entries have a fixed width of 20 bytes, counting the space before the
    // newline. Offset 9 becomes "0000000009 00000 n " plus the newline.
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + std::string(trailer_keys) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

namespace {

// Objects 1 to 3 (catalog, page tree, the font /F1), `more` after them, then a page and its content for each page;
// `stream` makes the content object from the content and its object number.
std::string helvetica_pages(const std::vector<std::string>& page_contents, const std::vector<std::string>& more,
                            const std::function<std::string(const std::string&, int)>& stream,
                            std::string_view trailer_keys = "") {
  // Pages and contents alternate after the fixed and extra objects. With one extra object, two
  // pages are objects 5 and 7 and their contents 6 and 8; the extra one is object 4, which the
  // encrypted makers name in /Encrypt.
  const std::size_t first_page = 4 + more.size();
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < page_contents.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_contents.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.insert(objects.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < page_contents.size(); ++i) {
    const int content = static_cast<int>(first_page + 2 * i + 1);
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(content) + " 0 R >>");
    objects.push_back(stream(page_contents[i], content));
  }
  return pdf_of_objects(objects, trailer_keys);
}

}  // namespace

// Each entry is a sequence of page operators, not plain text, and can select the font as /F1.
// Without encryption the object number has no use here.
std::string make_raw_pdf(const std::vector<std::string>& page_contents) {
  return helvetica_pages(page_contents, {}, [](const std::string& content, int) { return pdf_stream(content); });
}

namespace {

// Applying it twice with the same key restores the data. The key must not be empty, as its length
// is used as a divisor.
std::string rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> st{};
  for (int i = 0; i < 256; ++i) st[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + st[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(st[i], st[j]);
  }
  std::string out(data);
  for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + st[i]) & 0xFF;
    std::swap(st[i], st[j]);
    out[k] = static_cast<char>(out[k] ^ st[(st[i] + st[j]) & 0xFF]);
  }
  return out;
}

// RC4 again and again with the key's bytes each xor-ed with the round number (1 to 19).
std::string rc4_rounds(std::string_view key, std::string data) {
  // The pass with the unchanged key is not part of this loop; callers run rc4 once beforehand,
  // which makes 20 passes in all.
  for (int round = 1; round <= 19; ++round) {
    std::string k(key);
    for (char& c : k) c = static_cast<char>(c ^ round);
    data = rc4(k, data);
  }
  return data;
}

// Hex form spares binary values the escaping that brackets and backslashes need in a literal PDF
// string. The byte 0x5A gives "<5A>".
std::string hex_text(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "<";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ">";
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  // The length comes from the digest itself: 16 bytes for MD5, and 32, 48 or 64 for the SHA-2
  // variants used here.
  return std::string(reinterpret_cast<char*>(out), n);
}

// AES encryption: CBC with PKCS#7 padding (an IV given), or ECB without padding (none).
std::string aes_encrypt(std::string_view key, std::optional<std::string_view> iv, std::string_view data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const EVP_CIPHER* cipher =
      key.size() == 32 ? (iv ? EVP_aes_256_cbc() : EVP_aes_256_ecb()) : (iv ? EVP_aes_128_cbc() : EVP_aes_128_ecb());
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     iv ? reinterpret_cast<const unsigned char*>(iv->data()) : nullptr);
  // Padding can be switched off only once the cipher is set up. Without it the input must be a
  // multiple of 16 bytes, or the final step yields nothing for the remainder.
  if (!iv) EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Keeps the output as long as the input, which must be a multiple of 16 bytes. A 32-byte file key
// stays 32 bytes, where padding would make it 48.
std::string aes_cbc_unpadded(std::string_view key, std::string_view iv, std::string_view data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The password hash of revision 6 for the empty password and no user entry.
std::string revision6_hash(std::string_view salt) {
  std::string k = digest(EVP_sha256(), salt);
  for (int round = 1;; ++round) {
    std::string block;
    // The block would normally repeat password, hash and user entry; with the first and last
    // empty, 64 copies of the hash remain. Hashes of 32, 48 or 64 bytes all keep it a multiple of
    // 16.
    for (int i = 0; i < 64; ++i) block += k;
    const std::string e = aes_cbc_unpadded(k.substr(0, 16), k.substr(16, 16), block);
    int sum = 0;
    // The first 16 bytes count as one big number modulo 3. As 256 leaves remainder 1, adding the
    // bytes gives the same remainder: 01 02 is 258, divisible by 3, and so is 1 + 2.
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[i]);
    k = digest(sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512(), e);
    // At least 64 rounds run, and the limit then loosens by one each round: a last byte of 40 does
    // not stop round 64 (limit 32) but would stop round 72. The hash is renewed before the test,
    // so the final round counts.
    if (round >= 64 && static_cast<unsigned char>(e.back()) <= round - 32) break;
  }
  return k.substr(0, 32);
}

}  // namespace

std::string make_aes256_encrypted_pdf(const std::vector<std::string>& page_contents) {
  const std::string file_key(32, '\x42');
  const std::string validation_salt(8, '\x01');
  const std::string key_salt(8, '\x02');
  // The entry is 48 bytes: a 32-byte hash that proves the empty password, then the two salts. A
  // reader takes the second salt from here to derive the key that unwraps /UE.
  const std::string u = revision6_hash(validation_salt) + validation_salt + key_salt;
  const std::string ue = aes_cbc_unpadded(revision6_hash(key_salt), std::string(16, '\0'), file_key);
  const std::string o(48, '\x33');  // no owner password opens it
  const std::string oe(32, '\x44');
  // The first four bytes repeat /P -4 in little-endian order, and "adb" is the marker a reader
  // looks for after decrypting. The text is exactly 16 bytes, one block, as unpadded ECB requires.
  const std::string perms =
      aes_encrypt(file_key, std::nullopt, std::string("\xFC\xFF\xFF\xFF\xFF\xFF\xFF\xFFTadb1234", 16));
  const std::string encrypt =
      "<< /Filter /Standard /V 5 /R 6 /Length 256 /CF << /StdCF << /CFM /AESV3 /AuthEvent /DocOpen /Length 32 >> >> "
      "/StmF /StdCF /StrF /StdCF /O " +
      hex_text(o) + " /U " + hex_text(u) + " /OE " + hex_text(oe) + " /UE " + hex_text(ue) + " /Perms " +
      hex_text(perms) + " /P -4 >>";
  // This scheme encrypts each stream with the file key itself, so the object number is ignored.
  // The IV is stored in front and counted in /Length: 20 bytes of content become 32 after padding
  // and 48 in the file.
  const auto encrypted_stream = [&](const std::string& content, int) {
    const std::string iv(16, '\x11');
    const std::string encrypted = iv + aes_encrypt(file_key, iv, content);
    return "<< /Length " + std::to_string(encrypted.size()) + " >>\nstream\n" + encrypted + "\nendstream";
  };
  const std::string id(16, '\x5A');
  return helvetica_pages(page_contents, {encrypt}, encrypted_stream,
                         "/Encrypt 4 0 R /ID [" + hex_text(id) + " " + hex_text(id) + "]");
}

std::string make_aes_encrypted_pdf(const std::vector<std::string>& page_contents) {
  // Used whole, this stands for the empty user password. The explicit length is needed because the
  // data holds zero bytes; without it the string would end after nine.
  static const std::string pad(
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
      "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
      32);
  const std::string id(16, '\x5A');
  const std::string permissions("\xFC\xFF\xFF\xFF", 4);  // -4
  // The owner entry from the owner password "owner", the file key from the empty user password.
  std::string owner_key = digest(EVP_md5(), std::string("owner") + pad.substr(0, 27));
  for (int i = 0; i < 50; ++i) owner_key = digest(EVP_md5(), owner_key);
  const std::string o = rc4_rounds(owner_key, rc4(owner_key, pad));
  // A reader recomputes this from /O, /P and /ID, so those entries must carry the same bytes, and
  // the order of the parts matters.
  std::string key = digest(EVP_md5(), pad + o + permissions + id);
  for (int i = 0; i < 50; ++i) key = digest(EVP_md5(), key);
  // Only the first 16 bytes are significant in this revision; the zeros fill the entry up to its
  // 32 bytes.
  const std::string u = rc4_rounds(key, rc4(key, digest(EVP_md5(), pad + id))) + std::string(16, '\0');

  const std::string encrypt =
      "<< /Filter /Standard /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /AESV2 /AuthEvent /DocOpen /Length 16 >> >> "
      "/StmF /StdCF /StrF /StdCF /O " +
      hex_text(o) + " /U " + hex_text(u) + " /P -4 >>";
  const auto encrypted_stream = [&](const std::string& content, int num) {
    // Each stream gets its own key, so the number passed in must be that of the object holding the
    // stream. The first page's content is object 6 and appends 06 00 00 00 00 before the salt.
    // Just two bytes of the number are written, so it has to stay below 65536.
    std::string object_key = key;
    object_key += static_cast<char>(num & 0xFF);
    object_key += static_cast<char>((num >> 8) & 0xFF);
    object_key += std::string(3, '\0');  // the rest of the number, and generation 0
    object_key += "sAlT";
    const std::string iv(16, '\x11');
    const std::string encrypted = iv + aes_encrypt(digest(EVP_md5(), object_key), iv, content);
    return "<< /Length " + std::to_string(encrypted.size()) + " >>\nstream\n" + encrypted + "\nendstream";
  };
  return helvetica_pages(page_contents, {encrypt}, encrypted_stream,
                         "/Encrypt 4 0 R /ID [" + hex_text(id) + " " + hex_text(id) + "]");
}

namespace {

// Shows "Hello bomb" (11 bytes of string with its closing bracket) `shows` times, or until the stream has `bytes`
// bytes, each time at the next place of a grid on the page, so that every glyph is kept by the reader.
std::string text_operators(std::size_t bytes, std::size_t shows) {
  // One round of the grid, made once and repeated.
  constexpr std::size_t kRound = 400;
  std::vector<std::string> round;
  for (std::size_t i = 0; i < kRound; ++i) {
    // Eight columns 70 apart and 50 rows 15 apart: i = 0 lands at (20, 20) and i = 399 at (510,
    // 755), still inside the 612 by 792 page. Tm sets an absolute position, so no show depends on
    // the one before.
    round.push_back("1 0 0 1 " + std::to_string(20 + 70 * (i % 8)) + " " + std::to_string(20 + 15 * (i / 8)) +
                    " Tm (Hello bomb) Tj\n");
  }
  std::string whole;
  for (const std::string& op : round) whole += op;
  std::string out = "BT /F1 12 Tf\n";
  std::size_t shown = 0;
  // Whole rounds are added while they fit both limits, then single operators finish the job: 1000
  // shows are two rounds and 200 singles. The byte limit is checked before each single one, so the
  // result can exceed it by part of an operator and the closing line.
  while (shown + kRound <= shows && out.size() + whole.size() <= bytes) {
    out += whole;
    shown += kRound;
  }
  for (std::size_t i = 0; shown < shows && out.size() < bytes; ++i, ++shown) out += round[i % kRound];
  return out + "ET\n";
}

}  // namespace

// SIZE_MAX switches off the limit that is not wanted, here the number of shows and below the
// number of bytes.
std::string repeated_text_operators(std::size_t bytes) { return text_operators(bytes, SIZE_MAX); }

std::string text_operators_showing(std::size_t shows) { return text_operators(SIZE_MAX, shows); }

namespace {

std::size_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. Extraction
    // skips the blanks after it and stops before the "kB" unit.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream value(line.substr(field.size() + 1));
      std::size_t kib = 0;
      value >> kib;
      return kib;
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

}  // namespace

PeakResidentGrowth::PeakResidentGrowth() {
  // Writing 5 resets the kernel's peak resident size to the current one. The temporary stream
  // closes at the end of the statement, so the reset is done before the baseline is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  baseline_ = status_kib("VmRSS");
}

// The peak covers the whole process since construction, so work in other threads counts too. A
// peak at or below the baseline gives 0 instead of wrapping around; 3000 KiB over a baseline of
// 2000 gives 1024000 bytes.
std::size_t PeakResidentGrowth::bytes() const {
  const std::size_t peak = status_kib("VmHWM");
  return peak > baseline_ ? (peak - baseline_) * 1024 : 0;
}

}  // namespace quorvia::testing
