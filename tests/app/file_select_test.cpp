// FILE SELECT: which file stays accepted after each way a choice can end,
// what the window shows, the message boxes, and that every handle it opens is
// closed exactly once by the time QUIT has run.
#include <QLabel>
#include <QString>
#include <QTextDocument>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/file_failure_log.h"
#include "platform/vcl/qt/widget.h"
#include "platform/win32/call_hooks.h"
#include "platform/win32/ui_hooks.h"
#include "tests/support/fixtures.h"
#include "updatefile/builder/update_file_builder.h"

using updatefile::Bytes;
using updatefile::UpdateFileBuilder;

namespace {

const char kNoFileCaption[] = "( No file selected )";
const char kChecking[] = "Checking file format ...";
const char kPressStart[] = "Press \"START\" button ...";
const char kPressFileSelect[] = "Press \"FILE SELECT\" to select the file.";

UpdateFileBuilder FileFor(int type, std::string_view title) {
    UpdateFileBuilder b;
    b.ForFileType(type)
        .Title(title)
        .SumBytes(0x10, 0x20, 0x30)
        .Display({0xD0, 0xD1, 0xD2})
        .Control({0xC0})
        .Decoder({0xE0, 0xE1});
    return b;
}

// Another process that opens a file through the same Win32 layer, without
// sharing, when told to. Forked before the test opens anything, so it holds
// no descriptor of the test's files but its own.
class OtherProcess {
public:
    explicit OtherProcess(std::string path) : path_(std::move(path)) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close_range(3, ~0u, 0);
            platform::ClearWin32CallHooks();  // the test's observer is not this process's
            char command = 0;
            if (::read(0, &command, 1) != 1) ::_exit(0);
            HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            const char answer = h != INVALID_HANDLE_VALUE ? '1' : '0';
            if (::write(1, &answer, 1) != 1) ::_exit(1);
            // Hold it until the test closes the pipe.
            for (;;) {
                const ssize_t r = ::read(0, &command, 1);
                if (r == 0 || (r < 0 && errno != EINTR)) break;
            }
            ::_exit(0);  // the process's end releases the file
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
    }
    ~OtherProcess() { Release(); }
    pid_t pid() const { return pid_; }

