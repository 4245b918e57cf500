// TOpenDialog over comdlg32's GetOpenFileNameW.
#include <windows.h>
// after windows.h
#include <commdlg.h>

#include <vector>

#include "platform/vcl/backend.h"
#include "platform/vcl/win32/internal.h"

namespace {

constexpr DWORD kNameChars = 32768;  // the longest path the system takes

// "Desc|*.BIN|All|*.*" -> "Desc\0*.BIN\0All\0*.*\0\0", as the dialog reads it.
std::vector<wchar_t> FilterText(const AnsiString& filter) {
    std::wstring wide = vcl::WideFromAnsi(filter);
    std::vector<wchar_t> out(wide.begin(), wide.end());
    for (wchar_t& c : out)
        if (c == L'|') c = L'\0';
    out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

}  // namespace

bool TOpenDialog::Execute() {
    if (const auto& hook = vcl::OpenDialogHook()) return hook(*this);

    std::vector<wchar_t> name(kNameChars, L'\0');
    const std::wstring initial = vcl::WideFromFileName(FileName);
    if (initial.size() < kNameChars) std::copy(initial.begin(), initial.end(), name.begin());
    const std::wstring title = vcl::WideFromAnsi(Title);
    const std::vector<wchar_t> filter = FilterText(Filter);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = Application && Application->MainForm ? Application->MainForm->Handle() : nullptr;
    ofn.lpstrFilter = Filter.empty() ? nullptr : filter.data();
    ofn.nFilterIndex = FilterIndex > 0 ? static_cast<DWORD>(FilterIndex) : 1;
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = kNameChars;
    ofn.lpstrTitle = Title.empty() ? nullptr : title.c_str();
    // A typed name that does not exist is returned too; opening it then
    // fails visibly. The working folder stays where it was.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameW(&ofn)) return false;
    // In the bytes CreateFileA takes.
    FileName = vcl::FileNameFromWide(name.data());
    FilterIndex = static_cast<int>(ofn.nFilterIndex);
    return true;
}
