#include "tests/app/run_support.h"

#include <algorithm>
#include <ostream>

namespace ampflash::test {

Bytes SectionBytes(std::size_t n, std::uint8_t salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + salt * 31u) % 255);  // never 0xFF
    return b;
}

std::ostream& operator<<(std::ostream& os, const LineSession& s) {
    return os << "{" << s.rate << (s.with_break ? " break" : "") << ", " << s.sent << " bytes"
              << (s.open_at_end ? ", open" : "") << "}";
}

std::vector<LineSession> ExpectedSessions(std::uint32_t rate, bool display, bool control, bool decoder) {
    const std::uint32_t boot = std::min<std::uint32_t>(rate, 19200);
    std::vector<LineSession> s;
    if (display) {
        s.push_back({boot, true, 0, false});
        s.push_back({rate, false, 0, false});
    }
    if (control) {
        s.push_back({rate, false, 0, false});
        s.push_back({boot, false, 0, false});
        s.push_back({rate, false, 0, false});
    }
    if (decoder) {
        s.push_back({rate, false, 0, false});
        s.push_back({rate, false, 0, false});
        s.push_back({rate, false, 0, false});
    }
    if (!s.empty()) s.back().open_at_end = true;
    return s;
}

void RunTest::AcceptSections(std::size_t display_size, std::size_t control_size, std::size_t decoder_size,
                             const std::string& t, int file_type) {
    display = SectionBytes(display_size, 1);
    control = SectionBytes(control_size, 2);
    decoder = SectionBytes(decoder_size, 3);
    title = t;
    updatefile::UpdateFileBuilder b;
    b.ForFileType(file_type).Title(title).Display(display).Control(control).Decoder(decoder);
    AcceptFile(b);
}

void RunTest::Check(bool d, bool c, bool dec) {
    form->CheckBox1->Checked = d;
    form->CheckBox2->Checked = c;
    form->CheckBox3->Checked = dec;
}

void RunTest::ChooseRate(std::uint32_t rate) {
    TRadioButton* b = rate == 57600   ? form->Radio57600
                      : rate == 38400 ? form->Radio38400
                      : rate == 19200 ? form->Radio19200
                                      : form->Radio9600;
    b->Checked = true;
    ASSERT_EQ(form->SelectedBaudRate(), rate);
}

std::vector<LineSession> RunTest::Sessions() const {
    const std::vector<PortSession> ports = PortSessions();
    const std::vector<Micros> breaks = Breaks();
    std::vector<LineSession> out;
    for (const PortSession& p : ports) {
        LineSession s;
        s.open_at_end = p.closed < 0;
        const Micros end = s.open_at_end ? platform::Micros(INT64_MAX) : p.closed;
        for (const amplifier::LineRecord& r : amp->transcript()) {
            if (r.kind != amplifier::LineRecord::Kind::kToAmp || r.time < p.opened || r.time > end) continue;
            if (s.sent++ == 0) s.rate = r.rate;
        }
        s.with_break = std::any_of(breaks.begin(), breaks.end(), [&](Micros t) { return t >= p.opened && t <= end; });
        out.push_back(s);
    }
    return out;
}

std::vector<PauseSeen> RunTest::Pauses() const {
    const Traffic sent = ToAmp();
    std::vector<PauseSeen> out;
    for (std::size_t i = 0; i < samples.size();) {
        if (samples[i].status.rfind("Plese wait", 0) != 0) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < samples.size() && samples[j].status == samples[i].status) ++j;
        PauseSeen p;
        p.status = samples[i].status;
        p.bar_max = samples[i].bar1_max;
        p.steps = static_cast<int>(j - i - 1);
        p.bar_set_up = samples[i].bar1_visible && samples[i].bar1 == 0 && samples[i].bar1_min == 0 &&
                       samples[i].bar1_step == 1;
        p.positions_ok = true;
        Micros gap = j - i > 1 ? samples[i + 1].time - samples[i].time : 0;
        for (std::size_t k = i + 1; k < j; ++k) {
            if (samples[k].time - samples[k - 1].time != gap) gap = 0;
            const int step = static_cast<int>(k - i);
            if (samples[k].bar1 != (step > p.bar_max ? 0 : step) || !samples[k].bar1_visible) p.positions_ok = false;
        }
        p.step_gap = gap;
        for (Micros t : sent.times) p.bytes_sent_during += t > samples[i].time && t <= samples[j - 1].time;
        out.push_back(p);
        i = j;
    }
    return out;
}

::testing::AssertionResult RunTest::FlashHolds(amplifier::Target t, const Bytes& section) const {
    const std::span<const std::uint8_t> flash = amp->Flash(t);
    if (flash.size() < section.size()) return ::testing::AssertionFailure() << "flash smaller than the section";
    const auto diff = std::mismatch(section.begin(), section.end(), flash.begin());
    if (diff.first != section.end())
        return ::testing::AssertionFailure()
               << updatefile::TargetOption(t) << " flash differs from its section at " << (diff.first - section.begin());
    const auto rest = std::find_if(flash.begin() + static_cast<std::ptrdiff_t>(section.size()), flash.end(),
                                   [](std::uint8_t b) { return b != 0xFF; });
    if (rest != flash.end())
        return ::testing::AssertionFailure()
               << updatefile::TargetOption(t) << " flash not erased at " << (rest - flash.begin());
    return ::testing::AssertionSuccess();
}

std::vector<platform::MessageBoxCall> RunTest::ErrorBoxes() const {
    std::vector<platform::MessageBoxCall> out;
    for (const platform::MessageBoxCall& c : boxes.calls)
        if (c.text != "Firmware update completed !") out.push_back(c);
    return out;
}

bool RunTest::Idle() const {
    return form->Button5->Enabled && form->Button6->Enabled && form->Button7->Enabled;
}

}  // namespace ampflash::test
