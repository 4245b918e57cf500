// The update file check: accepts a file for one of the two models, or refuses
// it with one message, reading only the header and the file's last byte.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Unit1.h"
#include "app/error_table.h"
#include "platform/file_failure.h"

namespace {

// Bytes 0..11: the model name, a NUL and the file type byte. The literals
// carry the NUL and the type byte inside them.
constexpr int kModelIdLength = 12;
constexpr char kModelIdType1[] = "PX-K4200LM\0\x01";
constexpr char kModelIdType2[] = "MQDX318KPZ\0\x02";
static_assert(sizeof(kModelIdType1) == kModelIdLength + 1 && sizeof(kModelIdType2) == kModelIdLength + 1);

// Header layout (offsets from the start of the file).
constexpr DWORD kFixedHeaderLength = 26;  // bytes 0..25, up to the title length
constexpr int kSumBytes = 12;             // bytes 12..14 add up to the file's last byte
constexpr int kDisplayStart = 16;         // three 24-bit big-endian offsets
constexpr int kControlStart = 19;
constexpr int kDecoderStart = 22;
constexpr int kTitleLength = 25;
constexpr int kTitle = 26;
constexpr int kMaxTitleLength = 255;
// The whole header: fixed part, longest title, header check byte.
constexpr int kMaxHeaderLength = kTitle + kMaxTitleLength + 1;


std::int32_t Offset24(const unsigned char* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
}

// Why a file was refused, for whoever shows more than the box (the window's
// boxes stay as they are). The file layer gives the system's reasons; these
// are what the file holds against what it must hold.
void RecordFormatFailure(const std::string& reason) {
    platform::FileFailure f;
    f.kind = platform::FileFailureKind::kFormat;
    f.reason = reason;
    platform::RecordFileFailure(std::move(f));
}

std::string Hex(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

// A model identifier as it reads: the name's characters, then the NUL and
// the type byte in hex ("\"PX-K4200LM\" 00 01").
std::string ModelIdText(const unsigned char* id, DWORD length) {
    std::string name = "\"", tail;
    for (DWORD i = 0; i < length; ++i) {
        char buf[8];
        if (i + 2 >= kModelIdLength) {
            std::snprintf(buf, sizeof buf, " %02X", id[i]);
            tail += buf;
        } else if (id[i] >= 0x20 && id[i] < 0x7F) {
            name += static_cast<char>(id[i]);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", id[i]);
            name += buf;
        }
    }
    return name + "\"" + tail;
}

// Why the first bytes are no model identifier: an empty file, a file too
// short to hold one, or one that holds another.
std::string WhyNoModel(const unsigned char* header, DWORD size, DWORD fixed) {
    if (size == 0) return "the file is empty; an update file begins with a 12-byte model identifier";
    if (fixed < kModelIdLength)
        return "the file is " + std::to_string(size) + " bytes, shorter than the 12-byte model identifier it begins with";
    return "the model identifier (bytes 0 to 11) is " + ModelIdText(header, kModelIdLength) + "; expected " +
           ModelIdText(reinterpret_cast<const unsigned char*>(kModelIdType1), kModelIdLength) + " or " +
           ModelIdText(reinterpret_cast<const unsigned char*>(kModelIdType2), kModelIdLength);
}

// The byte that makes the header of a title of `n` bytes, check byte
// included, add up to 0xFE.
unsigned char HeaderCheckByte(const unsigned char* header, DWORD n) {
    unsigned char sum = 0;
    for (DWORD i = 0; i < kTitle + n; ++i) sum = static_cast<unsigned char>(sum + header[i]);
    return static_cast<unsigned char>(static_cast<unsigned char>(~sum) + 0xFF);
}

// The three sections' starts from the header and their sizes from them and
// the file's size, in 32-bit arithmetic on purpose: out-of-order offsets
// give sizes of zero or below, and a DECODER section past 2 GiB is a large
// unsigned count.
void ReadSections(const unsigned char* header, DWORD size, UpdateFileInfo* info) {
    info->DisplayStart = Offset24(header + kDisplayStart);
    info->ControlStart = Offset24(header + kControlStart);
    info->DecoderStart = Offset24(header + kDecoderStart);
    const auto start_display = static_cast<std::uint32_t>(info->DisplayStart);
    const auto start_control = static_cast<std::uint32_t>(info->ControlStart);
    const auto start_decoder = static_cast<std::uint32_t>(info->DecoderStart);
    info->DisplaySize = static_cast<std::int32_t>(start_control - start_display - 1u);
    info->ControlSize = static_cast<std::int32_t>(start_decoder - start_control - 1u);
    info->DecoderSize = static_cast<std::int32_t>(size - start_decoder - 2u);
}

// What the file's last byte must be: the sum of bytes 12..14.
unsigned char FileCheckSum(const unsigned char* header) {
    return static_cast<unsigned char>(header[kSumBytes] + header[kSumBytes + 1] + header[kSumBytes + 2]);
}

}  // namespace

int TForm1::MatchBytes(const unsigned char* buf, const char* literal, int count) {
    for (int i = 0; i < count; ++i) {
        if (buf[i] != static_cast<unsigned char>(literal[i])) return 0;
    }
    return 1;
}

int TForm1::CheckUpdateFile(HANDLE hFile, UpdateFileInfo* info) {
    // The whole header fits: a title of any length 0..255 is read and summed.
    unsigned char header[kMaxHeaderLength] = {};
    DWORD got = 0;

    // 1. File size. The format's sizes are 32-bit and its offsets 24-bit: no
    //    file of 4 GiB or more can be an update file, whatever its low 32
    //    bits would make of it.
    DWORD sizeHigh = 0;
    const DWORD size = GetFileSize(hFile, &sizeHigh);
    if (size == INVALID_FILE_SIZE) return ReportError(kErrReadFileFailed);
    if (sizeHigh != 0) {
        RecordFormatFailure("the file is " + std::to_string((std::uint64_t{sizeHigh} << 32) | size) +
                            " bytes; an update file is smaller than 4 GiB");
        return ReportError(kErrFileFormatErrorCheck);
    }

    // 2. The file check byte, the last byte of the file. An empty file has
    //    none: the seek fails, the read returns nothing and the model check
    //    refuses the file.
    unsigned char last = 0;
    SetFilePointer(hFile, -1, nullptr, FILE_END);
    if (ReadFile(hFile, &last, 1, &got, nullptr) != TRUE) return ReportError(kErrReadFileFailed);

    // 3. The fixed part of the header; a short file gives fewer bytes.
    SetFilePointer(hFile, 0, nullptr, FILE_BEGIN);
    DWORD fixed = 0;
    if (ReadFile(hFile, header, kFixedHeaderLength, &fixed, nullptr) != TRUE) return ReportError(kErrReadFileFailed);

    // 4. Model identifier, type byte included. Bytes the file lacks never match.
    int type = 0;
    if (fixed >= kModelIdLength && MatchBytes(header, kModelIdType1, kModelIdLength)) {
        type = kFileTypePXK4200LM;
    } else if (fixed >= kModelIdLength && MatchBytes(header, kModelIdType2, kModelIdLength)) {
        type = kFileTypeMQDX318KPZ;
    } else {
        RecordFormatFailure(WhyNoModel(header, size, fixed));
        return ReportError(kErrFileFormatErrorCheck);
    }

    // 5. Title and header check byte, read on from offset 26.
    if (fixed < kFixedHeaderLength) {
        RecordFormatFailure("the file is " + std::to_string(size) + " bytes; its header alone is at least " +
                            std::to_string(kTitle + 1) + " bytes");
        return ReportError(kErrReadFileFailed);
    }
    const DWORD n = header[kTitleLength];
    info->TitleLength = n;
    DWORD rest = 0;
    if (ReadFile(hFile, header + kTitle, n + 1, &rest, nullptr) != TRUE) return ReportError(kErrReadFileFailed);
    if (rest < n + 1) {
        RecordFormatFailure("the file is " + std::to_string(size) + " bytes; its header, with a title of " +
                            std::to_string(n) + " bytes, is " + std::to_string(kTitle + n + 1) + " bytes");
        return ReportError(kErrReadFileFailed);
    }

    // 6. Header check: the header, check byte included, sums to 0xFE.
    const unsigned char expected = HeaderCheckByte(header, n);
    if (header[kTitle + n] != expected) {
        RecordFormatFailure("the header check byte at offset " + std::to_string(kTitle + n) + " is " +
                            Hex(header[kTitle + n]) + "; expected " + Hex(expected) +
                            " (the header's bytes, check byte included, add up to 0xFE)");
        return ReportError(kErrFileFormatErrorCheck);
    }

    // 7. Title, as its bytes stand, NUL-terminated.
    std::memcpy(info->Title, header + kTitle, n);
    info->Title[n] = '\0';

    // 8. Offsets and sizes; not verified.
    ReadSections(header, size, info);

    // 9. File check: bytes 12..14 add up to the last byte.
    const unsigned char file_sum = FileCheckSum(header);
    if (file_sum != last) {
        RecordFormatFailure("the file check byte at offset " + std::to_string(size - 1) + " (the last byte) is " +
                            Hex(last) + "; expected " + Hex(file_sum) + ", the sum of bytes 12 to 14");
        return ReportError(kErrFileFormatErrorCheck);
    }

    return type;
}
