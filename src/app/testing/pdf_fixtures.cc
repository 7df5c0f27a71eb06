#include "app/testing/pdf_fixtures.h"

#include <gtest/gtest.h>

#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/testing/python.h"

namespace quorvia::testing {
namespace {

// argv: output path, password ("" for none), then the page texts.
constexpr const char* kMakePdf = R"PY(
import sys
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
pdfmetrics.registerFont(TTFont("Zen", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"))
c = canvas.Canvas(sys.argv[1], encrypt=sys.argv[2] or None)
for text in sys.argv[3:]:
    if text:
        c.setFont("Zen", 14)
        c.drawString(72, 720, text)
    c.showPage()
c.save()
)PY";

}  // namespace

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

}  // namespace quorvia::testing
