// Short names of the speaker positions of a channel mask, bit by bit from
// bit 0 (SPEAKER_FRONT_LEFT) to bit 17 (SPEAKER_TOP_BACK_RIGHT).
#pragma once

namespace host {

constexpr const char* kSpeakerNames[] = {
    "FL",  "FR",  "FC",  "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
    "SL",  "SR",  "TC",  "TFL", "TFC", "TFR", "TBL", "TBC", "TBR",
};
constexpr int kSpeakerNameCount = sizeof(kSpeakerNames) / sizeof(kSpeakerNames[0]);

}  // namespace host