    // True once the other process holds the file open without sharing.
    bool Open() {
        const char command = 'o';
        char answer = 0;
        return pid_ > 0 && ::write(to_, &command, 1) == 1 && ::read(from_, &answer, 1) == 1 && answer == '1';
    }
    void Release() {
        if (pid_ <= 0) return;
        ::close(to_);
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

class FileSelectTest : public ampflash::test::Form1Test {
protected:
    void SetUp() override {
        Form1Test::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("ampflash-select-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // Every file call, with the handle it was given.
        platform::SetWin32CallObserver([this](const std::string& function, HANDLE h) {
            calls_.push_back({function, h});
            if (function != "CreateFileA") return;
            ++opens_;
            if (on_open_) on_open_(opens_);
        });
    }
    void TearDown() override {
        platform::ClearWin32CallHooks();
        Form1Test::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        f.close();
        EXPECT_TRUE(f.good());
        return path;
    }
    std::string Write(const std::string& name, const UpdateFileBuilder& b) {
        const auto r = b.Build();
        EXPECT_TRUE(r.ok()) << r.error;
        return Write(name, r.bytes);
    }

    void ClickFileSelect() {
        boxes.calls.clear();
        form->Button5Click(form->Button5);
    }
    void Select(const std::string& path) {
        dialog_.Choose(path);
        ClickFileSelect();
    }

    QString PanelText() const { return static_cast<QLabel*>(vcl::WidgetOf(form->Panel1))->text(); }

    // Exactly one box, with the text and caption of `code`, as a warning
    // owned by the window.
    void ExpectOneBox(int code) {
        static const std::map<int, std::pair<std::string, std::string>> kBoxes = {
            {9, {"ReadFile() is failed", "File error"}},
            {15, {"Can not open file !", "FILE OPEN ERROR"}},
            {16, {"File format error !", "FILE ERROR"}},
        };
        ASSERT_EQ(boxes.calls.size(), 1u);
        EXPECT_EQ(boxes.calls[0].text, kBoxes.at(code).first);
        EXPECT_EQ(boxes.calls[0].caption, kBoxes.at(code).second);
        EXPECT_EQ(boxes.calls[0].type, MB_OK | MB_ICONWARNING);
        EXPECT_EQ(boxes.calls[0].owner, form->Handle());
    }

    // The idle window with no file accepted, or with `file` accepted:
    // buttons, options, fields and the title shown.
    void ExpectNoFile(const char* panel) {
        EXPECT_EQ(form->FileType, 0);
        EXPECT_EQ(form->hWriteFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(form->hCheckFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(static_cast<AnsiString>(form->Panel1->Caption), panel);
        EXPECT_TRUE(form->Button5->Enabled);
        EXPECT_TRUE(form->Button7->Enabled);
        EXPECT_FALSE(form->Button6->Enabled);
        EXPECT_FALSE(form->CheckBox1->Enabled);
        EXPECT_FALSE(form->CheckBox2->Enabled);
        EXPECT_FALSE(form->CheckBox3->Enabled);
    }
    void ExpectAccepted(int type, const std::string& title, HANDLE handle) {
        EXPECT_EQ(form->FileType, type);
        EXPECT_EQ(form->hWriteFile, handle);
        EXPECT_NE(form->hWriteFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(form->hCheckFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(static_cast<AnsiString>(form->Panel1->Caption), title);
        EXPECT_EQ(std::string(form->FileInfo.Title), title);
        EXPECT_TRUE(form->Button5->Enabled);
        EXPECT_TRUE(form->Button6->Enabled);
        EXPECT_TRUE(form->Button7->Enabled);
        EXPECT_TRUE(form->CheckBox1->Enabled);
        EXPECT_TRUE(form->CheckBox2->Enabled);
        EXPECT_EQ(static_cast<bool>(form->CheckBox3->Enabled), type == 1);
    }
    // Reads the DISPLAY section through the accepted handle.
    Bytes ReadDisplaySection() {
        const auto& info = form->FileInfo;
        Bytes section(static_cast<std::size_t>(info.DisplaySize));
        DWORD got = 0;
        SetFilePointer(form->hWriteFile, info.DisplayStart, nullptr, FILE_BEGIN);
        EXPECT_EQ(ReadFile(form->hWriteFile, section.data(), static_cast<DWORD>(section.size()), &got, nullptr), TRUE);
        section.resize(got);
        return section;
    }
    int Count(const std::string& function) const {
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                              [&](const auto& c) { return c.first == function; }));
    }

    std::filesystem::path dir_;
    ampflash::test::OpenDialogAnswerer dialog_;
    std::vector<std::pair<std::string, HANDLE>> calls_;
    std::function<void(int)> on_open_;  // at entry of the n-th CreateFileA
    int opens_ = 0;
};

TEST_F(FileSelectTest, AcceptedFileIsKeptOpenAndShown) {
    const std::string path = Write("A.BIN", FileFor(1, "Firmware A"));
    ampflash::test::RepaintCounter repaints;
    std::vector<std::string> sampled;  // status text and buttons at each repaint
    repaints.on_repaint = [&](const auto&) {
        sampled.push_back(static_cast<AnsiString>(form->StatusBar1->SimpleText) + "|" +
                          (form->Button5->Enabled ? "5" : "-") + (form->Button6->Enabled ? "6" : "-") +
                          (form->Button7->Enabled ? "7" : "-"));
    };
    Select(path);
    EXPECT_TRUE(boxes.calls.empty());
    ASSERT_EQ(dialog_.opened.size(), 1u);
    EXPECT_EQ(dialog_.opened[0].title, "Select Flash Program File.");
    EXPECT_EQ(dialog_.opened[0].filter, "Binary File (*.BIN)|*.BIN|All Files (*.*)|*.*");
    ExpectAccepted(1, "Firmware A", form->hWriteFile);
    EXPECT_EQ(PanelText(), QString("Firmware A"));
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kPressStart);
    EXPECT_EQ(ReadDisplaySection(), (Bytes{0xD0, 0xD1, 0xD2}));
    // Disabled while it works, the check's status painted before the check.
    const std::vector<std::string> expected = {std::string(kPressFileSelect) + "|---",
                                               std::string(kChecking) + "|---", std::string(kPressStart) + "|567"};
    EXPECT_EQ(sampled, expected);
    for (const auto& call : repaints.calls) {
        EXPECT_EQ(call.hwnd, form->Handle());
        EXPECT_EQ(call.flags, RDW_UPDATENOW);
    }
    // Two opens of the chosen file; the first handle closed before the second open.
    EXPECT_EQ(Count("CreateFileA"), 2);
    EXPECT_EQ(Count("CloseHandle"), 1);
}

TEST_F(FileSelectTest, SecondModelLeavesDecoderDisabledAndUnchecked) {
    Select(Write("B.BIN", FileFor(2, "Model two")));
    EXPECT_TRUE(boxes.calls.empty());
    ExpectAccepted(2, "Model two", form->hWriteFile);
    EXPECT_FALSE(form->CheckBox3->Checked);
}

TEST_F(FileSelectTest, NewFileReplacesTheAcceptedOne) {
    Select(Write("A.BIN", FileFor(1, "first")));
    const HANDLE first = form->hWriteFile;
    Select(Write("B.BIN", FileFor(2, "second").Display({0x5A})));
    EXPECT_TRUE(boxes.calls.empty());
    ExpectAccepted(2, "second", form->hWriteFile);
    EXPECT_NE(form->hWriteFile, first);
    EXPECT_EQ(ReadDisplaySection(), Bytes{0x5A});
    EXPECT_EQ(CloseHandle(first), FALSE) << "the earlier file's handle was closed";
}

TEST_F(FileSelectTest, CancelChangesNothing) {
    // With no file accepted, then with one.
    dialog_.Cancel();
    ClickFileSelect();
    EXPECT_TRUE(boxes.calls.empty());
    ExpectNoFile(kNoFileCaption);
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kPressFileSelect);

    Select(Write("A.BIN", FileFor(1, "kept")));
    const HANDLE accepted = form->hWriteFile;
    const UpdateFileInfo info = form->FileInfo;
    calls_.clear();
    dialog_.Cancel();
    ClickFileSelect();
    EXPECT_TRUE(boxes.calls.empty());
    ExpectAccepted(1, "kept", accepted);
    EXPECT_EQ(std::memcmp(&form->FileInfo, &info, sizeof info), 0);
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kPressStart);
    EXPECT_EQ(Count("CreateFileA"), 0);
    EXPECT_EQ(dialog_.unexpected, 0);
}

TEST_F(FileSelectTest, FailedFirstOpenChangesNothing) {
    struct Case {
        const char* name;
        bool accepted_before;
    };
    for (const Case c : {Case{"no file accepted", false}, Case{"a file accepted", true}}) {
        SCOPED_TRACE(c.name);
        if (c.accepted_before) Select(Write("A.BIN", FileFor(1, "kept")));
        const HANDLE before = form->hWriteFile;
        const AnsiString status = form->StatusBar1->SimpleText;
        Select((dir_ / "MISSING.BIN").string());
        ExpectOneBox(15);
        if (c.accepted_before) {
            ExpectAccepted(1, "kept", before);
        } else {
            ExpectNoFile(kNoFileCaption);
        }
        EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), status);
    }
}

