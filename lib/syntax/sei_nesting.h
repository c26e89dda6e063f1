#pragma once
#include <cstdint>

#include "syntax/sei_message.h"

namespace h264 {

// Scene information (payloadType 9); it occurs as the message nested in ScalableNestingSei.
class SceneInfo : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::SceneInfo;

  SceneInfo() : SeiMessage(Type) {}
  SceneInfo(const SceneInfo&) = default;
  SceneInfo& operator=(const SceneInfo&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Values the flags leave out are not compared.
  bool operator==(const SceneInfo& other) const;

  bool SceneInfoPresentFlag = false;
  uint32_t SceneId = 0;
  uint32_t SceneTransitionType = 0;
  uint32_t SecondSceneId = 0;

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

// The pictures to which a nested message applies (payloadType 28). A nested scene information
// message is read into nestedSceneInfo; the payload of any other nested message is skipped and
// only its type and size are kept, so the writer emits that many zero bytes for it.
class ScalableNestingSei : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::ScalableNesting;
  static constexpr uint32_t MaxPictures = 50;

  ScalableNestingSei() : SeiMessage(Type) {}
  ScalableNestingSei(const ScalableNestingSei&) = default;
  ScalableNestingSei& operator=(const ScalableNestingSei&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Equal when both code the same message (the size of a nested scene information message is
  // the writer's own and not compared).
  bool operator==(const ScalableNestingSei& other) const;

  bool AllPicturesInAuFlag = false;
  uint32_t NumPictures = 0;
  uint32_t uiDependencyId[MaxPictures] = {};
  uint32_t uiQualityLevel[MaxPictures] = {};

  uint32_t nestedPayloadType = 0;
  uint32_t nestedPayloadSize = 0;
  SceneInfo nestedSceneInfo;

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

}  // namespace h264
