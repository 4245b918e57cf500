// What START refuses before it opens the port, and the range it gives the
// overall bar.
#include <algorithm>
#include <array>
#include <functional>
#include <ostream>

#include "amplifier/faults.h"
#include "platform/win32/call_hooks.h"
#include "tests/app/run_support.h"

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr UINT kWarning = MB_OK | MB_ICONWARNING;

// The report of `code` and the idle window after it, with nothing sent.
void ExpectRefusedBeforeTheLine(const std::vector<platform::MessageBoxCall>& calls, int code, TForm1* form) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, Box(code).text);
    EXPECT_EQ(calls[0].caption, Box(code).caption);
    EXPECT_EQ(calls[0].type, kWarning);
    EXPECT_EQ(calls[0].owner, form->Handle());
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_NE(form->FileType, 0) << "the accepted file stays accepted";
}

// ---- Nothing to write: error 17 ----

struct NothingCase {
    const char* name;
    std::size_t display, control, decoder;  // section sizes
    bool check_display, check_control, check_decoder;
};
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class NothingToWrite : public RunTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingToWrite, ReportsOptionAndOpensNothing) {
    const NothingCase c = GetParam();
    AcceptSections(c.display, c.control, c.decoder);
    Check(c.check_display, c.check_control, c.check_decoder);

    Start();

    ExpectRefusedBeforeTheLine(boxes.calls, 17, form);
    EXPECT_TRUE(PortSessions().empty()) << "the port was opened";
    EXPECT_TRUE(ToAmp().bytes.empty());
    EXPECT_TRUE(Idle());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToWrite,
    ::testing::Values(NothingCase{"NoneChecked", 1000, 1000, 1000, false, false, false},
                      // Each checked section adds its whole blocks only: 31 + 5 bytes make none.
                      NothingCase{"CheckedSectionsUnderOneBlock", 31, 5, 4096, true, true, false},
                      NothingCase{"CheckedSectionsEmpty", 0, 0, 4096, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, NothingToWriteClosesThePortAnEarlierRunLeftOpen) {
    AcceptSections(1000, 0, 0);
    Check(true, false, false);
    Start();
    ASSERT_EQ(form->CommOpen, 1);
    ASSERT_EQ(PortSessions().size(), 2u);
    ASSERT_LT(PortSessions().back().closed, 0);
    boxes.calls.clear();

    Check(false, false, false);
    Start();

    ExpectRefusedBeforeTheLine(boxes.calls, 17, form);
    ASSERT_EQ(PortSessions().size(), 2u) << "no new session";
    EXPECT_GE(PortSessions().back().closed, 0) << "the port of the earlier run is closed";
}

// ---- Sections that are empty or not inside the file: error 11 ----

// Header offsets for a file laid out as `l`: each returns {display, control,
// decoder} starts as the header is to claim them.
using Offsets = std::function<std::array<std::uint32_t, 3>(const updatefile::Layout& l)>;

struct SectionCase {
    const char* name;
    std::size_t display, control, decoder;
    bool check_display, check_control, check_decoder;
    Offsets offsets;  // nullptr: as laid out
    int file_type;
    bool refused;  // error 11 before the line; otherwise the run completes
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

std::array<std::uint32_t, 3> AsLaidOut(const updatefile::Layout& l) {
    return {static_cast<std::uint32_t>(l.display_start), static_cast<std::uint32_t>(l.control_start),
            static_cast<std::uint32_t>(l.decoder_start)};
}

class SectionBounds : public RunTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionBounds, AreCheckedBeforeAnythingIsOpened) {
    const SectionCase c = GetParam();
    display = SectionBytes(c.display, 1);
    control = SectionBytes(c.control, 2);
    decoder = SectionBytes(c.decoder, 3);
    updatefile::UpdateFileBuilder b;
    b.ForFileType(c.file_type).Title("bounds").Display(display).Control(control).Decoder(decoder);
    const updatefile::Layout layout = b.GetLayout();
    if (c.offsets) {
        const auto o = c.offsets(layout);
        b.StartOffsets(o[0], o[1], o[2]);
    }
    AcceptFile(b);
    if (HasFatalFailure()) return;
    if (c.file_type == 2) {
        ASSERT_FALSE(form->CheckBox3->Checked) << "the window unchecks DECODER for this model";
        ASSERT_FALSE(form->CheckBox3->Enabled);
    }
    form->CheckBox1->Checked = c.check_display;
    form->CheckBox2->Checked = c.check_control;
    if (c.file_type == 1) form->CheckBox3->Checked = c.check_decoder;
    ChooseRate(57600);
    const auto factory = [&](Target t) { return Bytes(amp->Flash(t).begin(), amp->Flash(t).end()); };
    const Bytes display_before = factory(Target::kDisplay), control_before = factory(Target::kControl);

    Start();

    if (c.refused) {
        ExpectRefusedBeforeTheLine(boxes.calls, 11, form);
        EXPECT_TRUE(PortSessions().empty()) << "the port was opened";
        EXPECT_TRUE(ToAmp().bytes.empty());
        EXPECT_TRUE(std::ranges::equal(amp->Flash(Target::kDisplay), display_before));
        EXPECT_TRUE(std::ranges::equal(amp->Flash(Target::kControl), control_before));
        EXPECT_TRUE(Idle());
        return;
    }
    ASSERT_TRUE(ErrorBoxes().empty()) << ErrorBoxes()[0].text;
    // Where the header points is what gets written.
    const auto o = c.offsets ? c.offsets(layout) : AsLaidOut(layout);
    const UpdateFileInfo& info = form->FileInfo;
    const Bytes file = b.Build().bytes;
    auto slice = [&](std::uint32_t start, std::int32_t size) {
        return Bytes(file.begin() + start, file.begin() + start + size);
    };
    if (c.check_display) {
        EXPECT_TRUE(FlashHolds(Target::kDisplay, slice(o[0], info.DisplaySize)));
    }
    if (c.check_control) {
        EXPECT_TRUE(FlashHolds(Target::kControl, slice(o[1], info.ControlSize)));
    }
    if (c.check_decoder) {
        EXPECT_TRUE(FlashHolds(Target::kDecoder, slice(o[2], info.DecoderSize)));
    }
    EXPECT_EQ(boxes.calls.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionBounds,
    ::testing::Values(
        // An empty checked section beside one that has blocks.
        SectionCase{"EmptyDisplay", 0, 2048, 0, true, true, false, nullptr, 1, true},
        // CONTROL starts two bytes past the end: DISPLAY would run one byte past it.
        SectionCase{"DisplayOnePastTheEnd", 1000, 64, 64, true, false, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[1] = static_cast<std::uint32_t>(l.file_size + 2);
                        return o;
                    },
                    1, true},
        // One byte less: DISPLAY ends with the file's last byte, inside the file.
        SectionCase{"DisplayEndsWithTheFile", 1000, 64, 64, true, false, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[1] = static_cast<std::uint32_t>(l.file_size + 1);
                        return o;
                    },
                    1, false},
        SectionCase{"ControlPastTheEnd", 1000, 1000, 64, false, true, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[2] = static_cast<std::uint32_t>(l.file_size + 100);
                        return o;
                    },
                    1, true},
        // Offsets out of order: CONTROL before DISPLAY gives DISPLAY a negative size.
        SectionCase{"OffsetsOutOfOrder", 1000, 1000, 64, true, true, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        std::swap(o[0], o[1]);
                        return o;
                    },
                    1, true},
        // DECODER past the end is found before DISPLAY and CONTROL are touched.
        SectionCase{"DecoderPastTheEndWithAllChecked", 1000, 1000, 64, true, true, true,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[2] = static_cast<std::uint32_t>(l.file_size + 1);
                        return o;
                    },
                    1, true},
        // DECODER starting at the end of the file: a negative size, refused when chosen...
        SectionCase{"DecoderNegativeChecked", 1000, 1000, 64, false, false, true,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[2] = static_cast<std::uint32_t>(l.file_size);
                        return o;
                    },
                    1, true},
        // ...and of no account when it is not (CONTROL then runs up to the last two bytes).
        SectionCase{"DecoderNegativeNotChecked", 1000, 1000, 64, true, true, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[2] = static_cast<std::uint32_t>(l.file_size);
                        return o;
                    },
                    1, false},
        // A type-2 file offers no DECODER: its size does not matter.
        SectionCase{"TypeTwoNegativeDecoder", 1000, 1000, 0, true, true, false,
                    [](const updatefile::Layout& l) {
                        auto o = AsLaidOut(l);
                        o[2] = static_cast<std::uint32_t>(l.file_size);
                        return o;
                    },
                    2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file pointer cannot be moved: error 9 ----

struct SeekCase {
    const char* name;
    const char* call;  // the Win32 call made to fail
    int skip;          // that many calls of it succeed first
    bool display_written;
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class FileFails : public RunTest, public ::testing::WithParamInterface<SeekCase> {
protected:
    void TearDown() override {
        platform::ClearWin32CallHooks();
        RunTest::TearDown();
    }
};

TEST_P(FileFails, ReportsReadFileAndStops) {
    const SeekCase c = GetParam();
    AcceptSections(1000, 1000, 0);
    Check(true, true, false);
    platform::FailWin32Call(c.call, c.skip);

    Start();

    const auto errors = ErrorBoxes();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, Box(9).text);
    EXPECT_EQ(errors[0].caption, Box(9).caption);
    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_TRUE(Idle());
    if (c.display_written) {
        EXPECT_TRUE(FlashHolds(Target::kDisplay, display));
        EXPECT_EQ(Pauses().size(), 1u) << "the pause before CONTROL comes before its file pointer is moved";
    } else {
        EXPECT_TRUE(PortSessions().empty());
    }
    EXPECT_EQ(amp->SectionsEnded(Target::kControl), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFails,
                         ::testing::Values(SeekCase{"SizeOfTheFile", "GetFileSize", 0, false},
                                           SeekCase{"SeekToDisplay", "SetFilePointer", 0, false},
                                           SeekCase{"SeekToControl", "SetFilePointer", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The overall bar ----

struct BarCase {
    const char* name;
    std::uint32_t blocks;  // the DECODER section, in whole blocks
    int bar_max;
    bool whole_run;  // otherwise the amplifier does not answer and the run stops at once
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class OverallBar : public RunTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(OverallBar, KeepsTheLow16BitsOfTheTotalButNeverZero) {
    const BarCase c = GetParam();
    if (!c.whole_run) {
        amplifier::Config config;
        std::string error;
        config.faults = {*amplifier::ParseFault("silent:display:bitrate:*", &error)};
        StartAmplifier(config);
    }
    AcceptSections(0, 0, std::size_t{c.blocks} * 32);
    Check(false, false, true);
    ChooseRate(57600);

    Start();

    // Nothing but the run sets the range, so it is still there at the end.
    EXPECT_EQ(form->ProgressBar2->Max, c.bar_max);
    EXPECT_EQ(form->ProgressBar2->Min, 1);
    EXPECT_EQ(form->ProgressBar2->Step, 1);
    if (c.whole_run) {
        ASSERT_TRUE(ErrorBoxes().empty()) << ErrorBoxes()[0].text;
        EXPECT_TRUE(FlashHolds(Target::kDecoder, decoder)) << "the run itself is not affected";
    } else {
        ASSERT_EQ(ErrorBoxes().size(), 1u);
        EXPECT_EQ(ErrorBoxes()[0].text, Box(2).text);
    }
}

INSTANTIATE_TEST_SUITE_P(Totals, OverallBar,
                         ::testing::Values(BarCase{"Below65536", 65535, 65535, false},
                                           BarCase{"Exactly65536", 65536, 65535, true},
                                           BarCase{"Over65536", 70000, 70000 - 65536, false},
                                           BarCase{"TwiceOver", 131072 + 7, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ampflash::test
