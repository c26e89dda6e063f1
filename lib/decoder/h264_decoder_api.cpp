/*
 * Forwards the calls of the public interface to the one DecodeSession that a decoder owns. The
 * forwarding calls use session_ without a null check, so a decoder has to come from open, which
 * creates the session first.
 */
#include "decoder/h264_decoder_api.h"

#include <new>

#include "decoder/decode_session.h"

namespace h264 {

Decoder::Decoder(std::unique_ptr<DecodeSession> session) : session_(std::move(session)) {}

// Defined here, where DecodeSession is complete, because unique_ptr cannot delete a
// forward-declared type.
Decoder::~Decoder() = default;

Status Decoder::open(std::unique_ptr<Decoder>& decoder, const DecoderSettings& settings) {
  // Destroys the caller's previous decoder first, so a failed open leaves the pointer null.
  decoder.reset();
  std::unique_ptr<DecodeSession> session;
  H264_RETURN_ON_ERROR(DecodeSession::create(session, settings));
  decoder.reset(new (std::nothrow) Decoder(std::move(session)));
  return decoder != nullptr ? Ok : Failed;
}

Status Decoder::sendData(const uint8_t* bytes, size_t size) { return session_->sendData(bytes, size); }

Status Decoder::sendNalUnit(const uint8_t* unit, size_t size, int64_t byteOffset) {
  return session_->sendNalUnit(unit, size, byteOffset);
}

Status Decoder::flush(int64_t endOffset) { return session_->flush(endOffset); }

Status Decoder::failInput(Status status, std::string cause, int64_t byteOffset) {
  return session_->failInput(status, std::move(cause), byteOffset);
}

Status Decoder::receiveFrame(DecodedFrame& frame) { return session_->receiveFrame(frame); }

bool Decoder::finished() const { return session_->finished(); }

const DecodeFailure& Decoder::failure() const { return session_->failure(); }

}  // namespace h264
