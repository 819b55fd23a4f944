#include "gui/view/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace lk::gui {

std::string_view qr_label_text(QrLabel label) {
  switch (label) {
    case QrLabel::Pairing: return "QR code that opens the pairing page";
    case QrLabel::Share: return "QR code with the link to share Larkspire";
  }
  return {};
}

std::optional<std::string> render_qr_svg(std::string_view text, QrLabel label) {
  // The string encoder reads up to the first zero byte; a text holding one would come out cut.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  // Version 0 asks for the smallest version that fits; QR_MODE_8 lets the encoder split the text
  // into numeric, alphanumeric and byte segments itself (Kanji only with QR_MODE_KANJI).
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return std::nullopt;
  const int w = code->width;
  const int n = w + 8;
  std::string path;
  for (int y = 0; y < w; ++y) {
    const unsigned char* row = code->data + static_cast<size_t>(y) * static_cast<size_t>(w);
    int x = 0;
    while (x < w) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < w && (row[x + run] & 1)) ++run;
      path += 'M';
      path += std::to_string(x + 4);
      path += ' ';
      path += std::to_string(y + 4);
      path += 'h';
      path += std::to_string(run);
      path += "v1h-";
      path += std::to_string(run);
      path += 'z';
      x += run;
    }
  }
  const std::string size = std::to_string(n);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
                    "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"";
  svg += qr_label_text(label);
  svg += "\"><rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#fff\"/><path d=\"";
  svg += path;
  svg += "\" fill=\"#111\"/></svg>";
  return svg;
}

}  // namespace lk::gui
