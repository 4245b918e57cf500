/*
 * Assembles update-file bytes from parts set one at a time on a builder whose setters return it
 * for chaining. GetLayout derives each section start and the file size from the title length, gap
 * and section sizes; Validate refuses what the format cannot hold; Build writes the header, gap,
 * sections with their pad bytes and the file check byte; Save builds and writes the whole file.
 * Setters for the file type, offsets and check bytes can make headers that the reader refuses.
 */
#include "updatefile/builder/update_file_builder.h"

#include "platform/whole_file.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>

namespace updatefile {

// Adds every header byte up to the end of the title, wrapping at 256, and returns what is left to
// reach kHeaderSum; for example, a sum of 0x10 gives 0xEE when kHeaderSum is 0xFE.
std::uint8_t HeaderCheckByte(const std::uint8_t* header, std::size_t title_length) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kTitleOffset + title_length; ++i) sum = static_cast<std::uint8_t>(sum + header[i]);
    // Chosen so that the header, check byte included, sums to 0xFE.
    return static_cast<std::uint8_t>(kHeaderSum - sum);
}

// Wraps at 256: 0x80 + 0x80 + 0x05 gives 0x05.
std::uint8_t FileCheckByte(const std::array<std::uint8_t, 3>& sum_bytes) {
    return static_cast<std::uint8_t>(sum_bytes[0] + sum_bytes[1] + sum_bytes[2]);
}

UpdateFileBuilder::UpdateFileBuilder() : model_(kModelPXK4200LM), type_(kTypePXK4200LM) {}

UpdateFileBuilder& UpdateFileBuilder::Model(std::string_view name, std::uint8_t type) {
    model_.assign(name);
    type_ = type;
    bad_file_type_ = false;
    return *this;
}

