// The decoder over the table of encodings (h8s_encodings.h): for each value
// of an instruction's first two bytes, the row or rows it can begin. Each
// row enumerates the words it matches, so building costs as many steps as
// there are (row, word) pairs, some 50 000.
#include <algorithm>
#include <bit>

#include "amplifier/h8s_encodings.h"

namespace amplifier::h8s {

namespace {

constexpr int kFirstWordShift = 48;

// Calls `f(word)` for every first word `e` matches.
template <typename F>
void ForEachWord(const Encoding& e, F f) {
    const auto mask = static_cast<std::uint16_t>(e.mask >> kFirstWordShift);
    const auto match = static_cast<std::uint16_t>(e.match >> kFirstWordShift);
    const auto free = static_cast<std::uint16_t>(~mask);
    // Every subset of the free bits, the empty one last.
    for (std::uint16_t s = free;; s = static_cast<std::uint16_t>((s - 1) & free)) {
        f(static_cast<std::uint16_t>(match | s));
        if (s == 0) break;
    }
}

}  // namespace

Decoder::Decoder() : rows_(Encodings().data()) {
    const std::span<const Encoding> rows = Encodings();
    std::vector<std::uint8_t> count(kWords, 0);
    std::vector<std::uint16_t> last(kWords, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ForEachWord(rows[i], [&](std::uint16_t w) {
            ++count[w];
            last[w] = static_cast<std::uint16_t>(i);
        });
    }
    // The lists: the empty one, shared; one of each row alone; then one for
    // each word that several rows can begin.
    lists_.push_back(nullptr);
    for (const Encoding& e : rows) {
        lists_.push_back(&e);
        lists_.push_back(nullptr);
    }
    std::vector<std::uint16_t> filled(kWords, 0);
    for (std::size_t w = 0; w < kWords; ++w) {
        if (count[w] == 0) {
            first_[w] = kList;
        } else if (count[w] == 1) {
            // The row itself when it matches outright, else its list.
            first_[w] = rows[last[w]].decide <= 2 ? last[w] : static_cast<std::uint16_t>(kList | AloneAt(last[w]));
            if (!(first_[w] & kList)) handlers_[w] = rows[last[w]].handler;
        } else {
            first_[w] = static_cast<std::uint16_t>(kList | lists_.size());
            lists_.insert(lists_.end(), count[w] + 1u, nullptr);
        }
    }
    for (const Encoding& e : rows) {
        ForEachWord(e, [&](std::uint16_t w) {
            if (count[w] > 1) lists_[(first_[w] & ~kList) + filled[w]++] = &e;
        });
    }
    for (std::size_t w = 0; w < kWords; ++w) {
        if (count[w] < 2) continue;
        const auto begin = lists_.begin() + (first_[w] & ~kList);
        std::stable_sort(begin, begin + count[w], [](const Encoding* a, const Encoding* b) {
            return std::popcount(a->mask) > std::popcount(b->mask);
        });
    }
}

const Decoder& Decoder::Get() {
    static const Decoder decoder;
    return decoder;
}

const Encoding* const* Decoder::Candidates(std::uint8_t b0, std::uint8_t b1) const {
    const std::uint16_t slot = first_[Word(b0, b1)];
    return &lists_[slot & kList ? slot & ~kList : AloneAt(slot)];
}

const Encoding* Decode(const std::uint8_t* bytes, std::size_t n) {
    if (n < 2) return nullptr;
    std::uint8_t b[kMaxLength] = {};
    std::copy_n(bytes, std::min<std::size_t>(n, kMaxLength), b);
    const Decoder& d = Decoder::Get();
    if (const Encoding* only = d.Only(b[0], b[1])) return static_cast<std::size_t>(only->length) <= n ? only : nullptr;
    for (const Encoding* const* c = d.Candidates(b[0], b[1]); *c; ++c) {
        const Encoding& e = **c;
        if (static_cast<std::size_t>(e.length) <= n && e.Matches(b)) return &e;
    }
    return nullptr;
}

}  // namespace amplifier::h8s
