// Which sections of an accepted update file `ampflash write` writes.
//
// By default every section the model offers that holds at least one 32-byte
// block; an empty one is left out quietly, a shorter one with a note (the
// window counts the blocks of a run in whole blocks, and a run of such
// sections alone ends in "Please check "OPTION" !"). A section named with
// --only must be offered and hold a block, or the run is refused before the
// port opens.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "updatefile/targets.h"

namespace cli {

inline constexpr std::uint32_t kMinSectionSize = updatefile::kBlockBytes;  // one block

// A section the model offers that is not written by default.
struct LeftOutSection {
    int target = 0;
    std::uint32_t size = 0;
    std::string why;  // "empty", "less than one 32-byte block"
};

struct SectionChoice {
    bool chosen[3] = {false, false, false};
    std::string refusal;              // why the run cannot go ahead; empty when it can
    std::vector<std::string> notes;   // sections left out worth a word, for standard error
    std::vector<LeftOutSection> left_out;
};

// `only`: the targets named with --only, if any; `model` names the file's
// model in a refusal.
SectionChoice ChooseSections(const updatefile::Sections& sections, const std::optional<std::set<int>>& only,
                             const std::string& model);

}  // namespace cli
