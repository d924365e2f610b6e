// The Windows shell's facilities: the default handler, message boxes, known
// folders, the Run key and the program's icon.

#include "internal.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "shell/opener.hpp"

namespace shell::win32 {

namespace fs = std::filesystem;

namespace {

// ShellExecuteExW may hand the work to COM objects of the shell: the calling
// thread needs COM, single-threaded, for the call.
class ComForCall {
 public:
  ComForCall() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComForCall() {
    // Initializing a thread that already has COM also succeeds and adds a count that must be given
    // back. A failure, such as a thread in the other apartment model, adds none.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // A copy would give back the same initialization twice.
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

// The address is checked before anything of the shell is touched, and a refusal goes back to the
// caller unchanged.
Result<void> open_with_default_handler(const std::string& url) {
  if (auto allowed = check_openable(url); !allowed) return allowed;
  ComForCall com;
  std::wstring target = widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The call has to finish its work before returning, because COM may be shut down on this thread
  // right afterwards. Errors come back as a result instead of a dialog from the system.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  // The structure just points at the text, so target has to live until the call is over.
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Error{last_error("ShellExecuteExW")};
  return success();
}

void show_in_explorer(const fs::path& file) {
  ComForCall com;
  if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str())) {
    HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ILFree(item);
    if (SUCCEEDED(hr)) return;
  }
  // The file has gone: its folder at least.
  ShellExecuteW(nullptr, L"open", file.parent_path().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Blocks the calling thread until the box is closed. It has no owner window, so it asks to be
// brought to the front.
void show_message_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

// The word in `what` goes into the error, as in "no Downloads folder: " followed by the system's
// text.
Result<fs::path> known_folder(const GUID& id, const char* what) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    // The buffer is the caller's to free on failure too; freeing null does nothing.
    CoTaskMemFree(path);
    return Error{std::string("no ") + what + ": " + error_text(static_cast<DWORD>(hr))};
  }
  fs::path out(path);
  CoTaskMemFree(path);
  return out;
}

Result<fs::path> user_profile_folder() {
  DWORD size = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (size <= 1) return Error{"USERPROFILE is not set"};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(L"USERPROFILE", value.data(), size);
  if (size == 0 || size >= value.size()) return Error{"USERPROFILE is not set"};
  value.resize(size);
  return fs::path(value);
}

// The system does not say how long the path is; it fills the buffer and cuts the rest. A result as
// large as the buffer therefore means cut off, and the buffer doubles: 260 characters, then 520,
// and so on.
Result<fs::path> program_file() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Error{last_error("GetModuleFileNameW")};
    if (n < buffer.size()) {
      // Drops the unused zeros, which would otherwise become part of the path.
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// ---------------------------------------------------------------- the Run key

namespace {

const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// One argument as the C runtime of the started program splits it again.
std::wstring quoted(const std::wstring& arg) {
  // Plain words pass through as they are. An empty argument must be quoted, or it would vanish
  // from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. There they are doubled and one more
    // escapes the quote, so one backslash and a quote become three backslashes and a quote. Before
    // other characters they stay as counted.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Opens the key, or creates it when the user has none yet, so a missing key is not an error. It is
// the current user's key, and each caller asks just for the access it needs.
Result<UniqueKey> open_run_key(REGSAM access) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Error{"Run key: " + error_text(static_cast<DWORD>(status))};
  return UniqueKey(key);
}

}  // namespace

Result<void> autostart_write(const std::string& name, const std::vector<std::string>& args) {
  auto program = program_file();
  if (!program) return program.error_value();
  // The path always in quotes: a path with spaces unquoted would let the
  // system try its leading words as programs.
  std::wstring command = L"\"" + program->wstring() + L"\"";
  // With the argument list --hidden and a b, the value ends in --hidden "a b".
  for (const auto& a : args) command += L" " + quoted(widen(a));
  auto key = open_run_key(KEY_SET_VALUE);
  if (!key) return key.error_value();
  // The registry counts bytes, not characters, and a string value includes its closing zero.
  const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  LSTATUS status = RegSetValueExW(key->get(), widen(name).c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(command.c_str()), bytes);
  if (status != ERROR_SUCCESS) return Error{"Run key: " + error_text(static_cast<DWORD>(status))};
  return success();
}

Result<void> autostart_remove(const std::string& name) {
  auto key = open_run_key(KEY_SET_VALUE);
  if (!key) return key.error_value();
  LSTATUS status = RegDeleteValueW(key->get(), widen(name).c_str());
  // A value that is already gone counts as removed, so disabling twice succeeds.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Error{"Run key: " + error_text(static_cast<DWORD>(status))};
  }
  return success();
}

Result<bool> autostart_present(const std::string& name) {
  auto key = open_run_key(KEY_QUERY_VALUE);
  if (!key) return key.error_value();
  // Asks just whether the value exists. Its command is not read, so an entry naming another path
  // or other arguments also counts as present.
  LSTATUS status = RegQueryValueExW(key->get(), widen(name).c_str(), nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return Error{"Run key: " + error_text(static_cast<DWORD>(status))};
  return true;
}

// ---------------------------------------------------------------- icons

UniqueIcon icon_from_png(const std::string& png, int size) {
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // Anything that does not begin as a PNG gives an empty icon, which lets program_icon() move on
  // to its next source.
  if (png.size() < kSignature.size() || png.compare(0, kSignature.size(), kSignature) != 0) return {};
  // An icon resource may be a whole PNG file.
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(png.data()));
  return UniqueIcon(CreateIconFromResourceEx(bytes, static_cast<DWORD>(png.size()), TRUE, 0x00030000, size,
                                             size, LR_DEFAULTCOLOR));
}

// The icon is made on first use and kept in the Core, one slot per size. The slot owns it, so
// callers must not destroy the handle.
HICON program_icon(Core& core, bool small) {
  UniqueIcon& slot = small ? core.small_icon : core.big_icon;
  if (!slot) {
    const int size = GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
    if (core.spec.context.default_window_icon)
      slot = icon_from_png(core.spec.context.default_window_icon->png, size);
    // The program file's own icon (resource 1).
    if (!slot)
      slot.reset(
          static_cast<HICON>(LoadImageW(this_module(), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0)));
  }
  // The system's stock icon is shared and must not be destroyed, so it is returned without going
  // into the slot. The next call then tries the other sources again.
  return slot ? slot.get() : LoadIconW(nullptr, IDI_APPLICATION);
}

}  // namespace shell::win32
