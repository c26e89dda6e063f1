/*
 * Moves macroblocks in and out of planar 4:2:0 pictures and fills whole pictures from a computed
 * pattern or a raw YUV file. A picture must be allocated first, since its width and height set the
 * plane strides, the size of a file frame and the macroblock grid of the patterns. Patterns depend
 * only on their arguments, while file sources keep their streams open between calls.
 */
#include "pictures.h"

namespace synth {

void Picture::allocate(uint32_t lumaWidth, uint32_t lumaHeight) {
  width = lumaWidth;
  height = lumaHeight;
  // assign also clears a picture that is allocated again. The size_t operand keeps the product
  // from wrapping at 32 bits.
  planes[0].assign(size_t{width} * height, 0);
  planes[1].assign(size_t{width / 2} * (height / 2), 0);
  planes[2].assign(size_t{width / 2} * (height / 2), 0);
}

void Picture::readMacroblock(uint32_t mbAddr, uint32_t widthInMbs, uint8_t* samples) const {
  // With 11 macroblocks per row, address 13 is column 2 of row 1, so in a 176 wide picture its
  // luma starts at 1 * 16 * 176 + 32 = 2848. widthInMbs must match the picture, because the stride
  // comes from the picture itself.
  const uint32_t mbX = mbAddr % widthInMbs, mbY = mbAddr / widthInMbs;
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t size = plane == 0 ? 16 : 8, stride = planeWidth(plane);
    const uint8_t* source = planes[plane].data() + size_t{mbY} * size * stride + mbX * size;
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) *samples++ = source[y * stride + x];
  }
}

void Picture::writeMacroblock(uint32_t mbAddr, uint32_t widthInMbs, const uint8_t* samples) {
  const uint32_t mbX = mbAddr % widthInMbs, mbY = mbAddr / widthInMbs;
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t size = plane == 0 ? 16 : 8, stride = planeWidth(plane);
    uint8_t* target = planes[plane].data() + size_t{mbY} * size * stride + mbX * size;
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) target[y * stride + x] = *samples++;
  }
}

namespace {

// Each xor-shift and each odd multiplication is reversible, so distinct inputs stay distinct until
// the cut to 32 bits.
uint32_t mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  value ^= value >> 33;
  return static_cast<uint32_t>(value);
}

// For noise, x sits below bit 18, y from bit 18, the plane from bit 36 and the frame from bit 40,
// so positions do not collide.
uint8_t patternSample(const SampleSource& source, uint64_t seed, uint32_t frame, int plane, uint32_t x, uint32_t y,
                      uint32_t widthInMbs) {
  const uint32_t mbSize = plane == 0 ? 16 : 8;
  const uint32_t mbAddr = (y / mbSize) * widthInMbs + x / mbSize;
  if (source.pattern == "flat") return plane == 0 ? static_cast<uint8_t>(source.flatValue) : 128;
  if (source.pattern == "noise")
    return static_cast<uint8_t>(mix(seed * 0x9e3779b97f4a7c15ull + (uint64_t{frame} << 40) +
                                    (uint64_t(plane) << 36) + (uint64_t{y} << 18) + x));
  if (source.pattern == "checker") {
    bool light = (((x / mbSize) + (y / mbSize) + frame) & 1) != 0;
    if (plane == 0) return light ? 235 : 16;
    return static_cast<uint8_t>(plane == 1 ? (light ? 96 : 160) : (light ? 160 : 96));
  }
  if (source.pattern == "mbindex") {
    // Macroblock 5 of frame 2 in plane 1 gives 185 + 22 + 85 = 292, and 16 + 292 % 220 = 88.
    // Results stay within 16 to 235.
    uint32_t value = mbAddr * 37 + frame * 11 + static_cast<uint32_t>(plane) * 85;
    return static_cast<uint8_t>(16 + value % 220);
  }
  // gradient
  if (plane == 0) return static_cast<uint8_t>(x * 2 + y + frame * 5);
  if (plane == 1) return static_cast<uint8_t>(64 + x * 3 + frame * 7);
  // The unsigned arithmetic may wrap; the cast keeps it modulo 256, so y = 100 in frame 0 gives
  // 148.
  return static_cast<uint8_t>(192 - y * 3 + frame * 3);
}

}  // namespace

bool SampleGenerator::fill(const SampleSource& source, uint32_t frame, Picture& picture, std::string& error) {
  if (source.pattern == "yuv") {
    std::string path = source.yuvPath.front() == '/' ? source.yuvPath : baseDirectory_ + "/" + source.yuvPath;
    auto& file = files_[path];
    if (!file) file = std::make_unique<std::ifstream>(path, std::ios::binary);
    // A stream that failed without reaching the end, such as one that did not open, is an error;
    // an end-of-file state left by an earlier read is cleared below.
    if (!*file && !file->eof()) {
      error = "cannot read " + path;
      return false;
    }
    file->clear();
    const uint64_t frameSize = uint64_t{picture.width} * picture.height * 3 / 2;
    file->seekg(0, std::ios::end);
    const uint64_t fileSize = static_cast<uint64_t>(file->tellg());
    if (fileSize < frameSize) {
      error = path + " holds no whole " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
              " frame";
      return false;
    }
    const uint64_t frames = fileSize / frameSize;
    // Frames repeat when the file is short: with 3 whole frames, access unit 7 reads frame 1. A
    // partial frame at the end is never used.
    file->seekg(static_cast<std::streamoff>((frame % frames) * frameSize));
    for (auto& plane : picture.planes) file->read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()));
    if (!*file) {
      error = "cannot read " + path;
      return false;
    }
    return true;
  }
  const uint32_t widthInMbs = picture.width / 16;
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t width = picture.planeWidth(plane), height = picture.planeHeight(plane);
    uint8_t* samples = picture.planes[plane].data();
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) samples[y * width + x] = patternSample(source, seed_, frame, plane, x, y, widthInMbs);
  }
  return true;
}

}  // namespace synth
