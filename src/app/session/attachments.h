// Chat attachments: parsing an uploaded file into an attachment record, and turning the attachments kept on a user
// message into text lines and image parts for the model.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/session/session_schema.h"

namespace quorvia::session {

inline constexpr std::size_t kMaxExtractedTextChars = 24000;
inline constexpr std::size_t kMaxPreviewChars = 600;
inline constexpr std::size_t kImageDataUrlLimitBytes = 4194304;
inline constexpr std::size_t kMaxPdfPages = 30;

inline constexpr std::array<std::string_view, 7> kSupportedImageExtensions = {".bmp", ".gif", ".jpg", ".jpeg",
                                                                              ".png", ".svg", ".webp"};
inline constexpr std::array<std::string_view, 6> kSupportedImageContentTypes = {
    "image/bmp", "image/gif", "image/png", "image/jpeg", "image/webp", "image/svg+xml"};
inline constexpr std::array<std::string_view, 13> kTextExtensions = {
    ".md", ".markdown", ".csv", ".tsv", ".txt", ".log", ".htm", ".html", ".xml", ".yml", ".yaml", ".json", ".jsonl"};
// Text types besides those beginning with "text/".
inline constexpr std::array<std::string_view, 4> kTextContentTypes = {"application/xml", "application/json",
                                                                      "application/yaml", "application/x-yaml"};

inline constexpr std::string_view kTruncatedMarker = "\n...（内容已截断）";
inline constexpr std::string_view kImagePreview = "图片附件";
inline constexpr std::string_view kBinaryPreview = "暂不支持直接读取该二进制文件内容。";
inline constexpr std::string_view kAttachmentOnlyMessage = "（用户仅上传了附件）";

// Parses one uploaded file (content_type nullopt or empty: guessed from the name). Never fails: an unreadable PDF
// gives a record with `error` set and no text.
ChatAttachmentRead parse_chat_attachment(std::string_view filename, const std::optional<std::string>& content_type,
                                         std::string_view data);

// The text cut to at most max_chars characters: NUL characters and surrounding blanks removed first; a longer text
// keeps its first max_chars characters, trailing blanks removed, followed by kTruncatedMarker. A text already cut
// where it was read (`cut`) ends with the marker whatever its length.
std::string cut_attachment_text(std::string_view text, std::size_t max_chars, bool cut = false);

// The attachments of a JSON list that validate as records; anything else (and a value that is not a list) is
// skipped.
std::vector<ChatAttachmentRead> valid_attachments(const Json& items);

// The lines that describe the attachments to the model; none when there is no attachment.
std::vector<std::string> attachment_context_lines(const std::vector<ChatAttachmentRead>& attachments);
std::vector<std::string> attachment_context_lines(const Json& attachments);

// A message's text with the context of the attachments under "attachments" of its metadata; the content as it is
// when there are none.
std::string message_content_with_attachment_context(std::string_view content, const Json& metadata);

// One vision part {"type": "image_url", "image_url": {"url": <data URL>, "detail": "auto"}} for each image that
// carries a data URL, as a JSON list.
Json image_payloads_from_attachments(const std::vector<ChatAttachmentRead>& attachments);
Json image_payloads_from_attachments(const Json& attachments);
Json message_images_from_metadata(const Json& metadata);

}  // namespace quorvia::session
