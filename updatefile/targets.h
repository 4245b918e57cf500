// The three targets of an update (DISPLAY, CONTROL, DECODER) and the sections
// of an accepted update file that feed them: the one place for their names,
// their captions, the names options take, and each section's place and size.
//
// Header only, so that the window, the command line, the simulated amplifier
// and the benchmark all use it without linking one another.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "updatefile/UpdateFileInfo.h"

namespace updatefile {

// Numbered in the order a run writes them; DISPLAY and CONTROL are also the
// amplifier's two CPUs.
enum class Target : std::uint8_t { kDisplay = 0, kControl = 1, kDecoder = 2 };
inline constexpr int kTargetCount = 3;
inline constexpr int kNoTarget = -1;

struct TargetNames {
    const char* caption;  // "DISPLAY": the window's check box, the state lines
    const char* option;   // "display": --only, JSON, fault specifications
};
inline constexpr TargetNames kTargetNames[kTargetCount] = {
    {"DISPLAY", "display"},
    {"CONTROL", "control"},
    {"DECODER", "decoder"},
};

inline constexpr bool IsTarget(int t) { return t >= 0 && t < kTargetCount; }
// "" for anything but 0..2.
inline constexpr const char* TargetCaption(int t) { return IsTarget(t) ? kTargetNames[t].caption : ""; }
inline constexpr const char* TargetOption(int t) { return IsTarget(t) ? kTargetNames[t].option : ""; }
inline constexpr const char* TargetCaption(Target t) { return TargetCaption(static_cast<int>(t)); }
inline constexpr const char* TargetOption(Target t) { return TargetOption(static_cast<int>(t)); }

// The target an option name (any case) stands for; kNoTarget for none.
inline int ParseTargetOption(std::string_view name) {
    for (int t = 0; t < kTargetCount; ++t) {
        const std::string_view option = kTargetNames[t].option;
        if (option.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
            same = c == option[i];
        }
        if (same) return t;
    }
    return kNoTarget;
}

// "control,decoder" -> {1, 2}. Empty when every name is a target; otherwise
// the first name that is not one.
inline std::string ParseTargetList(std::string_view list, std::set<int>* out, bool* bad = nullptr) {
    out->clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        const std::string_view name = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        const int t = ParseTargetOption(name);
        if (t == kNoTarget) {
            if (bad) *bad = true;
            std::string lower(name);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return lower;
        }
        out->insert(t);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (bad) *bad = false;
    return {};
}

// {1, 2} -> "control,decoder", as --only takes it.
inline std::string TargetOptionList(const std::vector<int>& targets) {
    std::string s;
    for (int t : targets) s += std::string(s.empty() ? "" : ",") + TargetOption(t);
    return s;
}

// Bytes a data transfer carries in one block.
inline constexpr std::uint32_t kBlockBytes = 32;

// One section of an accepted update file.
struct Section {
    std::int32_t start = 0;   // offset in the file
    std::uint32_t size = 0;   // bytes (the header's sizes, taken as unsigned)
    bool offered = false;     // the file's model has this target to write
    // Blocks of its data transfer: ceil(size / 32) and the closing all-0xFF one.
    std::uint32_t Blocks() const {
        return static_cast<std::uint32_t>((std::uint64_t{size} + kBlockBytes - 1) / kBlockBytes + 1);
    }
    // A section a run can write holds a byte and lies wholly inside the file.
    bool InsideFile(std::uint64_t fileSize) const {
        return size > 0 && start >= 0 && static_cast<std::uint64_t>(start) + size <= fileSize;
    }
    // Whole 32-byte blocks, as the window's overall bar counts them.
    std::uint32_t WholeBlocks() const { return size / kBlockBytes; }
};

struct Sections {
    Section of[kTargetCount];
    const Section& operator[](int t) const { return of[t]; }
};

// The sections of a file that FILE SELECT accepted as `fileType`; the
// MQDX318KPZ has no DECODER.
inline Sections SectionsOf(const UpdateFileInfo& info, int fileType) {
    Sections s;
    const bool known = fileType == kFileTypePXK4200LM || fileType == kFileTypeMQDX318KPZ;
    s.of[0] = {info.DisplayStart, static_cast<std::uint32_t>(info.DisplaySize), known};
    s.of[1] = {info.ControlStart, static_cast<std::uint32_t>(info.ControlSize), known};
    s.of[2] = {info.DecoderStart, static_cast<std::uint32_t>(info.DecoderSize), fileType == kFileTypePXK4200LM};
    return s;
}

}  // namespace updatefile
