#include "app/skills/skill_file_text.h"

#include <pugixml.hpp>
#include <vector>

#include "app/common/document_text.h"
#include "app/common/encoding.h"
#include "app/common/text.h"
#include "app/common/zip_reader.h"
#include "app/http/errors.h"

namespace quorvia::skills {
namespace {

constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kDocumentPart = "word/document.xml";
// A Word upload is at most 5 MiB; its main part may inflate to far more, but not without bound.
constexpr zip::ZipLimits kDocxLimits{
    .max_total_bytes = 64ull << 20, .max_entry_bytes = 32ull << 20, .max_entries = 10000};

[[noreturn]] void refuse(int status, std::string_view detail) { throw http::HttpError(status, std::string(detail)); }

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace URI of an element, from the nearest declaration of its prefix.
std::string_view namespace_of(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  const std::string attribute =
      colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node at = node; at; at = at.parent()) {
    if (at.type() != pugi::node_element) continue;
    if (pugi::xml_attribute declared = at.attribute(attribute.c_str())) return declared.value();
  }
  return {};
}

bool is_word_element(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node) == local && namespace_of(node) == kWordNamespace;
}

// Text runs, tabs and breaks of every descendant, nested paragraphs included.
std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  struct Walker : pugi::xml_tree_walker {
    std::string* out;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || namespace_of(node) != kWordNamespace) return true;
      const std::string_view local = local_name(node);
      if (local == "t") {
        for (pugi::xml_node child : node.children()) {
          if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out->append(child.value());
        }
      } else if (local == "tab") {
        out->push_back('\t');
      } else if (local == "br" || local == "cr") {
        out->push_back('\n');
      }
      return true;
    }
  } walker;
  walker.out = &out;
  pugi::xml_node root = paragraph;
  root.traverse(walker);
  return out;
}

bool is_legacy_control(char32_t cp) { return cp <= 8 || cp == 11 || cp == 12 || (cp >= 14 && cp <= 31); }

}  // namespace

std::string decode_skill_text_bytes(std::string_view bytes) {
  if (auto utf8 = doctext::decode_utf8(bytes)) return std::move(*utf8);
  if (auto gb = doctext::decode_gb18030(bytes)) return std::move(*gb);
  return text::drop_invalid_utf8(bytes);
}

std::string extract_docx_text(std::string_view bytes) {
  std::optional<std::string> xml;
  try {
    zip::ZipReader archive{std::string(bytes), kDocxLimits};
    xml = archive.read(kDocumentPart);
  } catch (const zip::ZipError&) {
    refuse(400, "Invalid docx file");
  }
  if (!xml) refuse(400, "Invalid docx file");
  pugi::xml_document doc;
  // pugixml loads no external resource and expands no entity that a DOCTYPE declares.
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    refuse(400, "Invalid docx xml");
  }
  std::vector<std::string> paragraphs;
  struct Finder : pugi::xml_tree_walker {
    std::vector<std::string>* paragraphs;
    bool for_each(pugi::xml_node& node) override {
      if (is_word_element(node, "p")) {
        std::string line = text::trim(paragraph_text(node));
        if (!line.empty()) paragraphs->push_back(std::move(line));
      }
      return true;
    }
  } finder;
  finder.paragraphs = &paragraphs;
  doc.traverse(finder);
  return text::join(paragraphs, "\n");
}

std::string decode_legacy_doc_text(std::string_view bytes) {
  const std::string decoded = decode_skill_text_bytes(bytes);
  // Control runs and blank runs each become one space; then lines are trimmed and empty ones dropped.
  std::string collapsed;
  collapsed.reserve(decoded.size());
  // A run of blanks and control characters: a lone tab or space stays, anything longer is one space.
  std::string run;
  auto end_run = [&] {
    if (run.empty()) return;
    collapsed += run.size() == 1 && (run == "\t" || run == " ") ? run : std::string(" ");
    run.clear();
  };
  for (std::size_t i = 0; i < decoded.size();) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 0x80) {
      if (is_legacy_control(b)) {
        if (run.empty() || run.back() != '\x01') run.push_back('\x01');  // one mark per control run
      } else if (b == ' ' || b == '\t') {
        run.push_back(static_cast<char>(b));
      } else {
        end_run();
        collapsed.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    end_run();
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    collapsed.append(decoded, i, len);
    i += len;
  }
  end_run();
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    line.clear();
  };
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < collapsed.size() && collapsed[i + 1] == '\n') ++i;
      flush();
    } else {
      line.push_back(c);
    }
  }
  flush();
  return text::join(lines, "\n");
}

std::string extract_uploaded_skill_file(std::string_view filename, std::string_view bytes) {
  const std::string lower = text::to_lower(filename);
  const std::size_t dot = lower.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
  if (extension == "md" || extension == "txt") return decode_skill_text_bytes(bytes);
  if (extension == "docx") return extract_docx_text(bytes);
  if (extension == "doc") return decode_legacy_doc_text(bytes);
  refuse(400, "Unsupported file type");
}

std::string extract_skill_file_text(std::string_view filename, std::string_view content_base64) {
  std::optional<std::string> bytes = enc::base64_decode_strict(content_base64);
  if (!bytes) refuse(400, "Invalid file content");
  if (bytes->size() > kMaxSkillFileBytes) refuse(413, "File is too large");
  std::string text = extract_uploaded_skill_file(filename, *bytes);
  if (text::is_blank(text)) refuse(400, "No readable text found in file");
  return text;
}

}  // namespace quorvia::skills