TEST_F(FileSelectTest, RefusedFileLeavesTheAcceptedOneInPlace) {
    const std::string good = Write("A.BIN", FileFor(1, "kept"));
    struct Case {
        const char* name;
        Bytes file;
        int error;
    };
    const Bytes whole = FileFor(2, "bad").Build().bytes;
    const Case cases[] = {
        {"header check byte wrong", FileFor(2, "bad").WrongHeaderCheck().Build().bytes, 16},
        {"ends before the header check byte", Bytes(whole.begin(), whole.begin() + 20), 9},
    };
    Select(good);
    const HANDLE accepted = form->hWriteFile;
    const UpdateFileInfo info = form->FileInfo;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        Select(Write("REFUSED.BIN", c.file));
        ExpectOneBox(c.error);
        ExpectAccepted(1, "kept", accepted);
        EXPECT_EQ(std::memcmp(&form->FileInfo, &info, sizeof info), 0);
        EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kChecking);
        // The refused file was opened once and its handle closed once.
        EXPECT_EQ(Count("CreateFileA"), 1);
        EXPECT_EQ(Count("CloseHandle"), 1);
        EXPECT_EQ(ReadDisplaySection(), (Bytes{0xD0, 0xD1, 0xD2}));
    }
}

TEST_F(FileSelectTest, RefusedFileWithNoneAcceptedKeepsStartDisabled) {
    Select(Write("BAD.BIN", FileFor(1, "x").WrongFileCheck()));
    ExpectOneBox(16);
    ExpectNoFile(kNoFileCaption);
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kChecking);
}

