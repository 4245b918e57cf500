// Update files the update-file tests share.
#pragma once

#include "updatefile/builder/update_file_builder.h"

namespace updatefile::test {

// The 42-byte file for the first model: title "abc", sections of 4, 2 and 2
// bytes at 30, 35 and 38, pads A1 A2 A3, file check byte 0x06.
inline UpdateFileBuilder Example42() {
    UpdateFileBuilder b;
    b.ForFileType(1)
        .Title("abc")
        .SumBytes(0x01, 0x02, 0x03)
        .Display({0x11, 0x12, 0x13, 0x14})
        .Control({0x21, 0x22})
        .Decoder({0x31, 0x32})
        .Pads(0xA1, 0xA2, 0xA3);
    return b;
}

}  // namespace updatefile::test
