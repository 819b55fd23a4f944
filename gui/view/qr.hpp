// QR codes drawn as one self-contained SVG text, for the pairing panel and the share card.
//
// `render_qr_svg` encodes the text at error-correction level M in the smallest normal QR
// version that holds it, with the encoder's own segment choice (numeric, alphanumeric or byte
// segments, never Kanji, case kept) and the mask of lowest penalty; the picture is exactly the
// module grid with a quiet zone of 4 modules, one module per SVG unit, one closed rectangle per
// horizontal run of dark modules. The result is the same bytes for the same input. A text the
// encoder refuses (too long for version 40, or holding a zero byte) gives none rather than a
// cut code. The accessible label is one of two constant texts, so no outside text reaches the
// markup unescaped.
//
// Pure function; thread-safe (libqrencode's string encoder keeps no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lk::gui {

enum class QrLabel {
  Pairing,  // "QR code that opens the pairing page"
  Share,    // "QR code with the link to share Larkspire"
};

std::string_view qr_label_text(QrLabel label);

std::optional<std::string> render_qr_svg(std::string_view text, QrLabel label);

}  // namespace lk::gui
