#pragma once

namespace h264 {

// Which streams the readers take. The system's own streams carry no VUI, no frame cropping and
// no IDR picture marked long-term, and the readers refuse all three; the streams that encoders
// write today carry them, and the standard-streams mode reads them as H.264 defines them.
enum class StreamMode {
  Native,
  Standard,
};

}  // namespace h264
