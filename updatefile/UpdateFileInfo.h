// The decoded header of an update file.
#pragma once

#include <cstdint>

struct UpdateFileInfo {
    std::int32_t DisplayStart;  // 24-bit offset of the DISPLAY section
    std::int32_t ControlStart;  // 24-bit offset of the CONTROL section
    std::int32_t DecoderStart;  // 24-bit offset of the DECODER section
    std::int32_t DisplaySize;   // ControlStart - DisplayStart - 1
    std::int32_t ControlSize;   // DecoderStart - ControlStart - 1
    std::int32_t DecoderSize;   // file size - DecoderStart - 2
    std::uint32_t TitleLength;  // 0..255
    char Title[256];            // the title bytes and a NUL
};

// File types, as CheckUpdateFile returns them and FileType holds them.
constexpr int kFileTypeNone = 0;
constexpr int kFileTypePXK4200LM = 1;
constexpr int kFileTypeMQDX318KPZ = 2;
