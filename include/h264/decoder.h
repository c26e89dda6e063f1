#pragma once
// The public interface of the h264 library: the decoding interface, the frame checksum and the
// message sink the decoding prints through. Installed headers: h264/decoder.h (this one) and the
// four it brings in; the include paths <prefix>/include and <prefix>/include/h264 (set by the
// CMake package and by pkg-config).
#include "bitstream/message_sink.h"
#include "bitstream/status.h"
#include "decoder/frame_md5.h"
#include "decoder/h264_decoder_api.h"
