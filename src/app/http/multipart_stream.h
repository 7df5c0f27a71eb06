// A multipart/form-data body read part by part as it arrives (a route declared with RouteOptions::stream_body),
// so an upload never has to sit in memory whole: the handler sees each part's header, then its bytes in pieces,
// then its end, and keeps only what it wants of them.
#pragma once

#include <functional>
#include <string_view>

#include "app/http/message.h"

namespace quorvia::http {

struct MultipartStreamHandler {
  // A part begins: name, filename and content type are set, content is empty.
  std::function<void(const FormPart& header)> begin;
  // The next bytes of the current part's content.
  std::function<void(std::string_view bytes)> data;
  // The current part is complete.
  std::function<void()> end;
};

// Reads the whole body through the handler, parts in order. Throws HttpError 400 "Invalid multipart body" when the
// content type has no boundary or the body is not well formed (a part header over 16 KiB, a part without a name, a
// body that ends before its closing delimiter); whatever the reader or the handler throws passes through.
void read_multipart_stream(BodyReader& reader, std::string_view content_type, const MultipartStreamHandler& handler);

}  // namespace quorvia::http
