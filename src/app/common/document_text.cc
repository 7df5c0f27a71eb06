#include "app/common/document_text.h"

#include <dlfcn.h>
#include <iconv.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/common/pdf_content_scan.h"
#include "app/common/pdf_module.h"
#include "app/common/regex.h"
#include "app/common/text.h"

namespace quorvia::doctext {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Where the reader module may be: beside the running executable (where the build and an installed program put
// it), and in a development build its build folder, for a copy of an executable run from elsewhere.
std::vector<std::filesystem::path> module_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) out.push_back(exe.parent_path() / kPdfModuleFile);
#ifdef QUORVIA_PDF_MODULE_DIR
  out.push_back(std::filesystem::path(QUORVIA_PDF_MODULE_DIR) / kPdfModuleFile);
#endif
  return out;
}

// The reader, loaded on first use and kept for the process's life; nullptr when no module loads (reported once
// on stderr: every PDF then fails to load).
const PdfModuleApi* pdf_module() {
  static const PdfModuleApi* const api = []() -> const PdfModuleApi* {
    std::string failures;
    for (const std::filesystem::path& file : module_candidates()) {
      void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        failures += std::string(failures.empty() ? "" : "; ") + (why ? why : file.c_str());
        continue;
      }
      const auto entry = reinterpret_cast<PdfModuleEntry>(::dlsym(handle, kPdfModuleEntry));
      const PdfModuleApi* found = entry ? entry() : nullptr;
      if (found != nullptr && found->version == kPdfModuleVersion) return found;
      failures += std::string(failures.empty() ? "" : "; ") + file.string() + ": not this build's PDF reader";
      ::dlclose(handle);
    }
    std::fprintf(stderr, "PDF reader module not loaded: %s\n", failures.c_str());
    return nullptr;
  }();
  return api;
}

// A document of the module, closed with it.
struct DocumentCloser {
  const PdfModuleApi* api;
  void operator()(void* document) const { api->close(document); }
};

}  // namespace

std::optional<std::string> decode_utf8(std::string_view bytes) {
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) bytes.remove_prefix(kUtf8Bom.size());
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  iconv_t raw = iconv_open("UTF-8", "GB18030");
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> cd(raw);

  std::string out;
  // Every GB 18030 sequence of n bytes becomes at most 4 UTF-8 bytes with n >= 1, plus room for a shift reset.
  out.resize(bytes.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  if (iconv(raw, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
    return std::nullopt;  // EILSEQ (invalid) or EINVAL (cut off at the end); the buffer cannot run short
  }
  if (iconv(raw, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string decode_text_bytes(std::string_view bytes) {
  if (auto utf8 = decode_utf8(bytes)) return std::move(*utf8);
  if (auto gb = decode_gb18030(bytes)) return std::move(*gb);
  return decode_latin1(bytes);
}

std::string decode_utf8_dropping_invalid(std::string_view bytes) { return text::drop_invalid_utf8(bytes); }

std::string join_hyphenated_words(std::string_view text) {
  if (text.find("-\n") == std::string_view::npos) return std::string(text);
  static const Regex line_end_hyphen(R"((?<=\p{L})-\n(?=\p{Ll}))");
  return line_end_hyphen.replace_all(text, "");
}

PdfText pdf_page_texts(std::string_view bytes, const PdfReadLimits& limits) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) throw PdfError(std::string(kPdfNotLoaded));
  const PdfModuleApi* reader = pdf_module();
  if (reader == nullptr) throw PdfError(std::string(kPdfNotLoaded));
  // The document reads from the caller's bytes without copying them; both live only inside this call.
  bool locked = false;
  int pages = 0;
  std::unique_ptr<void, DocumentCloser> doc(reader->open(bytes.data(), static_cast<int>(bytes.size()), &locked, &pages),
                                            DocumentCloser{reader});
  if (!doc) throw PdfError(std::string(kPdfNotLoaded));
  if (locked) throw PdfError(std::string(kPdfLocked));

  PdfText result;
  result.page_count = std::max(pages, 0);
  std::size_t wanted = static_cast<std::size_t>(result.page_count);
  if (limits.max_pages && *limits.max_pages < wanted) wanted = *limits.max_pages;
  const std::vector<std::size_t> heavy = pdf_pages_past_budget(bytes, static_cast<std::size_t>(result.page_count));
  auto next_heavy = heavy.begin();
  result.pages.reserve(wanted);
  std::size_t chars_left = limits.max_chars;
  std::string utf8;
  for (std::size_t i = 0; i < wanted; ++i) {
    if (next_heavy != heavy.end() && *next_heavy == i) {
      ++next_heavy;
      if (!limits.skip_heavy_pages) {
        result.cut = true;
        break;
      }
      result.skipped.push_back(i);
      result.pages.emplace_back();
      continue;
    }
    if (!reader->page_text(doc.get(), static_cast<int>(i), &utf8)) {
      result.pages.emplace_back();
      continue;
    }
    // A lone surrogate in a font's text mapping would come out as invalid UTF-8. The blank line and the page break
    // that the reader ends a page with are no text of it, and would count against the limit.
    std::string page_text = join_hyphenated_words(text::rtrim_view(text::sanitize_utf8(utf8)));
    const std::size_t length = text::length(page_text);
    if (length > chars_left) {
      result.pages.push_back(text::head(page_text, chars_left));
      result.cut = true;
      break;
    }
    chars_left -= length;
    result.pages.push_back(std::move(page_text));
  }
  return result;
}

}  // namespace quorvia::doctext
