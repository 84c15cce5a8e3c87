/*
 * Encodes text as a QR code with libqrencode and flattens it into a string of '1' and '0'.
 */
#include "hub/src/qr_code.h"

#include <cerrno>
#include <memory>
#include <string>

#include <qrencode.h>

#include "common/system_text.h"

namespace cuevane::hub {

Result<QrCode> make_qr_code(std::string_view text) {
  const std::string copy(text);  // libqrencode wants a terminated string
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  QRcode_free);
  if (!code) return Err{"Cannot make a QR code: " + system_error_text(errno)};
  QrCode qr;
  qr.size = code->width;
  qr.modules.reserve(static_cast<std::size_t>(qr.size) * qr.size);
  // Only the lowest bit of each byte tells dark from light; libqrencode uses the others for the
  // module's role.
  for (int i = 0; i < qr.size * qr.size; ++i) qr.modules.push_back((code->data[i] & 1) != 0 ? '1' : '0');
  return qr;
}

}  // namespace cuevane::hub
