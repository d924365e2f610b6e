/*
 * Checks that an icon's bytes start like a PNG and reads its size from the header, without
 * decoding the image.
 */
#include "shell/context.hpp"

#include <cstdint>

namespace shell {

Result<Icon> icon_from_png(std::string png) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length, "IHDR", width, height (big endian).
  if (png.size() < 24) return Error{"icon: not a PNG file"};
  for (int i = 0; i < 8; ++i) {
    if (static_cast<unsigned char>(png[i]) != kSignature[i]) return Error{"icon: not a PNG file"};
  }
  if (png.compare(12, 4, "IHDR") != 0) return Error{"icon: PNG without a header chunk"};
  // Most significant byte first: 00 00 01 00 gives 256. The cast stops bytes from 0x80 up being
  // sign-extended where char is signed.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  Icon icon;
  icon.width = be32(16);
  icon.height = be32(20);
  if (icon.width == 0 || icon.height == 0) return Error{"icon: empty PNG"};
  icon.png = std::move(png);
  return icon;
}

}  // namespace shell
