// One running program per user and session: a named mutex tells the first
// start from later ones; a named pipe that only this user may open carries a
// later start's arguments and working directory to the first.

#include "internal.hpp"

#include <sddl.h>

#include "shell/json.hpp"

namespace shell::win32 {

namespace {

constexpr DWORD kMaxMessage = 64 * 1024;
constexpr DWORD kBuffer = 4096;

// The user a process runs as, as a SID string.
Result<std::wstring> user_sid(HANDLE process = GetCurrentProcess()) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return Error{last_error("OpenProcessToken")};
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error{last_error("GetTokenInformation")};
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return Error{last_error("ConvertSidToStringSidW")};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// The user, the session and the program in one name.
Result<std::wstring> instance_name(const std::string& identifier) {
  auto sid = user_sid();
  if (!sid) return sid;
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return widen(identifier) + L"." + *sid + L"." + std::to_wstring(session);
}

// Waits for an overlapped call, or for `stop`; false when stopped or timed out.
bool finish(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD timeout, DWORD& transferred) {
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD waited = WaitForMultipleObjects(2, events, FALSE, timeout);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &ov, &transferred, FALSE) != FALSE;
}

}  // namespace

Result<bool> pipe_server_runs_as(HANDLE pipe, const std::wstring& sid, DWORD* server) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return Error{last_error("GetNamedPipeServerProcessId")};
  if (server) *server = pid;
  // Another user's process is not ours to open: that is an answer too.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto owner = user_sid(process.get());
  return owner && *owner == sid;
}

Result<std::wstring> instance_pipe_name(const std::string& identifier) {
  auto name = instance_name(identifier);
  if (!name) return name;
  return L"\\\\.\\pipe\\" + *name;
}

SingleInstance::~SingleInstance() {
  release();
}

Result<bool> SingleInstance::claim(const std::string& identifier, const std::vector<std::string>& args) {
  auto name = instance_name(identifier);
  if (!name) return name.error_value();
  auto pipe_name = instance_pipe_name(identifier);
  if (!pipe_name) return pipe_name.error_value();
  pipe_name_ = *pipe_name;

  mutex_.reset(CreateMutexW(nullptr, FALSE, (L"Local\\" + *name).c_str()));
  const DWORD created = GetLastError();
  if (!mutex_) return Error{"CreateMutexW: " + error_text(created)};
  if (created != ERROR_ALREADY_EXISTS) {
    // The pipe exists from now on, so that a start right after this one
    // finds it; it is served once the loop runs. Only this user may open
    // it, and nobody may add an instance of their own to it.
    auto sid = user_sid();
    if (!sid) return sid.error_value();
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return Error{last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW")};
    }
    UniqueLocal sd_owner(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // A copy that has just ended may hold its pipe a moment longer than its
    // mutex; a pipe that stays is someone else's.
    for (int attempt = 0;; ++attempt) {
      pipe_ = kernel_handle(CreateNamedPipeW(
          pipe_name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kBuffer, 0,
          &sa));
      if (pipe_) return true;
      if (attempt == 10) return Error{last_error("CreateNamedPipeW")};
      Sleep(50);
    }
  }

  // A later start: hand over and end. The first may still be making its
  // pipe, or serving another start. Pipe names are not per user: one that
  // another user made first must not get our arguments and folder.
  auto sid = user_sid();
  if (!sid) return sid.error_value();
  json::Json message = {{"args", args}, {"cwd", ""}};
  std::error_code ec;
  message["cwd"] = narrow(std::filesystem::current_path(ec).wstring());
  const std::string bytes = message.dump();
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueHandle pipe =
        kernel_handle(CreateFileW(pipe_name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
      DWORD error = GetLastError();
      if (error == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(pipe_name_.c_str(), 100);
      } else if (error == ERROR_FILE_NOT_FOUND) {
        Sleep(50);
      } else {
        return Error{"CreateFileW: " + error_text(error)};
      }
      continue;
    }
    DWORD server = 0;
    auto ours = pipe_server_runs_as(pipe.get(), *sid, &server);
    if (!ours) return ours.error_value();
    if (!*ours) return Error{"the pipe " + narrow(pipe_name_) + " belongs to another user"};
    // The first brings its window to the front on our message, which Windows
    // allows only when a process that may, this one just started by the
    // user, hands the foreground over first.
    grant_foreground_(server);
    DWORD written = 0;
    if (!WriteFile(pipe.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
      return Error{last_error("WriteFile")};
    }
    FlushFileBuffers(pipe.get());
    return false;
  }
  return Error{"the running program does not answer"};
}

void SingleInstance::listen(std::function<void(std::vector<std::string>, std::string)> on_second,
                            std::chrono::milliseconds read_limit) {
  if (!pipe_ || listener_.joinable()) return;
  on_second_ = std::move(on_second);
  read_limit_ = read_limit;
  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  listener_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (!ConnectNamedPipe(pipe_.get(), &ov)) {
      DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (!finish(pipe_.get(), ov, stop_.get(), INFINITE, n)) {
          if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
          DisconnectNamedPipe(pipe_.get());
          continue;
        }
      } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
        // ERROR_NO_DATA: the start wrote and left before we got to it; its
        // message is still there to read.
        return;
      }
    }
    // One message, to the end of the stream, within the time allowed: the
    // pipe has one instance, and a client that stalls or trickles would hold
    // it for every later start.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(read_limit_.count());
    std::string bytes;
    bool complete = false;
    while (bytes.size() <= kMaxMessage) {
      char chunk[kBuffer];
      OVERLAPPED rov{};
      rov.hEvent = event.get();
      DWORD got = 0;
      BOOL ok = ReadFile(pipe_.get(), chunk, sizeof chunk, &got, &rov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) {
        const ULONGLONG now = GetTickCount64();
        ok = finish(pipe_.get(), rov, stop_.get(), now < deadline ? static_cast<DWORD>(deadline - now) : 0,
                    got);
      }
      if (!ok) {
        complete = GetLastError() == ERROR_BROKEN_PIPE;
        break;
      }
      bytes.append(chunk, got);
    }
    DisconnectNamedPipe(pipe_.get());
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    if (!complete) continue;
    try {
      auto message = json::Json::parse(bytes);
      on_second_(message.at("args").get<std::vector<std::string>>(), message.at("cwd").get<std::string>());
    } catch (const json::Json::exception&) {
      // Not one of ours.
    }
  }
}

void SingleInstance::release() {
  if (stop_) SetEvent(stop_.get());
  if (listener_.joinable()) listener_.join();
  pipe_.reset();
  mutex_.reset();
}

}  // namespace shell::win32