TEST_F(FileSelectTest, TheAcceptedFileChosenAgainCannotBeOpened) {
    const std::string path = Write("A.BIN", FileFor(1, "held"));
    Select(path);
    const HANDLE accepted = form->hWriteFile;
    Select(path);
    ExpectOneBox(15);
    ExpectAccepted(1, "held", accepted);
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kPressStart);
    EXPECT_EQ(ReadDisplaySection(), (Bytes{0xD0, 0xD1, 0xD2}));
}

TEST_F(FileSelectTest, FileHeldByAnotherProcessCannotBeOpened) {
    const std::string held = Write("HELD.BIN", FileFor(1, "held elsewhere"));
    OtherProcess other(held);
    Select(Write("A.BIN", FileFor(1, "kept")));
    const HANDLE accepted = form->hWriteFile;
    ASSERT_TRUE(other.Open());
    Select(held);
    ExpectOneBox(15);
    ExpectAccepted(1, "kept", accepted);

    // Once the other process has let go, the same choice is accepted.
    other.Release();
    Select(held);
    EXPECT_TRUE(boxes.calls.empty());
    ExpectAccepted(1, "held elsewhere", form->hWriteFile);
}

// The boxes stay the window's own; the log beside them says which file and
// why, as the program's standard error shows it.
TEST_F(FileSelectTest, TheLogSaysWhyAFileFailedBesideTheUnchangedBox) {
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    app::LogFileFailures(log);
    const std::string held = Write("HELD.BIN", FileFor(1, "held elsewhere"));
    OtherProcess other(held);
    const std::string accepted = Write("A.BIN", FileFor(1, "kept"));
    Bytes cut = FileFor(1, "cut").Build().bytes;
    cut.resize(20);
    const std::string cut_path = Write("CUT.BIN", cut);
    ASSERT_TRUE(other.Open());

    Select((dir_ / "MISSING.BIN").string());
    ExpectOneBox(15);
    Select(held);
    ExpectOneBox(15);
    Select(accepted);
    Select(accepted);  // the window holds it: the share rule keeps a second open out
    ExpectOneBox(15);
    Select(cut_path);
    ExpectOneBox(9);
    platform::SetMessageBoxObserver({});

    std::rewind(log);
    std::string text;
    for (int c; (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
    std::fclose(log);
    const std::string open_box = "ampflash-gui: FILE OPEN ERROR: Can not open file ! (";
    EXPECT_EQ(text, open_box + (dir_ / "MISSING.BIN").string() + ": No such file or directory)\n" + open_box + held +
                        ": in use by PID " + std::to_string(other.pid()) + " (test_app))\n" + open_box +
                        accepted + ": in use: this program has it open already, without sharing)\n" +
                        "ampflash-gui: File error: ReadFile() is failed (" + cut_path +
                        ": the file is 20 bytes; its header alone is at least 27 bytes)\n");
}

TEST_F(FileSelectTest, SecondOpenFailingLeavesNoFileAccepted) {
    // Another process takes the new file without sharing right between the
    // check's close and the second open; the earlier file is already given up.
    const std::string next = Write("NEXT.BIN", FileFor(1, "next"));
    OtherProcess other(next);
    Select(Write("A.BIN", FileFor(2, "earlier")));
    const HANDLE earlier = form->hWriteFile;
    bool taken = false;
    on_open_ = [&](int n) {
        if (n == 4) taken = other.Open();  // the second open of the second selection
    };
    Select(next);
    EXPECT_TRUE(taken);
    ExpectOneBox(15);
    ExpectNoFile(" ");
    EXPECT_EQ(PanelText(), QString(" "));
    EXPECT_EQ(static_cast<AnsiString>(form->StatusBar1->SimpleText), kChecking);
    EXPECT_EQ(CloseHandle(earlier), FALSE) << "the earlier file's handle was closed";
}

TEST_F(FileSelectTest, QuitClosesEveryHandleExactlyOnce) {
    const std::string a = Write("A.BIN", FileFor(1, "a"));
    const std::string b = Write("B.BIN", FileFor(2, "b"));
    const std::string bad = Write("BAD.BIN", FileFor(1, "bad").WrongHeaderCheck());
    const std::string other_path = Write("C.BIN", FileFor(1, "c"));
    OtherProcess other(other_path);

    // Each handle the window gets from CreateFileA is the one it keeps in
    // hCheckFile or hWriteFile; note them after every call that may set them.
    std::vector<HANDLE> opened;
    auto note = [&] {
        for (HANDLE h : {form->hCheckFile, form->hWriteFile}) {
            if (h != INVALID_HANDLE_VALUE && std::find(opened.begin(), opened.end(), h) == opened.end())
                opened.push_back(h);
        }
    };
    // Catch the handles in mid-flight too: at every file call.
    platform::SetWin32CallObserver([&](const std::string& function, HANDLE h) {
        calls_.push_back({function, h});
        note();
        if (function != "CreateFileA") return;
        ++opens_;
        if (on_open_) on_open_(opens_);
    });
    bool taken = false;
    on_open_ = [&](int n) {
        if (n == 10) taken = other.Open();  // second open of C.BIN
    };

    Select(a);           // opens 1, 2: accepted
    Select(bad);         // open 3: refused (16)
    Select(b);           // opens 4, 5: accepted, A given up
    Select(b);           // open 6: fails (15), B stays
    dialog_.Cancel();
    ClickFileSelect();   // no open
    Select(a);           // opens 7, 8: accepted, B given up
    Select(other_path);  // opens 9, 10: the second fails, A given up, no file
    EXPECT_TRUE(taken);
    ExpectNoFile(" ");
    other.Release();
    Select(a);           // opens 11, 12: accepted
    note();
    ASSERT_EQ(opens_, 12);

    form->Button7Click(form->Button7);
    EXPECT_EQ(form->hWriteFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(form->hCheckFile, INVALID_HANDLE_VALUE);

    // Opens 1..5, 7..9 and 11..12 gave handles: 10 of them, each closed once.
    std::vector<HANDLE> closed;
    for (const auto& [function, h] : calls_) {
        if (function == "CloseHandle") closed.push_back(h);
    }
    EXPECT_EQ(opened.size(), 10u);
    std::vector<HANDLE> closed_sorted = closed, opened_sorted = opened;
    std::sort(closed_sorted.begin(), closed_sorted.end());
    std::sort(opened_sorted.begin(), opened_sorted.end());
    EXPECT_EQ(closed_sorted, opened_sorted);
    EXPECT_EQ(std::adjacent_find(closed_sorted.begin(), closed_sorted.end()), closed_sorted.end())
        << "a handle closed twice";

    // Nothing is held any more: every file opens without sharing.
    for (const auto& path : {a, b, bad, other_path}) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
        CloseHandle(h);
    }
}

TEST_F(FileSelectTest, TitleIsShownAsPlainTextUpToItsFirstNul) {
    struct Case {
        const char* name;
        Bytes title;
        QString shown;
    };
    const std::string markup = "<b>bold</b><img src=\"/nonexistent.png\">&amp;";
    const Case cases[] = {
        {"markup", Bytes(markup.begin(), markup.end()), QString::fromStdString(markup)},
        // "アンプ更新" in CP932
        {"Japanese", {0x83, 0x41, 0x83, 0x93, 0x83, 0x76, 0x8D, 0x58, 0x90, 0x56}, QString::fromUtf8("アンプ更新")},
        // Half-width katakana, single bytes in CP932
        {"half-width katakana", {0xB1, 0xDD, 0xCC, 0xDF}, QString::fromUtf8("ｱﾝﾌﾟ")},
        {"NUL inside", {'a', 'b', 0x00, 'c', 'd'}, QString("ab")},
        {"empty", {}, QString()},
    };
    ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(markup)));
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(Write("T" + std::to_string(i++) + ".BIN", FileFor(1, "").Title(c.title)));
        EXPECT_TRUE(boxes.calls.empty());
        EXPECT_EQ(form->FileType, 1);
        EXPECT_EQ(PanelText(), c.shown);
        EXPECT_EQ(static_cast<QLabel*>(vcl::WidgetOf(form->Panel1))->textFormat(), Qt::PlainText);
        EXPECT_TRUE(std::equal(c.title.begin(), c.title.end(), reinterpret_cast<const std::uint8_t*>(form->FileInfo.Title)));
    }
}

}  // namespace
