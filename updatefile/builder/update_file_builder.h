// Makes update files: the header with its model identifier, title and section
// offsets, the three sections, the filler bytes between them and both check
// bytes.
//
// The body is laid out the way the writer reads it:
//
//   header (27 + N bytes) | gap | DISPLAY | pad | CONTROL | pad | DECODER | pad | file check byte
//
// so DisplayStart = 27 + N + gap, ControlStart = DisplayStart + |DISPLAY| + 1,
// DecoderStart = ControlStart + |CONTROL| + 1 and the file ends 2 bytes after
// the DECODER section. Both check bytes come out right unless a wrong one is
// asked for; the offsets come out of the layout unless they are overridden
// (which only changes what the header says, not where the sections lie).
//
// Plain C++: no GUI, no Win32 stand-ins. Inputs that the format cannot hold
// (a model name that is not 10 bytes, a title over 255 bytes, an offset over
// 24 bits, a file of 4 GiB or more) are refused with a reason, never cut down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updatefile {

using Bytes = std::vector<std::uint8_t>;

// The model identifiers the writer accepts: 10 characters, then a NUL, then
// the file type byte.
inline constexpr std::string_view kModelPXK4200LM = "PX-K4200LM";
inline constexpr std::uint8_t kTypePXK4200LM = 0x01;
inline constexpr std::string_view kModelMQDX318KPZ = "MQDX318KPZ";
inline constexpr std::uint8_t kTypeMQDX318KPZ = 0x02;

// Where things are in an update file.
inline constexpr std::size_t kModelNameLength = 10;
inline constexpr std::size_t kTypeByteOffset = 11;
inline constexpr std::size_t kSumBytesOffset = 12;  // 3 bytes summed into the file check byte
inline constexpr std::size_t kSpareByteOffset = 15;
inline constexpr std::size_t kDisplayStartOffset = 16;
inline constexpr std::size_t kControlStartOffset = 19;
inline constexpr std::size_t kDecoderStartOffset = 22;
inline constexpr std::size_t kTitleLengthOffset = 25;
inline constexpr std::size_t kTitleOffset = 26;
inline constexpr std::size_t kMaxTitleLength = 255;
inline constexpr std::uint32_t kMaxOffset = 0xFFFFFF;         // offsets are 24 bits
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFEull;  // sizes are 32 bits, all ones means failure
// The 8-bit sum of all header bytes, the header check byte included.
inline constexpr std::uint8_t kHeaderSum = 0xFE;

// Header size for a title of `title_length` bytes: 27 + N.
constexpr std::size_t HeaderSize(std::size_t title_length) { return kTitleOffset + title_length + 1; }
// The header check byte for the 26 + N bytes before it: (NOT sum) + 0xFF.
std::uint8_t HeaderCheckByte(const std::uint8_t* header, std::size_t title_length);
// The file check byte for bytes 12, 13 and 14.
std::uint8_t FileCheckByte(const std::array<std::uint8_t, 3>& sum_bytes);

// Offsets and sizes of a file the builder would make.
struct Layout {
    // 64 bits, so that inputs too large for the format show as such.
    std::uint64_t header_size = 0;    // 27 + N
    std::uint64_t display_start = 0;  // as laid out (not as overridden)
    std::uint64_t control_start = 0;
    std::uint64_t decoder_start = 0;
    std::uint64_t file_size = 0;
};

struct BuildResult {
    Bytes bytes;        // the whole file; empty when refused
    std::string error;  // empty when built; otherwise why the inputs do not fit
    bool ok() const { return error.empty(); }
};

class UpdateFileBuilder {
public:
    // A file for the first model, title empty, sections empty, bytes 12 to 14
    // zero, filler bytes zero.
    UpdateFileBuilder();

    // The 10-character model name and the type byte after its NUL. Any bytes
    // are taken (a name of the wrong length is refused at Build).
    UpdateFileBuilder& Model(std::string_view name, std::uint8_t type);
    // Shorthand for the two known models: 1 or 2 (anything else is refused).
    UpdateFileBuilder& ForFileType(int file_type);
    // Title bytes, as they stand (no terminator, NUL bytes allowed).
    UpdateFileBuilder& Title(std::string_view title);
    UpdateFileBuilder& Title(const Bytes& title);
    // Bytes 12 to 14, whose sum is the file check byte.
    UpdateFileBuilder& SumBytes(std::uint8_t b12, std::uint8_t b13, std::uint8_t b14);
    // Byte 15, which only enters the header check byte.
    UpdateFileBuilder& SpareByte(std::uint8_t b15);

    UpdateFileBuilder& Display(Bytes section);
    UpdateFileBuilder& Control(Bytes section);
    UpdateFileBuilder& Decoder(Bytes section);

    // `count` bytes of `fill` between the header and the DISPLAY section.
    UpdateFileBuilder& Gap(std::uint32_t count, std::uint8_t fill = 0);
    // The bytes after DISPLAY, after CONTROL and after DECODER, which belong
    // to no section.
    UpdateFileBuilder& Pads(std::uint8_t after_display, std::uint8_t after_control, std::uint8_t after_decoder);

    // What the header says, in place of the laid-out offsets. Values above
    // 24 bits are refused at Build.
    UpdateFileBuilder& StartOffsets(std::uint32_t display, std::uint32_t control, std::uint32_t decoder);
    // A header check byte or file check byte of this value instead of the
    // right one (for files that must be refused).
    UpdateFileBuilder& HeaderCheck(std::uint8_t value);
    UpdateFileBuilder& FileCheck(std::uint8_t value);
    // The right value plus one: surely wrong.
    UpdateFileBuilder& WrongHeaderCheck();
    UpdateFileBuilder& WrongFileCheck();

    // Empty when the inputs fit the format, else the first reason they do not.
    std::string Validate() const;
    // Offsets and size as laid out (whether they fit or not).
    Layout GetLayout() const;
    BuildResult Build() const;
    // Builds the file and puts it at `path` whole (WriteFileWhole): a file that
    // was there is replaced only once the new one is complete. Empty on
    // success, else why it was refused or could not be written.
    std::string Save(const std::string& path) const;

private:
    std::string model_;
    std::uint8_t type_;
    Bytes title_;
    std::array<std::uint8_t, 3> sum_bytes_{};
    std::uint8_t spare_ = 0;
    Bytes display_, control_, decoder_;
    std::uint32_t gap_ = 0;
    std::uint8_t gap_fill_ = 0;
    std::array<std::uint8_t, 3> pads_{};
    std::optional<std::array<std::uint32_t, 3>> starts_;
    std::optional<std::uint8_t> header_check_, file_check_;
    bool wrong_header_check_ = false, wrong_file_check_ = false;
    bool bad_file_type_ = false;
};

}  // namespace updatefile