// Any value other than 1 or 2 keeps the current model and sets the flag that Validate reports
// first, so Build then returns only that error. A later Model or ForFileType call clears the flag.
UpdateFileBuilder& UpdateFileBuilder::ForFileType(int file_type) {
    bad_file_type_ = false;
    if (file_type == 1) return Model(kModelPXK4200LM, kTypePXK4200LM);
    if (file_type == 2) return Model(kModelMQDX318KPZ, kTypeMQDX318KPZ);
    bad_file_type_ = true;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Title(std::string_view title) {
    title_.assign(title.begin(), title.end());
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Title(const Bytes& title) {
    title_ = title;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::SumBytes(std::uint8_t b12, std::uint8_t b13, std::uint8_t b14) {
    sum_bytes_ = {b12, b13, b14};
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::SpareByte(std::uint8_t b15) {
    spare_ = b15;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Display(Bytes section) {
    display_ = std::move(section);
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Control(Bytes section) {
    control_ = std::move(section);
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Decoder(Bytes section) {
    decoder_ = std::move(section);
    return *this;
}

// `count` bytes of `fill` lie between the header and the DISPLAY section and move all three starts
// by `count`.
UpdateFileBuilder& UpdateFileBuilder::Gap(std::uint32_t count, std::uint8_t fill) {
    gap_ = count;
    gap_fill_ = fill;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::Pads(std::uint8_t after_display, std::uint8_t after_control,
                                           std::uint8_t after_decoder) {
    pads_ = {after_display, after_control, after_decoder};
    return *this;
}

// These replace only the offsets written into the header; the sections are still placed where
// GetLayout puts them, so the header can point elsewhere.
UpdateFileBuilder& UpdateFileBuilder::StartOffsets(std::uint32_t display, std::uint32_t control,
                                                   std::uint32_t decoder) {
    starts_ = std::array<std::uint32_t, 3>{display, control, decoder};
    return *this;
}

// An explicit value wins over WrongHeaderCheck, and each call cancels the other, so the last call
// decides.
UpdateFileBuilder& UpdateFileBuilder::HeaderCheck(std::uint8_t value) {
    header_check_ = value;
    wrong_header_check_ = false;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::FileCheck(std::uint8_t value) {
    file_check_ = value;
    wrong_file_check_ = false;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::WrongHeaderCheck() {
    header_check_.reset();
    wrong_header_check_ = true;
    return *this;
}

UpdateFileBuilder& UpdateFileBuilder::WrongFileCheck() {
    file_check_.reset();
    wrong_file_check_ = true;
    return *this;
}

// With a header of H bytes, a gap of 0, a 64-byte DISPLAY and empty CONTROL and DECODER, the
// starts are H, H+65 and H+66 and the file is H+68 bytes. One pad follows each section, and a
// final pad and the check byte follow DECODER.
Layout UpdateFileBuilder::GetLayout() const {
    Layout l;
    l.header_size = HeaderSize(title_.size());
    l.display_start = l.header_size + gap_;
    l.control_start = l.display_start + display_.size() + 1;
    l.decoder_start = l.control_start + control_.size() + 1;
    l.file_size = l.decoder_start + decoder_.size() + 2;
    return l;
}

// Returns the first failure, in this order: file type, model length, title length, derived
// offsets, file size, then any forced offsets; empty means Build can proceed.
std::string UpdateFileBuilder::Validate() const {
    if (bad_file_type_) return "file type must be 1 or 2";
    if (model_.size() != kModelNameLength) {
        return "model name must be exactly 10 bytes, not " + std::to_string(model_.size());
    }
    if (title_.size() > kMaxTitleLength) {
        return "title must be at most 255 bytes, not " + std::to_string(title_.size());
    }
    const Layout l = GetLayout();
    if (l.display_start > kMaxOffset) return "DISPLAY section would start beyond the 24-bit offset range";
    if (l.control_start > kMaxOffset) return "CONTROL section would start beyond the 24-bit offset range";
    if (l.decoder_start > kMaxOffset) return "DECODER section would start beyond the 24-bit offset range";
    if (l.file_size > kMaxFileSize) return "file would be 4 GiB or larger";
    if (starts_) {
        static const char* const names[3] = {"DISPLAY", "CONTROL", "DECODER"};
        for (int i = 0; i < 3; ++i) {
            if ((*starts_)[i] > kMaxOffset) {
                return std::string(names[i]) + " start offset " + std::to_string((*starts_)[i]) +
                       " does not fit in 24 bits";
            }
        }
    }
    return {};
}

namespace {

void PutOffset(Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 16);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
    out[at + 2] = static_cast<std::uint8_t>(value);
}

}  // namespace

// Bytes are written in file order after a successful Validate; on failure `bytes` stays empty and
// only `error` is set.
BuildResult UpdateFileBuilder::Build() const {
    BuildResult r;
    r.error = Validate();
    if (!r.ok()) return r;
    const Layout l = GetLayout();
    const std::size_t n = title_.size();

    Bytes& out = r.bytes;
    // The header starts zeroed, so the NUL after the model name and any unset byte read as 0.
    out.assign(l.header_size, 0);
    std::memcpy(out.data(), model_.data(), kModelNameLength);
    out[kModelNameLength] = 0x00;
    out[kTypeByteOffset] = type_;
    for (std::size_t i = 0; i < 3; ++i) out[kSumBytesOffset + i] = sum_bytes_[i];
    out[kSpareByteOffset] = spare_;
    // Validate has kept every offset within 24 bits.
    const std::array<std::uint32_t, 3> starts =
        starts_ ? *starts_
                : std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(l.display_start),
                                               static_cast<std::uint32_t>(l.control_start),
                                               static_cast<std::uint32_t>(l.decoder_start)};
    PutOffset(out, kDisplayStartOffset, starts[0]);
    PutOffset(out, kControlStartOffset, starts[1]);
    PutOffset(out, kDecoderStartOffset, starts[2]);
    out[kTitleLengthOffset] = static_cast<std::uint8_t>(n);
    std::copy(title_.begin(), title_.end(), out.begin() + kTitleOffset);
    // The computed byte is adjusted first: WrongHeaderCheck adds one so that the sum misses by
    // exactly one, and an explicit HeaderCheck value replaces it outright.
    std::uint8_t header_check = HeaderCheckByte(out.data(), n);
    if (wrong_header_check_) ++header_check;
    if (header_check_) header_check = *header_check_;
    out[kTitleOffset + n] = header_check;

    // GetLayout has already counted every byte appended below, so `out` grows at most once.
    out.reserve(l.file_size);
    out.insert(out.end(), gap_, gap_fill_);
    out.insert(out.end(), display_.begin(), display_.end());
    out.push_back(pads_[0]);
    out.insert(out.end(), control_.begin(), control_.end());
    out.push_back(pads_[1]);
    out.insert(out.end(), decoder_.begin(), decoder_.end());
    out.push_back(pads_[2]);
    // This uses the same precedence as the header check: an increment for WrongFileCheck, replaced
    // by any explicit FileCheck value.
    std::uint8_t file_check = FileCheckByte(sum_bytes_);
    if (wrong_file_check_) ++file_check;
    if (file_check_) file_check = *file_check_;
    out.push_back(file_check);
    return r;
}

// An invalid builder returns its Validate message before anything touches `path`.
std::string UpdateFileBuilder::Save(const std::string& path) const {
    BuildResult r = Build();
    if (!r.ok()) return r.error;
    return platform::WriteFileWhole(
        path, std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
}

}  // namespace updatefile
