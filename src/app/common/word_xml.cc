#include "app/common/word_xml.h"

#include <unordered_map>
#include <vector>

namespace quorvia::wordxml {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

thread_local std::uint64_t visited = 0;

// The namespace declarations in scope, by prefix ("" for the default); each prefix keeps a stack of its URIs
// so a look-up costs the same at any depth.
class Scope {
 public:
  void declare(const pugi::xml_node& element) {
    for (const pugi::xml_attribute& attribute : element.attributes()) {
      const std::string_view name = attribute.name();
      if (!name.starts_with("xmlns")) continue;
      std::string_view prefix;
      if (name.size() > 5) {
        if (name[5] != ':') continue;
        prefix = name.substr(6);
      }
      bindings_[prefix].push_back(attribute.value());
      log_.push_back(prefix);
    }
  }
  std::size_t mark() const { return log_.size(); }
  void restore(std::size_t mark) {
    while (log_.size() > mark) {
      bindings_[log_.back()].pop_back();
      log_.pop_back();
    }
  }
  std::string_view resolve(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNamespace;
    const auto found = bindings_.find(prefix);
    return found == bindings_.end() || found->second.empty() ? std::string_view() : found->second.back();
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::string_view>> bindings_;
  std::vector<std::string_view> log_;  // prefixes in the order declared, so a scope's end drops its own
};

pugi::xml_node element_from(pugi::xml_node node) {
  while (node && node.type() != pugi::node_element) node = node.next_sibling();
  return node;
}

}  // namespace

namespace {

// Whether the part's elements outnumber the text they hold, past the floor: element starts ("<" and a name) and
// the bytes of character data between tags other than white space, counted in one pass.
bool too_many_elements(std::string_view xml) {
  std::size_t elements = 0, text_bytes = 0;
  bool in_tag = false;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '<') {
      in_tag = true;
      if (i + 1 < xml.size()) {
        const char n = xml[i + 1];
        if (n != '/' && n != '!' && n != '?') ++elements;
      }
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      ++text_bytes;
    }
  }
  return elements > kMaxElementsWithoutText && elements > text_bytes;
}

}  // namespace

bool too_complex(std::string_view xml) { return too_many_elements(xml); }

LoadStatus load(std::string_view xml, pugi::xml_document& doc) {
  if (too_many_elements(xml)) return LoadStatus::kTooComplex;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    return LoadStatus::kMalformed;
  }
  // Only elements hold children, so the depth of a node below the document is the depth of its element.
  std::size_t depth = 1;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      ++visited;
      if (depth > kMaxElementDepth) return LoadStatus::kTooDeep;
    }
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node) node = node.next_sibling();
  }
  return LoadStatus::kLoaded;
}

void walk(const pugi::xml_node& root, const EnterElement& enter, const LeaveElement& leave) {
  if (!root || root.type() != pugi::node_element) return;
  Scope scope;
  std::vector<pugi::xml_node> ancestors;
  for (pugi::xml_node at = root.parent(); at; at = at.parent()) {
    if (at.type() == pugi::node_element) ancestors.push_back(at);
  }
  for (auto at = ancestors.rbegin(); at != ancestors.rend(); ++at) scope.declare(*at);

  struct Frame {
    Element element;
    std::size_t mark;
    pugi::xml_node next;  // the next child element to enter
  };
  std::vector<Frame> stack;
  auto open = [&](const pugi::xml_node& node) {
    const std::size_t mark = scope.mark();
    scope.declare(node);
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    Element element{node, colon == std::string_view::npos ? name : name.substr(colon + 1),
                    scope.resolve(colon == std::string_view::npos ? std::string_view() : name.substr(0, colon)),
                    stack.size()};
    ++visited;
    const bool descend = enter(element);
    stack.push_back(Frame{element, mark, descend ? element_from(node.first_child()) : pugi::xml_node()});
  };
  open(root);
  while (!stack.empty()) {
    if (const pugi::xml_node child = stack.back().next) {
      stack.back().next = element_from(child.next_sibling());
      open(child);
      continue;
    }
    if (leave) leave(stack.back().element);
    scope.restore(stack.back().mark);
    stack.pop_back();
  }
}

void append_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
}

bool append_run_text(const Element& element, std::string& out) {
  if (element.local_name == "t") {
    append_text(element.node, out);
  } else if (element.local_name == "tab") {
    out += '\t';
  } else if (element.local_name == "br" || element.local_name == "cr") {
    out += '\n';
  } else {
    return false;
  }
  return true;
}

std::uint64_t elements_visited() { return visited; }

}  // namespace quorvia::wordxml
