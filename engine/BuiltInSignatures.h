// The signature values of the built-in handlers: Sober.J, Sober.P and Sober.Y (a memory and
// a file signature each) and W32/Stanit (one signature for memory and files alike).  Their
// anchors are fixed here and do not depend on the pair-rarity table.
#pragma once

#include "engine/Detector.h"

namespace purgant {

inline constexpr SignatureValues kSoberJSignatures{
    .memoryHead = {0x6E, 0x00, 0x6F, 0x00, 0x74},
    .fileHead = {0x50, 0x72, 0x6F, 0x6A, 0x65},
    .memoryAnchor = 0x009A,
    .fileAnchor = 0x9AE1,
    .memoryLength = 261,
    .fileLength = 136,
    .memoryAnchorOffset = 108,
    .fileAnchorOffset = 49,
    .memoryCrc = 0xDCFA638A,
    .fileCrc = 0x1DF8B959,
};

inline constexpr SignatureValues kSoberPSignatures{
    .memoryHead = {0x83, 0x96, 0x8E, 0x8A, 0x8D},
    .fileHead = {0xCE, 0x0E, 0x11, 0xE7, 0x4E},
    .memoryAnchor = 0x5981,
    .fileAnchor = 0x9C19,
    .memoryLength = 128,
    .fileLength = 126,
    .memoryAnchorOffset = 118,
    .fileAnchorOffset = 54,
    .memoryCrc = 0x0B8C0144,
    .fileCrc = 0xB73090CE,
};

inline constexpr SignatureValues kSoberYSignatures{
    .memoryHead = {0x50, 0x4B, 0x03, 0x04, 0x0A},
    .fileHead = {0x6E, 0x0D, 0x9A, 0xCE, 0x88},
    .memoryAnchor = 0xD85E,
    .fileAnchor = 0xEC1A,
    .memoryLength = 138,
    .fileLength = 64,
    .memoryAnchorOffset = 18,
    .fileAnchorOffset = 56,
    .memoryCrc = 0x21554B81,
    .fileCrc = 0x88486619,
};

inline constexpr SignatureValues kStanitSignatures{
    .memoryHead = {0x3F, 0x4D, 0x5A, 0x75, 0xF5},
    .fileHead = {0x3F, 0x4D, 0x5A, 0x75, 0xF5},
    .memoryAnchor = 0xAD78,
    .fileAnchor = 0xAD78,
    .memoryLength = 91,
    .fileLength = 91,
    .memoryAnchorOffset = 30,
    .fileAnchorOffset = 30,
    .memoryCrc = 0x3EC25CB7,
    .fileCrc = 0x3EC25CB7,
};

}  // namespace purgant
