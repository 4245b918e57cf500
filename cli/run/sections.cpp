#include "cli/run/sections.h"

#include "cli/run/run_events.h"

namespace cli {
namespace {

std::string Bytes(std::uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

SectionChoice ChooseSections(const updatefile::Sections& sections, const std::optional<std::set<int>>& only,
                             const std::string& model) {
    SectionChoice c;
    const bool offered[3] = {sections[0].offered, sections[1].offered, sections[2].offered};
    const std::uint32_t sizes[3] = {sections[0].size, sections[1].size, sections[2].size};
    if (only) {
        for (int t : *only) {
            const std::string name = std::string("the ") + TargetCaption(t) + " section";
            if (!offered[t]) {
                c.refusal = "this file is for the model " + model + ", which has no " + TargetCaption(t) + " to write";
            } else if (sizes[t] == 0) {
                c.refusal = name + " of this file is empty (0 bytes): nothing to write";
            } else if (sizes[t] < kMinSectionSize) {
                c.refusal = name + " of this file is " + Bytes(sizes[t]) + ", less than one " +
                            std::to_string(kMinSectionSize) + "-byte block: too short to write";
            } else {
                c.chosen[t] = true;
                continue;
            }
            c.chosen[0] = c.chosen[1] = c.chosen[2] = false;
            return c;
        }
        return c;
    }
    for (int t = 0; t < 3; ++t) {
        if (!offered[t]) continue;
        if (sizes[t] == 0) {
            c.left_out.push_back({t, 0, "empty"});
            continue;
        }
        if (sizes[t] < kMinSectionSize) {
            const std::string why = "less than one " + std::to_string(kMinSectionSize) + "-byte block";
            c.left_out.push_back({t, sizes[t], why});
            c.notes.push_back(std::string("leaving out the ") + TargetCaption(t) + " section: " + Bytes(sizes[t]) +
                              ", " + why);
            continue;
        }
        c.chosen[t] = true;
    }
    if (!c.chosen[0] && !c.chosen[1] && !c.chosen[2]) {
        std::string sizes_text;
        for (int t = 0; t < 3; ++t) {
            if (!offered[t]) continue;
            sizes_text += std::string(sizes_text.empty() ? "" : ", ") + TargetCaption(t) + " " + Bytes(sizes[t]);
        }
        c.refusal = "nothing to write: no section of this file holds a " + std::to_string(kMinSectionSize) +
                    "-byte block (" + sizes_text + ")";
    }
    return c;
}

}  // namespace cli
